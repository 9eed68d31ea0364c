// Channel security.
#include "quibsecurity.h"

#include "credentials.h"
#include "packetfields.h"
#include "protocol/quibprotocol.h"
#include "support.h"

#include "hostroot/hostroot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Sets up and runs the protected session of a channel and keeps the process-wide credentials and
// controller status it depends on. QuibSec_NegotiateEncryption reads the status, checks the
// controller's certificate against the pin file and agrees on a key; QuibSec_Authenticate then
// logs in and stores a session token. From then on QuibSec_PrepareSendPacket appends that token
// and encrypts, and QuibSec_ProcessRecvPacket decrypts, each advancing its own nonce by one per
// packet. Key, nonces, token and agreement hash belong to one channel, while generation, security
// state, privileges and credentials are shared by the whole process.
const char QUIBSEC_PinFile[] = "/opt/vyn/vital/teskcert.pin";

// Resolved through hostPath at each call, so the pin is read from and written to the same
// translated location.
std::string QuibSec_GetPinFilePath()
{
    return vyn::hostPath(QUIBSEC_PinFile);
}

using nvsrv::NVSRV_DEBUG_E;
using nvsrv::NVSRV_DEBUG_I;
using nvsrv::NVSRV_DEBUG_W;
namespace crypto = nvsrv::crypto;

namespace {

// Only logs; the caller still has to return or set its error code.
#define SEC_FAIL(...) NVSRV_DEBUG(NVSRV_DEBUG_E, __VA_ARGS__)

const size_t kTokenSize = QUIBSEC_TokenSize;
const size_t kTagSize = 16;
const size_t kHashSize = QUIBSEC_AgreementHashSize;
// What protection adds to a packet: the session token, which is encrypted with the payload, and
// the GCM tag after it.
const size_t kProtectionOverhead = kTokenSize + kTagSize;
// Compared with s_Version, which packs generation, answer byte 17 and answer byte 16 from the top
// down. Generation 5 with bytes 1 and 40 gives 0x05012800 and passes; 1 and 39 gives 0x05012700,
// which is not above this limit and is refused.
const uint32_t kSuiteBVersion = 0x050127FF;

// Process-wide state: plain data, written by negotiations and credential calls.
std::atomic<bool> s_SecurityDisabled{false};
// 0 until a status answer has been accepted, which callers read as "not known yet". Values 1 to 4
// mean no channel security, 5 and up mean it is supported.
uint32_t s_Generation = 0;
uint32_t s_Version = 0;
// Forced to 3 for generations up to 4. Above 3 security is required; from 6 on the key agreement
// must be ECDHE.
uint32_t s_SecurityState = 0;
// 0 means that no login has reported privileges since the last reset, and makes
// QuibGetUserPrivileges verify the credentials first.
uint32_t s_UserPrivileges = 0;
// The credentials used by each later login on any channel. Owned here: released through
// FreeCredentials before being replaced.
nvsrv::CredentialRecord s_Credentials{};
pthread_once_t s_ForceEcdheOnce = PTHREAD_ONCE_INIT;
bool s_ForceEcdhe = false;

// Run through pthread_once, so the environment is looked at once per process. The variable only
// has to exist; its value is not examined.
void ReadForceEcdhe()
{
    s_ForceEcdhe = std::getenv("FORCE_ECDHE") != nullptr;
}

QUIBSEC_CONTEXT *Context(CHANNEL *channel)
{
    return static_cast<QUIBSEC_CONTEXT *>(channel->SecurityContext);
}

// Little-endian whatever the host order or alignment: bytes 34 12 (hex) give 0x1234.
uint16_t Get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
        | (static_cast<uint32_t>(p[3]) << 24);
}

