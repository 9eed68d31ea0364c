// Credential records, credential files and the encoded credential text.
#include "credentials.h"

#include "crypto.h"
#include "files.h"
#include "quibsecurity.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace nvsrv {

namespace {

// Seed of the check value of the encoded form; encoder and decoder share it.
constexpr uint32_t kCheckSeed = 0x5EED7A1Cu;

// Folds the bytes into 32 bits, multiplying by 4 and adding at each step, with overflow wrapping.
// The order of the bytes matters, and a length of 0 returns the seed. Any change here makes
// previously saved credential files undecodable.
uint32_t checkValue(const uint8_t *bytes, size_t length)
{
    uint32_t value = kCheckSeed;
    for (size_t i = 0; i < length; ++i)
        value = bytes[i] + value * 4;
    return value;
}

// XORs bytes n + 3 down to 0 with the four key bytes in turn.
void applyKey(uint8_t *bytes, size_t n, const uint8_t *key)
{
    // Covers the n text bytes and the 4 check bytes after them, but not the key, which follows at
    // n + 4. Counting starts at the end: with n = 1, bytes 4, 3, 2, 1 and 0 take key bytes 0, 1,
    // 2, 3 and 0. XOR undoes itself, so encoder and decoder make the same call.
    for (size_t k = 0; k < n + 4; ++k)
        bytes[n + 3 - k] ^= key[k % 4];
}

bool isPresent(const char *text)
{
    return text && *text;
}

// Frees the old text first, so a directive repeated in a credential file replaces the earlier
// value without leaking it. The slot must hold null or a text that the record owns.
void replaceText(char *&slot, const char *value)
{
    SecureFreeText(slot);
    slot = DuplicateText(value);
}

// Writes to a temporary file beside the target and renames it over the target, so readers see the
// old content or the complete new one. On failure the temporary file is removed and the old file
// stays.
int writeWholeFile(const char *path, const std::string &content)
{
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = ::mkstemp(&temporary[0]);
    if (fd < 0) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "SaveCredentialsToFile: Can't create %s\n", path);
        return NVSRV_RC_GeneralFailure;
    }
    // The permissions are set before any content is written, and the sync comes before the rename.
    // A short write counts as a failure.
    bool ok = ::fchmod(fd, 0600) == 0
        && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size())
        && ::fsync(fd) == 0;
    // The close stands on the left of the && so that it runs even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        NVSRV_DEBUG(NVSRV_DEBUG_E, "SaveCredentialsToFile: Can't write %s\n", path);
        return NVSRV_RC_GeneralFailure;
    }
    return NVSRV_RC_Success;
}

bool readFile(const char *path, FileBuffer &file)
{
    file.mode = "rb";
    return file.Load(path);
}

// The certificate context from the first certificate source the record names.
int importCertificate(const CredentialFields &in, const char *keyPassword, crypto::PublicKeyContext &context)
{
    // A certificate name is refused even if other sources are given too. After that the order is
    // PFX file, PFX data, certificate and key files, then certificate and key data. A source with
    // a missing half is passed over for the next one.
    if (in.certificateName) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "ProcessCredentials: Unsupported certificate options\n");
        return NVSRV_RC_NotSupported;
    }
    if (in.pfxFile) {
        FileBuffer pfx;
        if (!readFile(in.pfxFile, pfx))
            return NVSRV_RC_AccessDenied;
        return context.ImportPFX(pfx.buffer.Data(), pfx.buffer.Length(), keyPassword);
    }
    if (in.pfxData && in.pfxLength)
        return context.ImportPFX(in.pfxData, in.pfxLength, keyPassword);
    if (in.certificateFile && in.keyFile) {
        FileBuffer certificate, key;
        if (!readFile(in.certificateFile, certificate) || !readFile(in.keyFile, key))
            return NVSRV_RC_AccessDenied;
        int rc = context.ImportCertificate(certificate.buffer.Data(), certificate.buffer.Length());
        if (rc == NVSRV_RC_Success)
            rc = context.ImportPrivateKey(key.buffer.Data(), key.buffer.Length(), keyPassword);
        // The key file's bytes are wiped whether or not the import succeeded.
        SecureZeroMemory(key.buffer.Data(), key.buffer.Length());
        return rc;
    }
    if (in.certificateData && in.certificateLength && in.keyData && in.keyLength) {
        int rc = context.ImportCertificate(in.certificateData, in.certificateLength);
        if (rc == NVSRV_RC_Success)
            rc = context.ImportPrivateKey(in.keyData, in.keyLength, keyPassword);
        return rc;
    }
    NVSRV_DEBUG(NVSRV_DEBUG_E, "ProcessCredentials: Invalid certificate parameters\n");
    return NVSRV_RC_InvalidParameter;
}

