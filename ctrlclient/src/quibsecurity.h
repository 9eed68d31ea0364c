// Channel security: the controller's generation and security state, the session key
// agreed per channel (RSA key transport or ECDHE), logins with the process-wide
// credentials, and the protection of command packets with AES-256-GCM.
#pragma once

#include "credentials.h"
#include "crypto.h"
#include "quibchannel.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Process-wide.
void QuibSec_Initialize();
void QuibSetSecurityDisabled();
void QuibClearSecurityDisabled();
int QuibIsSecurityDisabled();
int QuibIsSecuritySupported();
int QuibIsSecurityRequired();
int QuibGetSecurityLevel();
int QuibHasCredentials();
int QuibUseCredentials(const nvsrv::CredentialRecord *record);
int QuibVerifyCredentials();
int QuibGetUserPrivileges(uint32_t *privileges);
int QuibLoadCredentialsFromFile(nvsrv::CredentialRecord *record, const char *path);
int QuibSaveCredentialsToFile(const nvsrv::CredentialRecord *record, const char *path);
void QuibFreeCredentials(nvsrv::CredentialRecord *record);
void QuibSec_ClearCredentials();
int TranslateErrorCode(int libraryResult);

// Where the fingerprint of a controller certificate that no trust store validates is
// pinned at its first use (under the host root).
extern const char QUIBSEC_PinFile[];
// That file's path under the host root.
std::string QuibSec_GetPinFilePath();

namespace QUIBSEC {
uint32_t GetGeneration();
}

constexpr size_t QUIBSEC_TokenSize = 32;
constexpr size_t QUIBSEC_AgreementHashSize = 48;

// The security context of a channel, allocated with it.
struct QUIBSEC_CONTEXT
{
    QUIBSEC_CONTEXT()
        : SessionKey(nvsrv::crypto::ALG_AES256_GCM)
        , Cipher(&SessionKey)
    {
    }

    nvsrv::crypto::SymmetricKey SessionKey; // AES-256 in GCM mode
    nvsrv::crypto::SymmetricCipher Cipher;  // over SessionKey
    uint8_t SendNonce[16] = {};             // 12 nonce bytes (bytes 8-11 count packets sent), 4 zero
    uint8_t RecvNonce[16] = {};             // likewise for packets received
    uint8_t SessionToken[QUIBSEC_TokenSize] = {};
    uint8_t AgreementHash[QUIBSEC_AgreementHashSize] = {};
};

// Per channel, called by the packet channel.
size_t QuibSec_GetContextSize();
int QuibSec_CreateChannel(CHANNEL *channel);
void QuibSec_CloseChannel(CHANNEL *channel);
int QuibSec_NegotiateEncryption(CHANNEL *channel);
int QuibSec_Authenticate(CHANNEL *channel);
bool QuibSec_PacketNeedsEncryption(const void *packet);
int QuibSec_PrepareSendPacket(CHANNEL *channel, const void *packet, size_t length, const void **out,
                              size_t *outLength);
// Unprotects an answer into the caller's buffer; *length is its room, then the bytes written.
// An answer to a protected request must itself be protected.
int QuibSec_ProcessRecvPacket(CHANNEL *channel, const void *received, size_t receivedLength, void *out,
                              size_t *length);
int QuibSec_GetSessionKey(CHANNEL *channel, void *buffer, size_t *length);
void QuibSec_WipeKey(void *buffer);