// Keeps the low 16 bits only, so callers pass lengths already bounded by their packet fields.
void Put16(uint8_t *p, size_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Steps the little-endian counter in nonce bytes 8 to 11, which lie inside the 12 bytes used as
// the GCM IV, so consecutive packets get different IVs. Bytes FF 00 00 00 become 00 01 00 00; the
// other nonce bytes stay as negotiated.
void Advance(uint8_t *nonce)
{
    Put32(nonce + 8, Get32(nonce + 8) + 1);
}

// A security request: header with the fixed sequence number, the rest zero.
void Request(uint8_t *packet, size_t size, uint16_t sequence, uint16_t command, uint8_t flags)
{
    // Cleared before the header goes in, so unused fields and the padding of text fields are sent
    // as zeros and not as stack or heap contents.
    std::memset(packet, 0, size);
    const QUIBHDR header{static_cast<uint16_t>(size), sequence, command, 0, flags};
    std::memcpy(packet, &header, sizeof header);
}

// One exchange of a security command: the exchange's failure, 8 for a non-zero answer
// status, else 0.
int Exchange(HCHANNEL channel, const uint8_t *request, uint8_t *answer, size_t answerSize, int timeoutMs,
             uint32_t *status)
{
    // Zeroed first because callers read the status, and some a length, even after a failed
    // exchange; those then come out as 0. The answer buffer must hold at least 12 bytes, since the
    // status sits at offset 8.
    std::memset(answer, 0, answerSize);
    const int rc = QuibPacketExchangeSpecifyTimeout(channel, request, answer, answerSize, timeoutMs);
    *status = Get32(answer + 8);
    // A failure of the exchange itself wins over the status. QUIBERR_CommandFailed can therefore
    // arrive with a zero status, which is why the login and logout code tests both before logging
    // the status.
    if (rc != 0)
        return rc;
    return *status != 0 ? QUIBERR_CommandFailed : 0;
}

// Asks the controller for its status and refreshes the shared generation, version and security
// state together. All three keep their former values on any failure, so a known generation
// survives a lost exchange.
int UpdateStatus(HCHANNEL channel)
{
    uint8_t request[8], answer[100];
    Request(request, sizeof request, 0xFF01, 0x0002, 0);
    uint32_t status = 0;
    const int rc = Exchange(channel, request, answer, sizeof answer, 30000, &status);
    if (rc != 0) {
        SEC_FAIL("QuibSecurity: UpdateStatus failed (%d)\n", rc);
        return rc;
    }
    // The fields count only when the answer holds them: a runt answer changes nothing.
    const size_t size = Get16(answer);
    // The length the packet header claims is tested against what this kind of answer needs, before
    // any field beyond the header and status is used.
    if (size < nvsrv::StatusAnswerSize(answer)) {
        SEC_FAIL("QuibSecurity: UpdateStatus answer too short (%u bytes)\n", static_cast<unsigned>(size));
        return QUIBERR_ProtocolError;
    }
    const uint32_t generation = nvsrv::StatusGeneration(answer);
    s_Generation = generation;
    // Packed so that versions compare as plain integers: the generation in the top byte, then
    // answer bytes 17 and 16, with the low byte zero.
    s_Version = generation << 24 | static_cast<uint32_t>(answer[17]) << 16 | static_cast<uint32_t>(answer[16]) << 8;
    s_SecurityState = generation > 4 ? answer[72] : 3;
    return 0;
}

// For callers that have no channel: opens a special one for a single status request and closes it
// whether or not the request worked.
int UpdateStatus()
{
    HCHANNEL channel = nullptr;
    int rc = QuibCreateSpecial(&channel, 8);
    if (rc != 0)
        return rc;
    rc = UpdateStatus(channel);
    QuibClose(channel);
    return rc;
}

// ---- certificate of the controller

std::string Fingerprint(const uint8_t *der, size_t length)
{
    // SHA-256 of the DER bytes as 64 lowercase hex digits. The pin is compared as text, so the
    // case matters. An empty result means the digest failed, and the caller refuses the
    // certificate.
    uint8_t digest[32];
    if (crypto::ComputeMsgDigest(crypto::ALG_SHA256, der, length, digest, sizeof digest) != 0)
        return std::string();
    char hex[2 * sizeof digest + 1];
    // Each snprintf writes two digits and a terminator that the next round overwrites; the last
    // terminator takes the extra byte of the array.
    for (size_t i = 0; i < sizeof digest; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 2 * sizeof digest);
}

// Reports two things: whether the pin was read, and whether something is there at all. Only ENOENT
// counts as absent, so a file that exists but can't be opened, or a symbolic link refused by
// O_NOFOLLOW, is not mistaken for a first use.
bool ReadPin(const std::string &path, std::string &pin, bool *exists)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    *exists = fd >= 0 || errno != ENOENT;
    if (fd < 0)
        return false;
    // Twice the 64 digits of a fingerprint, so line ends and trailing blanks fit. Longer contents
    // are cut at 128 bytes and then simply fail to match.
    char text[128];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n < 0)
        return false;
    pin.assign(text, static_cast<size_t>(n));
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r' || pin.back() == ' '))
        pin.pop_back();
    return true;
}

// Creates each parent directory but not the last component. For /opt/vyn/vital/teskcert.pin these
// are /opt, /opt/vyn and /opt/vyn/vital; the search starts at 1 to skip the root slash. Results
// are ignored because existing directories are normal, and a real failure shows when the temporary
// file can't be created.
void MakeDirectories(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0700);
}

// Written whole or not at all: a 0600 temporary file in the same directory, renamed over.
bool WritePin(const std::string &path, const std::string &pin)
{
    MakeDirectories(path);
    std::string temp = path + ".XXXXXX";
    // The template is in the target's own directory because rename replaces a file atomically only
    // within one file system.
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = pin + "\n";
    // The data is flushed before the rename, so that the pin's name does not come to point at
    // contents that never reached the disk. A short write counts as a failure.
    const bool written = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
        && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (written && closed && rename(temp.c_str(), path.c_str()) == 0)
        return true;
    // The temporary file is removed on each failure after its creation, leaving the former pin as
    // it was.
    unlink(temp.c_str());
    return false;
}

// 0 once the fingerprint is in the pin file; 13 when it cannot be written, since a
// certificate that nothing records would let a later one in unchecked.
int RecordPin(const std::string &path, const std::string &fingerprint)
{
    if (WritePin(path, fingerprint)) {
        NVSRV_DEBUG(NVSRV_DEBUG_W, "QuibSec_NegotiateEncryption: Controller certificate pinned in %s\n", path.c_str());
        return 0;
    }
    SEC_FAIL("QuibSec_NegotiateEncryption: Can't pin the controller certificate in %s (%d), returning "
             "QUIBERR_AccessDenied (%d)\n",
             path.c_str(), errno, QUIBERR_AccessDenied);
    return QUIBERR_AccessDenied;
}