// Builds a public-key block from a certificate record. On success the block owns the new context,
// and since contextNotOwned is still 0 from ProcessCredentials, FreeCredentials will delete it.
int processCertificate(const CredentialRecord &input, CredentialRecord &block)
{
    const CredentialFields &in = input.fields;
    char *decodedPassword = nullptr;
    if (in.keyPassword && in.keyPasswordEncoded) {
        decodedPassword = DecodeCredentialText(in.keyPassword);
        if (!decodedPassword) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "ProcessCredentials: Failed to use certificate\n");
            return NVSRV_RC_AccessDenied;
        }
    }
    auto *context = new crypto::PublicKeyContext();
    // A password that isn't marked as encoded is used straight from the input. Only the decoded
    // copy belongs to this function, and it is freed as soon as the import returns.
    int rc = importCertificate(in, decodedPassword ? decodedPassword : in.keyPassword, *context);
    SecureFreeText(decodedPassword);
    if (rc == NVSRV_RC_Success) {
        block.type = QUIB_CredentialType_PublicKey;
        block.fields.context = context;
        return rc;
    }
    delete context;
    // Unsupported options and invalid parameters reach the caller as they are; other import errors
    // are reported as AccessDenied.
    if (rc != NVSRV_RC_NotSupported && rc != NVSRV_RC_InvalidParameter) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "ProcessCredentials: Failed to use certificate\n");
        rc = NVSRV_RC_AccessDenied;
    }
    return rc;
}

// While the channel security is disabled (the Production state), empty texts stand for the
// controller's default login; they must still be given.
int processUserAndPassword(const CredentialRecord &input, CredentialRecord &block)
{
    const CredentialFields &in = input.fields;
    const bool emptyAllowed = QuibIsSecurityDisabled() != 0;
    const auto usable = [emptyAllowed](const char *text) { return emptyAllowed ? text != nullptr : isPresent(text); };
    if (!usable(in.user) || !usable(in.password))
        return NVSRV_RC_InvalidParameter;
    // The block always carries obscured texts, whichever of the two types came in: obscured input
    // is duplicated and plain input is encoded. An empty plain text encodes to null, so where
    // empty texts are allowed the block's fields can be null on success.
    block.type = QUIB_CredentialType_ObscuredUserAndPassword;
    if (input.type == QUIB_CredentialType_ObscuredUserAndPassword) {
        block.fields.user = DuplicateText(in.user);
        block.fields.password = DuplicateText(in.password);
        return NVSRV_RC_Success;
    }
    block.fields.user = EncodeCredentialText(in.user);
    block.fields.password = EncodeCredentialText(in.password);
    return NVSRV_RC_Success;
}

} // namespace

// Builds n text bytes, 4 check bytes and 4 random key bytes, masks the first n + 4 with the key
// and returns the whole as Base64. "abc" becomes 11 bytes and so 16 characters. The random key
// makes repeated encodings of one text differ. Null or empty text returns null, and the caller
// frees the result.
char *EncodeCredentialText(const char *text)
{
    if (!isPresent(text))
        return nullptr;
    const size_t n = std::strlen(text);
    Buffer bytes;
    bytes.Resize(n + 8, true);
    uint8_t *b = bytes.Data();
    std::memcpy(b, text, n);
    const uint32_t check = checkValue(b, n);
    for (int i = 0; i < 4; ++i) {
        // The check value is stored low byte first, the order in which the decoder puts it
        // together again.
        b[n + i] = static_cast<uint8_t>(check >> (8 * i));
        b[n + 4 + i] = static_cast<uint8_t>(RandomNumber());
    }
    applyKey(b, n, b + n + 4);
    char *encoded = Base64Encode(b, n + 8, nullptr);
    SecureZeroMemory(b, n + 8);
    return encoded;
}

