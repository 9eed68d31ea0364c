// Credential records of the controller client library: the record a caller fills, its processing
// into the credential block that the channel security and the HTTP client hold, credential files,
// and the encoded form of user names and passwords.
//
// The encoded form only obscures a text and detects damage to it; it is no protection of a
// secret at rest. Whoever stores credentials protects the file (0600) and its directory.
#pragma once

#include "support.h"

#include <cstdint>

namespace nvsrv {

namespace crypto {
class PublicKeyContext;
}

enum QUIB_CredentialType : uint32_t
{
    QUIB_CredentialType_Default = 0,
    QUIB_CredentialType_None = 1,
    QUIB_CredentialType_SystemService = 2,
    QUIB_CredentialType_Stored = 3,
    QUIB_CredentialType_UserAndPassword = 4,
    QUIB_CredentialType_ObscuredUserAndPassword = 5,
    QUIB_CredentialType_Certificate = 6,
    QUIB_CredentialType_SmartCard = 7,
    QUIB_CredentialType_PublicKey = 8,
    QUIB_CredentialType_SessionToken = 9,
};

// Longest session token a record holds.
constexpr size_t MaxSessionTokenLength = 96;

struct CredentialFields
{
    // First text: user name, named certificate, or (type 8) the certificate context.
    union {
        char *user;
        char *certificateName;
        crypto::PublicKeyContext *context;
    };
    // Second text: password or PFX file; in a type-8 block 1 marks the context as not owned.
    union {
        char *password;
        char *pfxFile;
        uint32_t contextNotOwned;
    };
    char *certificateFile;
    char *keyFile;
    char *keyPassword;
    uint32_t keyPasswordEncoded;
    const void *pfxData;
    uint64_t pfxLength;
    const void *certificateData;
    uint64_t certificateLength;
    const void *keyData;
    uint64_t keyLength;
};

// The 128-byte credential record, and (after ProcessCredentials) the credential block.
struct CredentialRecord
{
    uint32_t type;
    uint32_t tokenLength;   // type 9 only
    union {
        CredentialFields fields;
        char token[120];   // type 9: the token text in place
    };
};
static_assert(sizeof(CredentialRecord) == 128, "the credential record has 128 bytes");

int LoadCredentialsFromFile(CredentialRecord *record, const char *path);
int SaveCredentialsToFile(const CredentialRecord *record, const char *path);
int ProcessCredentials(const CredentialRecord *input, CredentialRecord *block);
void FreeCredentials(CredentialRecord *record);

// New texts (free with SecureFreeText), or null: for a null or empty text, for a text that does
// not decode or whose check value does not match.
char *EncodeCredentialText(const char *text);
char *DecodeCredentialText(const char *text);

} // namespace nvsrv