// The pin file records the controller certificate last accepted. One that the trust store
// validates replaces the record (a renewal); any other must match it, or is recorded at
// first use.
int CheckPinnedCertificate(const uint8_t *der, size_t length, bool validated)
{
    const std::string path = QuibSec_GetPinFilePath();
    const std::string fingerprint = Fingerprint(der, length);
    if (fingerprint.empty())
        return QUIBERR_AccessDenied;
    std::string pinned;
    bool exists = false;
    // Three outcomes: a matching pin is accepted without writing; a pin that differs or can't be
    // read is refused unless the trust store validated the certificate; no pin, or a validated
    // certificate, leads to RecordPin.
    if (ReadPin(path, pinned, &exists) && pinned == fingerprint)
        return 0;
    if (exists && !validated) {
        SEC_FAIL("QuibSec_NegotiateEncryption: Controller certificate differs from the one pinned in %s; remove that "
                 "file after a deliberate controller change, returning QUIBERR_AccessDenied (%d)\n",
                 path.c_str(), QUIBERR_AccessDenied);
        return QUIBERR_AccessDenied;
    }
    return RecordPin(path, fingerprint);
}

// A failed validation is logged but does not refuse the certificate by itself. The result only
// tells the pin check whether a differing certificate may replace the record.
int CheckCertificate(crypto::PublicKeyContext &certificate, const uint8_t *der, size_t length)
{
    const int rc = certificate.ValidateCertificate();
    if (rc == nvsrv::NVSRV_RC_SelfSignedCertificate)
        NVSRV_DEBUG(NVSRV_DEBUG_W, "QuibSec_NegotiateEncryption: Certificate is self-signed and can't be validated\n");
    else if (rc == nvsrv::NVSRV_RC_DefaultCertificate)
        NVSRV_DEBUG(NVSRV_DEBUG_W, "QuibSec_NegotiateEncryption: Default Tesk certificate can't be validated\n");
    else if (rc != 0)
        SEC_FAIL("QuibSec_NegotiateEncryption: Unable to validate certificate (%s)\n", nvsrv::GetErrorText(rc));
    return CheckPinnedCertificate(der, length, rc == 0);
}

// ---- key agreement

int KeyAgreement(CHANNEL *channel, const uint8_t *request)
{
    // Sends the prepared 901-byte request of either key agreement and takes the controller's nonce
    // from the answer. The caller must already have put the session key into the channel's cipher.
    if (s_Generation <= 4)
        return QUIBERR_NotSupported;
    uint8_t answer[28];
    uint32_t status = 0;
    int rc = Exchange(channel->Handle, request, answer, sizeof answer, 0, &status);
    if (rc == 0) {
        QUIBSEC_CONTEXT *context = Context(channel);
        crypto::MsgDigest digest(crypto::ALG_SHA384);
        // The hash covers both messages without their 8-byte headers: 901 - 8 = 893 bytes of
        // request and 28 - 8 = 20 of answer. It ties a later certificate login to this very
        // agreement, because LoginWithCertificate signs it.
        digest.Update(request + 8, 893);
        digest.Update(answer + 8, 20);
        if (digest.Finish(context->AgreementHash, sizeof context->AgreementHash) != 0)
            rc = QUIBERR_AccessDenied;
        else
            std::memcpy(context->RecvNonce, answer + 12, sizeof context->RecvNonce);
    }
    nvsrv::SecureZeroMemory(answer, sizeof answer);
    return rc;
}

// Generates the session key here, encrypts it with a one-time AES key, and encrypts that key with
// the certificate's RSA key. Only the holder of the private key can recover the session key.
int KeyAgreementRsa(CHANNEL *channel, crypto::PublicKeyContext &certificate)
{
    if ((certificate.GetKeyType() & 0xFF) != crypto::KEY_KIND_RSA) {
        SEC_FAIL("QuibSec_KeyAgreement_RSA: Certificate must use RSA public key\n");
        return QUIBERR_AccessDenied;
    }
    QUIBSEC_CONTEXT *context = Context(channel);
    uint8_t request[901];
    Request(request, sizeof request, 0xFF04, 0x0141, QUIB_FlagProtected);
    uint8_t sessionKey[64], wrappingKeyBytes[64];
    crypto::SymmetricKey wrappingKey(crypto::ALG_AES256_CBC);
    crypto::SymmetricCipher wrapper(&wrappingKey);
    // Room on input, bytes written on output. The layout fixes both: the RSA block takes 10 to
    // 265, the IV 266 to 281, and the wrapped key starts at 286, leaving 598 bytes up to the nonce
    // at 884.
    size_t wrappedLength = 598, encryptedLength = 256;
    // Each step runs only if those before it succeeded, so nothing is encrypted with a key that
    // was not generated.
    bool ok = context->SessionKey.Generate() == 0 && context->Cipher.SetKey(&context->SessionKey) == 0
        && wrappingKey.Generate() == 0 && crypto::GenerateRandom(request + 266, 16) == 0
        && context->SessionKey.GetKeyData(sessionKey, sizeof sessionKey) == 0
        && wrappingKey.GetKeyData(wrappingKeyBytes, sizeof wrappingKeyBytes) == 0;
    ok = ok && wrapper.Encrypt(sessionKey, 32, request + 286, &wrappedLength, request + 266, 16) == 0;
    ok = ok && certificate.Encrypt(wrappingKeyBytes, 32, request + 10, &encryptedLength) == 0;
    // The raw key copies are wiped before the exchange, and on failure too. Both arrays are 64
    // bytes, though only 32 are used, because the wipe writes 64.
    QuibSec_WipeKey(sessionKey);
    QuibSec_WipeKey(wrappingKeyBytes);
    int rc = QUIBERR_AccessDenied;
    if (ok) {
        Put16(request + 284, wrappedLength);
        Put16(request + 8, encryptedLength);
        std::memcpy(request + 884, context->SendNonce, 16);
        // Selects the agreement form in the request: 0 here, 1 in KeyAgreementEcdhe.
        request[900] = 0;
        rc = KeyAgreement(channel, request);
    }
    nvsrv::SecureZeroMemory(request, sizeof request);
    return rc;
}