// Reverses EncodeCredentialText and returns the text in the decoded buffer itself, which the
// caller must free. Returns null for empty input, invalid Base64, fewer than 8 bytes or a check
// value that doesn't match.
char *DecodeCredentialText(const char *text)
{
    if (!isPresent(text))
        return nullptr;
    size_t length = 0;
    uint8_t *bytes = Base64Decode(text, std::strlen(text), &length);
    if (!bytes)
        return nullptr;
    // The check value and key alone take 8 bytes; with fewer, length - 8 would wrap.
    if (length < 8) {
        SecureZeroMemory(bytes, length);
        FreeMemory(bytes);
        return nullptr;
    }
    const size_t n = length - 8;
    applyKey(bytes, n, bytes + n + 4);
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= uint32_t(bytes[n + i]) << (8 * i);
    // Clears the check value and key, which also gives the text its terminating zero. The stored
    // check value must have been read before this.
    std::memset(bytes + n, 0, 8);
    if (checkValue(bytes, n) != stored) {
        SecureZeroMemory(bytes, length);
        FreeMemory(bytes);
        return nullptr;
    }
    return reinterpret_cast<char *>(bytes);
}

// Reads name=value lines into a record of newly allocated texts, to be released with
// FreeCredentials. The record is overwritten without being freed, so it must not still own
// credentials. Unknown or malformed lines are logged and skipped; only a missing user or password,
// or an unreadable file, fails the load.
int LoadCredentialsFromFile(CredentialRecord *record, const char *path)
{
    if (!record)
        return NVSRV_RC_InvalidParameter;
    std::memset(record, 0, sizeof(*record));
    record->type = QUIB_CredentialType_UserAndPassword;
    LineReader reader;
    if (!reader.Load(path)) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "LoadCredentialsFromFile: Can't open %s\n", path ? path : "");
        return NVSRV_RC_GeneralFailure;
    }
    while (char *line = reader.NextLine()) {
        while (*line == ' ' || *line == '\t')
            ++line;
        if (!*line || *line == '#' || *line == ';')
            continue;
        char *name = nullptr;
        char *value = nullptr;
        if (!SplitKeyValue(line, '=', &name, &value)) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "LoadCredentialsFromFile: Invalid directive\n");
        } else if (!strcasecmp(name, "credfmt")) {
            if (!strcasecmp(value, "plain"))
                record->type = QUIB_CredentialType_UserAndPassword;
            else if (!strcasecmp(value, "encoded"))
                record->type = QUIB_CredentialType_ObscuredUserAndPassword;
            else
                NVSRV_DEBUG(NVSRV_DEBUG_E, "LoadCredentialsFromFile: Invalid credential format\n");
        } else if (!strcasecmp(name, "user")) {
            replaceText(record->fields.user, value);
        } else if (!strcasecmp(name, "password")) {
            replaceText(record->fields.password, value);
        } else {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "LoadCredentialsFromFile: Invalid directive\n");
        }
    }
    if (!record->fields.user || !record->fields.password) {
        // Frees whichever of the two was read. Both types that can be set above lead
        // FreeCredentials to release the texts.
        FreeCredentials(record);
        return NVSRV_RC_InvalidData;
    }
    return NVSRV_RC_Success;
}

// Always writes the encoded format. Plain texts are encoded into temporary copies, while obscured
// ones are written as they are. If either is missing or empty, the result is InvalidData and the
// file isn't touched.
int SaveCredentialsToFile(const CredentialRecord *record, const char *path)
{
    if (!record || !path)
        return NVSRV_RC_InvalidParameter;
    if (record->type != QUIB_CredentialType_UserAndPassword
        && record->type != QUIB_CredentialType_ObscuredUserAndPassword) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "SaveCredentialsToFile: Unsupported credential type\n");
        return NVSRV_RC_InvalidData;
    }
    const bool plain = record->type == QUIB_CredentialType_UserAndPassword;
    char *user = plain ? EncodeCredentialText(record->fields.user) : record->fields.user;
    char *password = plain ? EncodeCredentialText(record->fields.password) : record->fields.password;
    int rc = NVSRV_RC_InvalidData;
    if (isPresent(user) && isPresent(password)) {
        std::string content = std::string("# Management processor credentials\ncredfmt=encoded\nuser=") + user
            + "\npassword=" + password + "\n";
        rc = writeWholeFile(path, content);
        SecureZeroMemory(&content[0], content.size());
    }
    // Only the copies encoded here are freed; for an obscured record these pointers still belong
    // to the caller's record.
    if (plain) {
        SecureFreeText(user);
        SecureFreeText(password);
    }
    return rc;
}