// Uses the ECDH key that came in the certificate answer. It is accepted only if its signature
// verifies with the certificate's key, which links the derived session key to the certificate
// checked before.
int KeyAgreementEcdhe(CHANNEL *channel, crypto::PublicKeyContext &certificate, const uint8_t *certificateAnswer)
{
    const size_t keyLength = Get16(certificateAnswer + 3086), signatureLength = Get16(certificateAnswer + 3344);
    const uint8_t *controllerKey = certificateAnswer + 3088;
    uint8_t digest[64];
    // The lengths come from the packet and are bounded before anything is read through them. The
    // key field runs from 3088 to 3343 and the signature field from 3346 to 3601, 256 bytes each,
    // which ends exactly at the 3602-byte answer.
    int rc = keyLength <= 256 && signatureLength <= 256
            && crypto::ComputeMsgDigest(crypto::ALG_SHA512, controllerKey, keyLength, digest, sizeof digest) == 0
        ? certificate.VerifyMsgDigest(crypto::ALG_SHA512, digest, sizeof digest, certificateAnswer + 3346,
                                      signatureLength)
        : nvsrv::NVSRV_RC_InvalidData;
    std::memset(digest, 0xFF, sizeof digest);
    if (rc != 0) {
        SEC_FAIL("QuibSec_KeyAgreement_ECDHE: Unable to verify Tesk's ECDH public key (%s)\n", nvsrv::GetErrorText(rc));
        return QUIBERR_AccessDenied;
    }
    QUIBSEC_CONTEXT *context = Context(channel);
    uint8_t request[901];
    Request(request, sizeof request, 0xFF04, 0x0141, QUIB_FlagProtected);
    crypto::ECDH ecdh;
    size_t publicLength = 256;
    // The order is fixed: own key pair and peer key before the shared secret, the secret before
    // the derivation, the session key before the cipher. The first failure stops the chain and
    // nothing is sent.
    const bool ok = ecdh.SetAlgorithm(crypto::ALG_ECDH_P384) == 0 && ecdh.GenerateKeyPair() == 0
        && ecdh.GetPublicKey(request + 10, &publicLength) == 0 && ecdh.SetPeerPublicKey(controllerKey, keyLength) == 0
        && ecdh.ComputeSharedSecret() == 0 && ecdh.DeriveKey(crypto::KDF_COUNTER_MODE, context->SessionKey) == 0
        && context->Cipher.SetKey(&context->SessionKey) == 0;
    rc = QUIBERR_AccessDenied;
    if (ok) {
        Put16(request + 8, publicLength);
        std::memcpy(request + 884, context->SendNonce, 16);
        request[900] = 1;
        rc = KeyAgreement(channel, request);
    }
    nvsrv::SecureZeroMemory(request, sizeof request);
    return rc;
}

// ---- logins

int LoginWithPassword(CHANNEL *channel, const char *user, const char *password)
{
    if (s_Generation <= 4)
        return QUIBERR_NotSupported;
    uint8_t request[268], answer[56];
    Request(request, sizeof request, 0xFF05, 0x0078, QUIB_FlagProtected);
    // The fields are 128 bytes in a zeroed request, so copying at most 127 leaves a terminator.
    // Longer names or passwords are cut at 127 bytes.
    std::strncpy(reinterpret_cast<char *>(request + 12), user, 127);
    std::strncpy(reinterpret_cast<char *>(request + 140), password, 127);
    uint32_t status = 0;
    const int rc = Exchange(channel->Handle, request, answer, sizeof answer, 0, &status);
    nvsrv::SecureZeroMemory(request, sizeof request);
    if (rc == QUIBERR_CommandFailed && status != 0)
        SEC_FAIL("LoginWithPassword: Login command failed (%08lX)\n", static_cast<unsigned long>(status));
    // Token and privileges are stored only after a zero status; a refused login leaves both as
    // QuibSec_Authenticate cleared them.
    if (rc == 0) {
        std::memcpy(Context(channel)->SessionToken, answer + 24, kTokenSize);
        s_UserPrivileges = Get32(answer + 20);
    }
    nvsrv::SecureZeroMemory(answer, sizeof answer);
    return rc;
}

// Proves possession of the client's private key by signing the hash of the key agreement. Needs a
// key agreement completed on this channel, since that is what fills AgreementHash.
int LoginWithCertificate(CHANNEL *channel, crypto::PublicKeyContext *certificate)
{
    if (s_Generation <= 4)
        return QUIBERR_NotSupported;
    if (!certificate || !certificate->HasCertificate() || !certificate->HasPublicKey()
        || !certificate->HasPrivateKey()) {
        SEC_FAIL("QuibSecurity: Client certificate private key is required, returing QUIBERR_AccessDenied(%d)\n",
                 QUIBERR_AccessDenied);
        return QUIBERR_AccessDenied;
    }
    QUIBSEC_CONTEXT *context = Context(channel);
    static const size_t kRequestSize = 3600;
    uint8_t *request = static_cast<uint8_t *>(nvsrv::AllocateMemory(kRequestSize));
    Request(request, kRequestSize, 0xFF07, 0x014A, QUIB_FlagProtected);
    // Room for each field: the signature takes 24 to 535 and the certificate 536 to 3599, which
    // fills the 3600-byte request. The calls replace these with the real lengths, sent at offsets
    // 20 and 16.
    size_t certificateLength = 3064, signatureLength = 512;
    int rc = QUIBERR_AccessDenied;
    if (certificate->ExportCertificate(request + 536, &certificateLength, crypto::FORMAT_DER) == 0
        && certificate->SignMsgDigest(crypto::ALG_SHA384, context->AgreementHash, kHashSize, request + 24,
                                      &signatureLength)
            == 0) {
        Put32(request + 16, static_cast<uint32_t>(certificateLength));
        Put32(request + 20, static_cast<uint32_t>(signatureLength));
        uint8_t answer[44];
        uint32_t status = 0;
        rc = Exchange(channel->Handle, request, answer, sizeof answer, 0, &status);
        if (rc == 0) {
            std::memcpy(context->SessionToken, answer + 12, kTokenSize);
            // This answer is not read for privileges. A non-zero value is set so that
            // QuibGetUserPrivileges does not verify again.
            s_UserPrivileges = 0x7FFFFFFF;
        }
        nvsrv::SecureZeroMemory(answer, sizeof answer);
    }
    nvsrv::SecureZeroMemory(request, kRequestSize);
    nvsrv::FreeMemory(request);
    // Wiped whether or not the login succeeded: another certificate login needs a new key
    // agreement to fill the hash again.
    nvsrv::SecureZeroMemory(context->AgreementHash, kHashSize);
    return rc;
}

int Login(CHANNEL *channel)
{
    int rc = QUIBERR_AccessDenied;
    if (s_Credentials.type == nvsrv::QUIB_CredentialType_ObscuredUserAndPassword) {
        char *user = nvsrv::DecodeCredentialText(s_Credentials.fields.user);
        char *password = nvsrv::DecodeCredentialText(s_Credentials.fields.password);
        if (user && password)
            rc = LoginWithPassword(channel, user, password);
        else
            SEC_FAIL("QuibSecurity: Invalid credential encoding\n");
        // Tested one by one because either text may have failed to decode while the other still
        // holds a secret to wipe.
        if (user)
            nvsrv::SecureFreeText(user);
        if (password)
            nvsrv::SecureFreeText(password);
    } else {
        rc = LoginWithCertificate(channel, s_Credentials.fields.context);
    }
    // A login the controller refuses is reported as denied access, so callers can tell bad
    // credentials from a failed command.
    if (rc == QUIBERR_CommandFailed)
        rc = QUIBERR_AccessDenied;
    if (rc == 0)
        NVSRV_DEBUG(NVSRV_DEBUG_I, "QuibSecurity: CHANNEL %p (%d): Created session\n", static_cast<void *>(channel),
                    channel->ChannelNumber);
    return rc;
}

void Logout(CHANNEL *channel)
{
    QUIBSEC_CONTEXT *context = Context(channel);
    // Without a session there is nothing to end. With the node closed or a reset pending, no
    // exchange is made, since one would open and prepare the channel again just to log out.
    if (s_Generation < 5 || context->SessionToken[0] == 0 || !channel->hChannel || channel->bNeedsReset)
        return;
    uint8_t request[268], answer[56];
    Request(request, sizeof request, 0xFF06, 0x0078, QUIB_FlagProtected);
    Put32(request + 8, 1);
    uint32_t status = 0;
    const int rc = Exchange(channel->Handle, request, answer, sizeof answer, 0, &status);
    if (rc == QUIBERR_CommandFailed && status != 0)
        SEC_FAIL("QuibSecurity: Logout command failed (%08lX), QUIBERR_CommandFailed(%d)\n",
                 static_cast<unsigned long>(status), QUIBERR_CommandFailed);
    // Forgotten whatever the controller answered, so the token is not used for a second logout.
    std::memset(context->SessionToken, 0, kTokenSize);
}

} // namespace

// ---- process-wide

void QuibSec_Initialize()
{
    // Success clears the disabled flag, which also undoes an earlier QuibSetSecurityDisabled; call
    // that one after this.
    if (crypto::Initialize() != 0) {
        SEC_FAIL("QuibSec_Initialize: Crypto services aren't available.\n");
        SEC_FAIL("QuibSec_Initialize: TOLM Security isn't supported.\n");
        s_SecurityDisabled = true;
        return;
    }
    s_SecurityDisabled = false;
}

void QuibSetSecurityDisabled()
{
    s_SecurityDisabled = true;
}

void QuibClearSecurityDisabled()
{
    s_SecurityDisabled = false;
}

int QuibIsSecurityDisabled()
{
    return s_SecurityDisabled ? 1 : 0;
}

// Gives 1 or 0 for supported or not, and -1 when the controller's generation can't be learned. The
// status is requested only while the generation is unknown.
int QuibIsSecuritySupported()
{
    if (s_SecurityDisabled)
        return 0;
    if (s_Generation == 0)
        UpdateStatus();
    if (s_Generation == 0)
        return -1;
    return s_Generation < 5 ? 0 : 1;
}

int QuibIsSecurityRequired()
{
    if (s_SecurityDisabled)
        return 0;
    if (s_Generation >= 1 && s_Generation <= 4)
        return 0;
    // The state can change while the process runs, so it is requested anew at each call that gets
    // here. If that fails, the last known state decides; -1 is returned only when no status was
    // ever obtained.
    if (UpdateStatus() != 0 && s_Generation == 0)
        return -1;
    return s_SecurityState > 3 ? 1 : 0;
}