namespace {

// A session-token record holds its token in place: at most the longest token, ended by a zero
// right after its length, so that readers of the text and of the length see the same token.
bool wholeSessionToken(const CredentialRecord &record)
{
    // The limit is tested first because it bounds the read that follows. With a length of 5,
    // "abcde" and its zero pass; a zero after 3 bytes gives 3, and a sixth non-zero byte gives 6,
    // so both are refused.
    return record.tokenLength <= MaxSessionTokenLength
        && strnlen(record.token, record.tokenLength + 1) == record.tokenLength;
}

} // namespace

// Turns a caller's record into the block used for a login. The two must be different records,
// since the block is cleared before the input is read. A failure may leave a type in the block but
// no pointers.
int ProcessCredentials(const CredentialRecord *input, CredentialRecord *block)
{
    if (!block)
        return NVSRV_RC_InvalidParameter;
    std::memset(block, 0, sizeof(*block));
    if (!input)
        return NVSRV_RC_InvalidParameter;
    switch (input->type) {
    case QUIB_CredentialType_Default:
    case QUIB_CredentialType_None:
        block->type = QUIB_CredentialType_None;
        return NVSRV_RC_Success;
    case QUIB_CredentialType_SystemService:
        NVSRV_DEBUG(NVSRV_DEBUG_E, "ProcessCredentials: System Service credentials aren't supported\n");
        block->type = QUIB_CredentialType_SystemService;
        return NVSRV_RC_NotSupported;
    case QUIB_CredentialType_Stored:
        block->type = QUIB_CredentialType_Stored;
        return NVSRV_RC_NotSupported;
    case QUIB_CredentialType_UserAndPassword:
    case QUIB_CredentialType_ObscuredUserAndPassword:
        return processUserAndPassword(*input, *block);
    case QUIB_CredentialType_Certificate:
        return processCertificate(*input, *block);
    case QUIB_CredentialType_SmartCard:
        NVSRV_DEBUG(NVSRV_DEBUG_E, "ProcessCredentials: Smart Card credentials aren't supported\n");
        return NVSRV_RC_NotSupported;
    case QUIB_CredentialType_PublicKey:
        if (!input->fields.context)
            return NVSRV_RC_InvalidParameter;
        block->type = QUIB_CredentialType_PublicKey;
        // The context is borrowed, so the input's owner must keep it alive as long as the block is
        // used. The flag set below stops FreeCredentials from deleting it.
        block->fields.context = input->fields.context;
        block->fields.contextNotOwned = 1;
        return NVSRV_RC_Success;
    case QUIB_CredentialType_SessionToken:
        if (!wholeSessionToken(*input)) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "ProcessCredentials: Invalid session token\n");
            return NVSRV_RC_InvalidParameter;
        }
        *block = *input;
        return NVSRV_RC_Success;
    default:
        NVSRV_DEBUG(NVSRV_DEBUG_E, "ProcessCredentials: Invalid credential type (%d)\n", static_cast<int>(input->type));
        return NVSRV_RC_InvalidParameter;
    }
}

// Releases what the record's type says it owns, then wipes the record, though the record's own
// memory stays with the caller. For other types, such as Certificate, nothing the fields point to
// is freed. The wipe also clears the pointers, so a second call finds none to free.
void FreeCredentials(CredentialRecord *record)
{
    if (!record)
        return;
    if (record->type == QUIB_CredentialType_UserAndPassword
        || record->type == QUIB_CredentialType_ObscuredUserAndPassword) {
        SecureFreeText(record->fields.user);
        SecureFreeText(record->fields.password);
    } else if (record->type == QUIB_CredentialType_PublicKey && record->fields.contextNotOwned != 1) {
        delete record->fields.context;
    }
    SecureZeroMemory(record, sizeof(*record));
}

} // namespace nvsrv