// 3 when security is required, 2 when supported but not required, 1 when disabled or not
// supported, 0 when unknown. The call to QuibIsSecurityRequired must come first because it also
// refreshes the generation tested below.
int QuibGetSecurityLevel()
{
    if (s_SecurityDisabled)
        return 1;
    if (QuibIsSecurityRequired() == 1)
        return 3;
    if (s_Generation >= 5)
        return 2;
    return s_Generation >= 1 ? 1 : 0;
}

int QuibHasCredentials()
{
    // Answers yes where no login would take place anyway, so callers don't ask for credentials
    // that nothing would use.
    if (s_SecurityDisabled || (s_Generation >= 1 && s_Generation <= 4))
        return 1;
    return s_Credentials.type != nvsrv::QUIB_CredentialType_Default ? 1 : 0;
}

int QuibUseCredentials(const nvsrv::CredentialRecord *record)
{
    if (!record)
        return QUIBERR_InvalidParameter;
    // The former credentials are released before the new ones are processed, so they don't come
    // back if the new record is rejected. Clearing the privileges makes the next query verify
    // again.
    nvsrv::FreeCredentials(&s_Credentials);
    s_UserPrivileges = 0;
    return TranslateErrorCode(nvsrv::ProcessCredentials(record, &s_Credentials));
}

// Tests the credentials by running one command on a fresh special channel. Returns 0 without
// contacting a channel of its own when security is not supported, but goes on when support is
// unknown (-1).
int QuibVerifyCredentials()
{
    if (s_SecurityDisabled)
        return QUIBERR_NotSupported;
    if (QuibIsSecuritySupported() == 0)
        return 0;
    HCHANNEL channel = nullptr;
    int rc = QuibCreateSpecial(&channel, 1);
    if (rc == 0) {
        uint8_t request[8], answer[24];
        Request(request, sizeof request, 0xFF02, 0x0124, 0);
        uint32_t status = 0;
        rc = Exchange(channel, request, answer, sizeof answer, 30000, &status);
        QuibClose(channel);
    }
    // Both a refusal during channel preparation and a refused command count as invalid
    // credentials; other errors are passed on as communication failures.
    if (rc == QUIBERR_AccessDenied || rc == QUIBERR_CommandFailed) {
        SEC_FAIL("QuibVerifyCredentials: Credentials ARE NOT valid\n");
        return QUIBERR_AccessDenied;
    }
    if (rc != 0)
        SEC_FAIL("QuibVerifyCredentials: Can't communicate with BMC\n");
    return rc;
}

int QuibGetUserPrivileges(uint32_t *privileges)
{
    if (!privileges)
        return QUIBERR_InvalidParameter;
    // Relies on the login made while verifying to fill the value. If no login takes place, as with
    // generations up to 4, it stays 0, is returned as such with success, and the next call
    // verifies again.
    if (s_UserPrivileges == 0) {
        if (const int rc = QuibVerifyCredentials())
            return rc;
    }
    *privileges = s_UserPrivileges;
    return 0;
}

int QuibLoadCredentialsFromFile(nvsrv::CredentialRecord *record, const char *path)
{
    return TranslateErrorCode(nvsrv::LoadCredentialsFromFile(record, path));
}

int QuibSaveCredentialsToFile(const nvsrv::CredentialRecord *record, const char *path)
{
    return TranslateErrorCode(nvsrv::SaveCredentialsToFile(record, path));
}

void QuibFreeCredentials(nvsrv::CredentialRecord *record)
{
    nvsrv::FreeCredentials(record);
}

void QuibSec_ClearCredentials()
{
    nvsrv::FreeCredentials(&s_Credentials);
}

// Maps library results to channel codes, several to one: conflicting options and invalid data both
// become a protocol error, and results not listed become a general failure.
int TranslateErrorCode(int libraryResult)
{
    switch (libraryResult) {
    case nvsrv::NVSRV_RC_Success:
        return 0;
    case nvsrv::NVSRV_RC_InvalidParameter:
    case nvsrv::NVSRV_RC_MissingParameter:
        return QUIBERR_InvalidParameter;
    case nvsrv::NVSRV_RC_ConflictingOptions:
    case nvsrv::NVSRV_RC_InvalidData:
        return QUIBERR_ProtocolError;
    case nvsrv::NVSRV_RC_NotSupported:
        return QUIBERR_NotSupported;
    case nvsrv::NVSRV_RC_Canceled:
        return QUIBERR_NotReady;
    case nvsrv::NVSRV_RC_AccessDenied:
        return QUIBERR_AccessDenied;
    default:
        return QUIBERR_GeneralFailure;
    }
}

namespace QUIBSEC {

uint32_t GetGeneration()
{
    return s_Generation;
}

} // namespace QUIBSEC

// ---- per channel

size_t QuibSec_GetContextSize()
{
    return sizeof(QUIBSEC_CONTEXT);
}

int QuibSec_CreateChannel(CHANNEL *channel)
{
    // Constructed in memory the caller owns, which must have at least QuibSec_GetContextSize bytes
    // and suitable alignment. Nothing is allocated for the context itself.
    new (channel->SecurityContext) QUIBSEC_CONTEXT();
    return 0;
}

void QuibSec_CloseChannel(CHANNEL *channel)
{
    // The logout comes first because it still needs the token and the cipher. The context is then
    // destroyed and its bytes cleared; freeing the memory is left to its owner.
    Logout(channel);
    Context(channel)->~QUIBSEC_CONTEXT();
    nvsrv::SecureZeroMemory(channel->SecurityContext, sizeof(QUIBSEC_CONTEXT));
}

// Must succeed before QuibSec_Authenticate and before any encrypted packet, as it supplies the key
// and both nonces. The status is read first because it decides the key agreement.
int QuibSec_NegotiateEncryption(CHANNEL *channel)
{
    pthread_once(&s_ForceEcdheOnce, ReadForceEcdhe);
    if (const int rc = UpdateStatus(channel->Handle))
        return rc;
    bool ecdhe = s_ForceEcdhe;
    if (s_SecurityState >= 6) {
        // Security states from 6 on need a controller version above the limit. If it has one,
        // ECDHE is used regardless of the environment variable.
        if (s_Version <= kSuiteBVersion) {
            SEC_FAIL("QuibSec_NegotiateEncryption: SuiteB/CNSA requires Tesk 5 v1.40 or later, returning "
                     "QUIBERR_AccessDenied (%d)\n",
                     QUIBERR_AccessDenied);
            return QUIBERR_AccessDenied;
        }
        ecdhe = true;
    }
    NVSRV_DEBUG(NVSRV_DEBUG_I, "QuibSec_NegotiateEncryption: Using %s key agreement\n", ecdhe ? "ECDHE" : "RSA");
    if (s_Generation <= 4)
        return QUIBERR_NotSupported;

    uint8_t request[10];
    Request(request, sizeof request, 0xFF03, 0x0140, QUIB_FlagProtected);
    Put16(request + 8, 1);
    static const size_t kAnswerSize = 3602;
    uint8_t *answer = static_cast<uint8_t *>(nvsrv::AllocateMemory(kAnswerSize));
    uint32_t status = 0;
    int rc = Exchange(channel->Handle, request, answer, kAnswerSize, 0, &status);
    // Read before the result is tested, which works because Exchange zeroes the answer: a failed
    // exchange yields length 0.
    const size_t certificateLength = Get16(answer + 12);
    crypto::PublicKeyContext certificate;
    // The certificate field is 14 to 3085, that is 3072 bytes; the length of the ECDH key follows
    // at 3086. A longer claim would run into those fields.
    if (rc == 0 && certificateLength > 3072) {
        rc = QUIBERR_AccessDenied;
    } else if (rc == 0) {
        const int imported = certificate.ImportCertificate(answer + 14, certificateLength, crypto::FORMAT_DER);
        if (imported != 0) {
            SEC_FAIL("QuibSec_NegotiateEncryption: Certificate parse failed,returning QUIBERR_AccessDenied (%d) %s\n",
                     QUIBERR_AccessDenied, nvsrv::GetErrorText(imported));
            rc = QUIBERR_AccessDenied;
        }
    }
    if (rc == 0)
        rc = CheckCertificate(certificate, answer + 14, certificateLength);
    QUIBSEC_CONTEXT *context = Context(channel);
    if (rc == 0) {
        // A new nonce for each negotiation: 12 random bytes, then zeros to the full size. It is
        // sent to the controller inside the key agreement request, so both sides start from the
        // same value.
        std::memset(context->SendNonce, 0, sizeof context->SendNonce);
        rc = crypto::GenerateRandom(context->SendNonce, 12) == 0 ? 0 : QUIBERR_AccessDenied;
    }
    if (rc == 0)
        rc = ecdhe ? KeyAgreementEcdhe(channel, certificate, answer) : KeyAgreementRsa(channel, certificate);
    nvsrv::FreeMemory(answer);
    return rc;
}

int QuibSec_Authenticate(CHANNEL *channel)
{
    // Results of an earlier login are dropped first. Credential types without a login then return
    // success with a zero token, which QuibSec_GetSessionKey reports as no session.
    s_UserPrivileges = 0;
    std::memset(Context(channel)->SessionToken, 0, kTokenSize);
    switch (s_Credentials.type) {
    case nvsrv::QUIB_CredentialType_Default:
    case nvsrv::QUIB_CredentialType_None:
    case nvsrv::QUIB_CredentialType_SystemService:
        return 0;
    case nvsrv::QUIB_CredentialType_ObscuredUserAndPassword:
    case nvsrv::QUIB_CredentialType_PublicKey:
        return Login(channel);
    default:
        SEC_FAIL("QuibSec_Authenticate: Invalid CredentialType\n");
        return QUIBERR_AccessDenied;
    }
}

bool QuibSec_PacketNeedsEncryption(const void *packet)
{
    const QUIBHDR *header = static_cast<const QUIBHDR *>(packet);
    if (header->Service != 0)
        return false;
    // The top bit is ignored, so 0x8140 is treated like 0x0140. Status, certificate and key
    // agreement commands go out in clear because they run before a session key exists.
    const uint16_t command = header->Command & 0x7FFF;
    return command != 0x0002 && command != 0x0140 && command != 0x0141 && command != 0x0FFF;
}

// Builds the protected packet in the channel's SendBuffer: clear header, encrypted payload and
// token, then the tag. The result points into that buffer and lasts until the next packet is
// prepared there.
int QuibSec_PrepareSendPacket(CHANNEL *channel, const void *packet, size_t length, const void **out,
                              size_t *outLength)
{
    if (length + kProtectionOverhead > QUIB_MaxPacketSize) {
        *outLength = 0;
        SEC_FAIL("QuibSec_PrepareSendPacket: Packet is too large\n");
        return QUIBERR_InvalidSize;
    }
    QUIBSEC_CONTEXT *context = Context(channel);
    uint8_t *buffer = channel->SendBuffer;
    std::memcpy(buffer, packet, length);
    std::memset(buffer + length, 0xFF, QUIB_MaxPacketSize - length);
    QUIBHDR *header = reinterpret_cast<QUIBHDR *>(buffer);
    header->Flags = QUIB_FlagProtected;
    std::memcpy(buffer + length, context->SessionToken, kTokenSize);
    size_t size = length + kTokenSize;
    size_t written = QUIB_MaxPacketSize - sizeof(QUIBHDR);
    // Encrypts in place from offset 8. With a 20-byte packet and a token of T bytes, 12 + T bytes
    // are encrypted and the tag goes to offset 20 + T.
    if (context->Cipher.EncryptAuthenticated(buffer + sizeof(QUIBHDR), size - sizeof(QUIBHDR), buffer + sizeof(QUIBHDR),
                                             &written, context->SendNonce, nvsrv::protocol::GcmIvLength, buffer + size, kTagSize)
        != 0) {
        SEC_FAIL("QuibSec_PrepareSendPacket: Encryption failed\n");
        return QUIBERR_AccessDenied;
    }
    size += kTagSize;
    // The size is set once the tag is counted, so the header states the length that really goes
    // out.
    header->Size = static_cast<uint16_t>(size);
    *out = buffer;
    *outLength = size;
    // Advanced only after a successful encryption, so a packet that was never built does not use
    // up a nonce.
    Advance(context->SendNonce);
    return 0;
}

int QuibSec_ProcessRecvPacket(CHANNEL *channel, const void *received, size_t receivedLength, void *out,
                              size_t *length)
{
    const uint8_t *packet = static_cast<const uint8_t *>(received);
    const size_t room = *length;
    // The decision rests on what was last sent, not on the flag in the answer, so an answer can't
    // choose to be treated as unprotected.
    if (!channel->bExpectProtected) {
        *length = std::min(receivedLength, room);
        std::memcpy(out, packet, *length);
        return 0;
    }
    // The answer to a protected request: never taken unprotected, never silently cut.
    const QUIBHDR *header = static_cast<const QUIBHDR *>(received);
    if (!(header->Flags & QUIB_FlagProtected)) {
        SEC_FAIL("QuibSec_ProcessRecvPacket: Unprotected answer to a protected request\n");
        return QUIBERR_ProtocolError;
    }
    // The claimed size must lie within the received bytes and cover at least header and tag, 8 +
    // 16 = 24. This also keeps the subtractions below from going negative.
    if (header->Size > receivedLength || header->Size < sizeof(QUIBHDR) + kTagSize) {
        SEC_FAIL("QuibSec_ProcessRecvPacket: Incomplete packet (Recv=%04X, PktLen=%04X)\n",
                 static_cast<unsigned>(receivedLength), header->Size);
        return QUIBERR_ProtocolError;
    }
    QUIBSEC_CONTEXT *context = Context(channel);
    const size_t plainLength = header->Size - kTagSize;
    // Decrypts straight into the caller's buffer if the whole plaintext fits, else into the
    // channel's own buffer. A packet of size 60 has 60 - 16 = 44 plain bytes, header included, and
    // its tag at offset 44.
    uint8_t *target = room >= plainLength ? static_cast<uint8_t *>(out) : channel->DecryptBuffer;
    std::memcpy(target, packet, sizeof(QUIBHDR));
    // The caller sees the size without the tag. It stays the full plaintext size even when fewer
    // bytes fit, so it shows that something was left out.
    reinterpret_cast<QUIBHDR *>(target)->Size = static_cast<uint16_t>(plainLength);
    size_t written = QUIB_MaxPacketSize - sizeof(QUIBHDR);
    const int rc = context->Cipher.DecryptAuthenticated(packet + sizeof(QUIBHDR), plainLength - sizeof(QUIBHDR),
                                                        target + sizeof(QUIBHDR), &written, context->RecvNonce,
                                                        nvsrv::protocol::GcmIvLength, packet + header->Size - kTagSize, kTagSize);
    // Advanced before the result is looked at, so a packet that fails to decrypt uses up its nonce
    // as well.
    Advance(context->RecvNonce);
    if (rc != 0) {
        if (rc == nvsrv::NVSRV_RC_IncorrectGcmTag)
            SEC_FAIL("QuibSec_ProcessRecvPacket: GCM tag mismatch\n");
        else
            SEC_FAIL("QuibSec_ProcessRecvPacket: Decryption failed\n");
        return QUIBERR_AccessDenied;
    }
    if (target != out) {
        // Only the first part that fits is handed over, and the full plaintext is wiped from the
        // channel's buffer afterwards.
        std::memcpy(out, target, room);
        nvsrv::SecureZeroMemory(target, plainLength);
        *length = room;
        return 0;
    }
    *length = plainLength;
    return 0;
}

// Hands out the session token from the login, not the AES key of the cipher. A first byte of 0
// means no session. When the buffer is too small, the length is left as given.
int QuibSec_GetSessionKey(CHANNEL *channel, void *buffer, size_t *length)
{
    if (*length < kTokenSize)
        return QUIBERR_BufferTooSmall;
    const QUIBSEC_CONTEXT *context = Context(channel);
    if (context->SessionToken[0] == 0)
        return QUIBERR_NotSupported;
    std::memcpy(buffer, context->SessionToken, kTokenSize);
    *length = kTokenSize;
    return 0;
}

void QuibSec_WipeKey(void *buffer)
{
    // Writes exactly 64 bytes, so the buffer must be at least that large however short the key in
    // it is.
    std::memset(buffer, 0xFF, 64);
}
