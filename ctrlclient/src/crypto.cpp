// Cryptography of the controller client library; every call goes through the import table.
#include "crypto.h"

#include "cryptoloader.h"
#include "protocol/quibprotocol.h"

#include "hostroot/hostroot.h"

#include <openssl/obj_mac.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace nvsrv {
namespace crypto {

namespace {

// Shorthand for the table of imported library functions. An entry that one library generation
// lacks is null, so code that uses an optional or renamed function tests its pointer first.
ImportTable &imp = g_Imports;

// Control values of the crypto library, the same in 1.x and 3.x unless noted.
constexpr int kCtrlGcmSetIvLength = 0x9;
constexpr int kCtrlGcmGetTag = 0x10;
constexpr int kCtrlGcmSetTag = 0x11;
constexpr int kPkeyRsa = NID_rsaEncryption;
constexpr int kCtrlRsaPadding = 0x1001;
constexpr int kRsaPkcs1Padding = 1;
constexpr int kCtrlSignatureDigest = 1;
constexpr int kBioCtrlInfo = 3;
constexpr int kPointUncompressed = 4;
// The default-issuer check compares printed names byte for byte, so a change of these flags alters
// the text and s_defaultIssuer would have to change with it.
constexpr unsigned long kNamePrintFlags = 0x2031F;
// Size of the block that stands in for an HMAC_CTX when the library cannot allocate one. It must
// be at least as large as the library's own structure, because HMAC_CTX_init and HMAC_Init_ex
// write into it.
constexpr size_t kHmacContextBlock = 384;

// The signature operations' mask moved between the 1.x and 3.x libraries.
int signatureOperations()
{
    // The five signature operation bits are 3 to 7 in 1.x (0xF8) and 4 to 8 in 3.x (0x1F0). With
    // the wrong mask the library refuses the control call that sets the digest.
    return imp.version3 ? 0x1F0 : 0xF8;
}

// Issuer of the controller's factory-default certificate, as printed with kNamePrintFlags.
const char s_defaultIssuer[] =
    "CN=Tesk Default Issuer, O=Tesk Systems, OU=Management Controller, L=Springfield, ST=Indiana, C=US";
// The length takes part in the issuer comparison, so an accidental edit of the text stops the
// build instead of quietly disabling the match. The subtraction removes the terminating null.
static_assert(sizeof(s_defaultIssuer) - 1 == 97, "the default issuer's name has 97 characters");

// The one-time control and its result go together: s_ready is set only after a successful load,
// and nothing here clears it again.
pthread_once_t s_once = PTHREAD_ONCE_INIT;
bool s_ready = false;

std::recursive_mutex &moduleMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

void initializeOnce()
{
    // Called for its side effect: the function-local mutex is constructed now, before the library
    // is loaded, and not at its first lock.
    moduleMutex();
    if (LoadOpenSSL() != 0)
        return;
    NVSRV_DEBUG(NVSRV_DEBUG_I, "crypto::Initialize: Cryptography module ready\n");
    s_ready = true;
}

void fillSecure(void *pointer, size_t size, int value)
{
    // A plain memset of memory that is not read again may be dropped as a dead store. The empty
    // assembly statement takes the pointer and claims to touch memory, so the write has to happen.
    std::memset(pointer, value, size);
    __asm__ __volatile__("" : : "r"(pointer) : "memory");
}

void clearOpenSSLErrors()
{
    if (imp.fp_ERR_get_error) {
        // ERR_get_error removes the oldest entry of the calling thread's queue and returns 0 once
        // it is empty, so the loop needs no body.
        while (imp.fp_ERR_get_error() != 0) {
        }
    }
}

// ---- contexts: the new/free forms when the library has them, else the older pairs

EVP_MD_CTX *newDigestContext()
{
    // The choice tests both functions of the pair, and freeDigestContext repeats the same test.
    // The two must stay alike, or a context from one pair would be released by the other.
    if (imp.fp_EVP_MD_CTX_new && imp.fp_EVP_MD_CTX_free)
        return imp.fp_EVP_MD_CTX_new();
    return imp.fp_EVP_MD_CTX_create();
}

void freeDigestContext(EVP_MD_CTX *context)
{
    if (!context)
        return;
    if (imp.fp_EVP_MD_CTX_new && imp.fp_EVP_MD_CTX_free)
        imp.fp_EVP_MD_CTX_free(context);
    else
        imp.fp_EVP_MD_CTX_destroy(context);
}

HMAC_CTX *newHmacContext()
{
    if (imp.fp_HMAC_CTX_new && imp.fp_HMAC_CTX_free)
        return imp.fp_HMAC_CTX_new();
    // Libraries before 1.1 leave the storage of an HMAC context to the caller, so a zeroed block
    // is allocated and then initialised in place. It must go back through freeHmacContext, which
    // knows this form.
    auto *context = static_cast<HMAC_CTX *>(AllocateZeroed(1, kHmacContextBlock));
    imp.fp_HMAC_CTX_init(context);
    return context;
}

void freeHmacContext(HMAC_CTX *context)
{
    if (!context)
        return;
    if (imp.fp_HMAC_CTX_new && imp.fp_HMAC_CTX_free) {
        imp.fp_HMAC_CTX_free(context);
        return;
    }
    // Cleanup comes first because it releases what the context points to. The block is wiped after
    // that, since it can hold state derived from the key, and only then returned.
    imp.fp_HMAC_CTX_cleanup(context);
    fillSecure(context, kHmacContextBlock, 0);
    FreeMemory(context);
}

bool hasCipherContextAllocation()
{
    // SetKey and freeContext both decide by this test, so a context is released in the way it was
    // obtained.
    return imp.fp_EVP_CIPHER_CTX_new && imp.fp_EVP_CIPHER_CTX_free;
}

int digestSize(const EVP_MD *md)
{
    // Version 3 exports the function under the name with "get"; the older name is only a macro in
    // its headers. If neither is present the result is -1, which the constructor of MsgDigestImpl
    // treats as failure.
    if (imp.version3 && imp.fp_EVP_MD_get_size) {
        NVSRV_DEBUG(NVSRV_DEBUG_I, "crypto::MsgDigestImpl: Calling EVP_MD_get_size\n");
        return imp.fp_EVP_MD_get_size(md);
    }
    NVSRV_DEBUG(NVSRV_DEBUG_I, "crypto::MsgDigestImpl: Calling EVP_MD_size\n");
    return imp.fp_EVP_MD_size ? imp.fp_EVP_MD_size(md) : -1;
}

int publicKeySize(const EVP_PKEY *key)
{
    // Same choice of names as in digestSize, but a missing function gives 0, which
    // GetSignatureSize passes on as "no size".
    if (imp.version3 && imp.fp_EVP_PKEY_get_size) {
        NVSRV_DEBUG(NVSRV_DEBUG_I, "PublicKeyImpl::GetSignatureSize: Calling EVP_PKEY_get_size\n");
        return imp.fp_EVP_PKEY_get_size(key);
    }
    NVSRV_DEBUG(NVSRV_DEBUG_I, "PublicKeyImpl::GetSignatureSize: Calling EVP_PKEY_size\n");
    return imp.fp_EVP_PKEY_size ? imp.fp_EVP_PKEY_size(key) : 0;
}

// Imported data of unknown format: PEM when it begins with "-----BEGIN", else DER.
int detectFormat(const void *bytes, size_t length, int format)
{
    if (format != FORMAT_UNKNOWN)
        return format;
    // The marker has to be the first ten bytes. Shorter input, or PEM with text or blanks before
    // the marker, counts as DER unless the caller names the format.
    return length >= 10 && std::memcmp(bytes, "-----BEGIN", 10) == 0 ? FORMAT_PEM : FORMAT_DER;
}

BIO *memoryReader(const void *bytes, size_t length)
{
    // The library takes the length as an int, so a larger buffer gives null instead of a truncated
    // length. Callers treat null like a failed parse.
    if (length > INT_MAX)
        return nullptr;
    // The reader refers to the caller's bytes without copying them, so they must stay valid until
    // the BIO is freed.
    return imp.fp_BIO_new_mem_buf(bytes, static_cast<int>(length));
}

// Hands the caller's password to the crypto library; never prompts.
int passwordCallback(char *buffer, int size, int, void *user)
{
    const char *password = static_cast<const char *>(user);
    // With no password the answer is a length of zero. Having a callback at all matters, because
    // the library's default one would ask at the terminal.
    if (!password || size <= 0)
        return 0;
    size_t length = std::strlen(password);
    if (length > static_cast<size_t>(size))
        length = static_cast<size_t>(size);
    // The library works with the returned length, so no terminating null is written.
    std::memcpy(buffer, password, length);
    return static_cast<int>(length);
}

// ---- digest

class MsgDigestImpl final : public MsgDigest::ImplBase
{
public:
    // A constructor cannot return an error, so each failure leaves both context pointers null.
    // Update then does nothing and Finish reports GeneralFailure, which is where callers learn of
    // an unknown algorithm or a failed load.
    MsgDigestImpl(uint32_t algorithm, const void *key, size_t keyLength)
    {
        if (Initialize() != 0)
            return;
        const EVP_MD *md = GetDigest(algorithm);
        if (!md) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::MsgDigestImpl: Invalid algorithm (0x%08X)\n", algorithm);
            return;
        }
        int size = digestSize(md);
        if (size <= 0)
            return;
        // The presence of a key, not the algorithm value, selects HMAC. A null key or a key length
        // of 0 gives the plain digest, even for one of the ALG_HMAC values.
        if (key && keyLength) {
            if (keyLength > INT_MAX)
                return;
            m_hmac = newHmacContext();
            if (!m_hmac || !imp.fp_HMAC_Init_ex(m_hmac, key, static_cast<int>(keyLength), md, nullptr)) {
                NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::MsgDigestImpl: HMAC_Init_ex failed\n");
                LogOpenSSLErrors("crypto::MsgDigestImpl");
                // The context is released and cleared at once, so that Finish sees an unusable
                // object and the destructor does not free it twice.
                freeHmacContext(m_hmac);
                m_hmac = nullptr;
                return;
            }
        } else {
            m_digest = newDigestContext();
            if (!m_digest || !imp.fp_EVP_DigestInit_ex(m_digest, md, nullptr)) {
                NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::MsgDigestImpl: EVP_DigestInit_ex failed\n");
                LogOpenSSLErrors("crypto::MsgDigestImpl");
                freeDigestContext(m_digest);
                m_digest = nullptr;
                return;
            }
        }
        // Set last, so a size other than 0 means that the context is ready.
        m_size = static_cast<size_t>(size);
    }

    ~MsgDigestImpl() override
    {
        freeDigestContext(m_digest);
        freeHmacContext(m_hmac);
    }

    size_t GetSize() const override { return m_size; }

    void Update(const void *data, size_t length) override
    {
        // The first failed update is remembered and later data is ignored. Finish then refuses, so
        // a digest over only part of the data is not returned.
        if (m_failed || length == 0)
            return;
        int ok = 1;
        if (m_digest)
            ok = imp.fp_EVP_DigestUpdate(m_digest, data, length);
        else if (m_hmac)
            ok = imp.fp_HMAC_Update(m_hmac, static_cast<const unsigned char *>(data), length);
        m_failed = ok != 1;
    }

    int Finish(void *buffer, size_t bufferSize) override
    {
        if ((!m_digest && !m_hmac) || m_failed)
            return NVSRV_RC_GeneralFailure;
        // The library writes the whole digest without knowing the buffer's size, so the check has
        // to come before the final call. SHA-384, for example, needs 48 bytes.
        if (bufferSize < m_size) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::MsgDigestImpl::Finish: Buffer is too small (%lu < %lu)\n",
                        static_cast<unsigned long>(bufferSize), static_cast<unsigned long>(m_size));
            return NVSRV_RC_BufferTooSmall;
        }
        unsigned int written = 0;
        auto *out = static_cast<unsigned char *>(buffer);
        int ok = m_digest ? imp.fp_EVP_DigestFinal_ex(m_digest, out, &written)
                          : imp.fp_HMAC_Final(m_hmac, out, &written);
        if (ok != 1) {
            LogOpenSSLErrors("crypto::MsgDigestImpl::Finish");
            return NVSRV_RC_GeneralFailure;
        }
        return NVSRV_RC_Success;
    }

private:
    EVP_MD_CTX *m_digest = nullptr;
    HMAC_CTX *m_hmac = nullptr;
    size_t m_size = 0;
    bool m_failed = false;
};

// ---- symmetric key

class SymmetricKeyImpl final : public SymmetricKey::ImplBase
{
public:
    // An algorithm whose key does not fit falls back to 0, which makes the key size 0. Generate
    // then refuses, and so do the cipher and DeriveSymmetricKey.
    explicit SymmetricKeyImpl(uint32_t algorithm)
    {
        std::memset(m_key, 0, sizeof(m_key));
        if (SetAlgorithm(algorithm) != 0)
            SetAlgorithm(0);
    }

    // The key bytes are overwritten when the object goes away. A caller that took KeyDataPointer
    // must not use it after that.
    ~SymmetricKeyImpl() override { fillSecure(m_key, sizeof(m_key), 0xFF); }

    int SetAlgorithm(uint32_t algorithm) override
    {
        // The upper 16 bits of an algorithm value hold the key size in bits; a shift by 19 instead
        // of 16 also divides by 8. A value of 0x01000000 holds 256 bits and gives 32 bytes, the
        // most that m_key can take.
        const uint32_t size = algorithm >> 19;
        if (size > sizeof(m_key))
            return NVSRV_RC_InvalidAlgorithm;
        // Nothing changes before the size check has passed, so a refused algorithm leaves the
        // earlier one in force. The key bytes are not touched either way.
        m_algorithm = algorithm;
        m_keySize = static_cast<uint8_t>(size);
        return NVSRV_RC_Success;
    }

    uint32_t GetAlgorithm() const override { return m_algorithm; }
    size_t GetKeySize() const override { return m_keySize; }

    int Generate() override
    {
        if (m_keySize == 0)
            return NVSRV_RC_InvalidOperation;
        return GenerateRandom(m_key, m_keySize);
    }

    int SetKeyData(const void *data, size_t length) override
    {
        // Longer data is accepted and only its first m_keySize bytes are used; shorter data is
        // refused, so no old bytes remain at the end of the key.
        if (!data || length < m_keySize)
            return NVSRV_RC_InvalidSize;
        std::memcpy(m_key, data, m_keySize);
        return NVSRV_RC_Success;
    }

    int GetKeyData(void *buffer, size_t size) const override
    {
        if (!buffer || size < m_keySize)
            return NVSRV_RC_BufferTooSmall;
        std::memcpy(buffer, m_key, m_keySize);
        return NVSRV_RC_Success;
    }

    const uint8_t *KeyDataPointer() const override { return m_key; }

private:
    uint32_t m_algorithm = 0;
    uint8_t m_key[32];
    uint8_t m_keySize = 0;
};

// ---- symmetric cipher

class SymmetricCipherImpl final : public SymmetricCipher::ImplBase
{
public:
    // The cipher borrows the key: it stores the pointer and reads the key bytes at each operation.
    // The key object must therefore outlive the cipher, and new key data takes effect with the
    // next call.
    explicit SymmetricCipherImpl(SymmetricKey *key)
    {
        if (key)
            SetKey(key);
    }

    ~SymmetricCipherImpl() override { freeContext(); }

    int SetKey(SymmetricKey *key) override
    {
        // The old context goes first, because the inline form reuses the same storage. It also
        // means that a failed SetKey leaves no usable context behind.
        freeContext();
        m_key = key;
        if (!key)
            return NVSRV_RC_Success;
        // Bits 8 to 15 of the algorithm hold the mode, and 2 is GCM; another value is handled as
        // CBC. The mode is read only here, so after a change of the key's algorithm SetKey has to
        // be called again.
        m_gcm = ((key->GetAlgorithm() >> 8) & 0xFF) == 2;
        if (Initialize() != 0)
            return NVSRV_RC_GeneralFailure;
        if (hasCipherContextAllocation()) {
            m_context = imp.fp_EVP_CIPHER_CTX_new();
        } else {
            // For a library without context allocation, the context lives inside this object.
            // m_context then points into the object itself, which must not be moved bytewise.
            m_context = reinterpret_cast<EVP_CIPHER_CTX *>(m_inlineContext);
            imp.fp_EVP_CIPHER_CTX_init(m_context);
        }
        return m_context ? NVSRV_RC_Success : NVSRV_RC_GeneralFailure;
    }

    int Encrypt(const void *input, size_t inputLength, void *output, size_t *outputLength, const void *iv,
                size_t ivLength) override
    {
        // The mode is only judged when there is a key. Without one, process answers
        // InvalidOperation, which describes the problem better than NotSupported.
        if (m_key && m_gcm)
            return NVSRV_RC_NotSupported;
        return process(true, input, inputLength, output, outputLength, iv, ivLength, nullptr, 0);
    }

    int EncryptAuthenticated(const void *input, size_t inputLength, void *output, size_t *outputLength,
                             const void *iv, size_t ivLength, void *tag, size_t tagLength) override
    {
        if (m_key && !m_gcm)
            return NVSRV_RC_NotSupported;
        return process(true, input, inputLength, output, outputLength, iv, ivLength, tag, tagLength);
    }

    int Decrypt(const void *input, size_t inputLength, void *output, size_t *outputLength, const void *iv,
                size_t ivLength) override
    {
        if (m_key && m_gcm)
            return NVSRV_RC_NotSupported;
        return process(false, input, inputLength, output, outputLength, iv, ivLength, nullptr, 0);
    }

    int DecryptAuthenticated(const void *input, size_t inputLength, void *output, size_t *outputLength,
                             const void *iv, size_t ivLength, const void *tag, size_t tagLength) override
    {
        if (m_key && !m_gcm)
            return NVSRV_RC_NotSupported;
        // The cast only fits the type of the library's control function, which takes void *.
        // Setting the expected tag reads it and does not write to it.
        return process(false, input, inputLength, output, outputLength, iv, ivLength, const_cast<void *>(tag),
                       tagLength);
    }

private:
    void freeContext()
    {
        if (!m_context)
            return;
        if (hasCipherContextAllocation()) {
            imp.fp_EVP_CIPHER_CTX_free(m_context);
        } else {
            imp.fp_EVP_CIPHER_CTX_cleanup(m_context);
            fillSecure(m_inlineContext, sizeof(m_inlineContext), 0);
        }
        m_context = nullptr;
    }

    // Returns the general failure code, so a step can log and return in one statement. The
    // library's error queue is emptied by the logging.
    static int fail(const char *message)
    {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "%s", message);
        LogOpenSSLErrors("crypto::SymmetricCipherImpl");
        return NVSRV_RC_GeneralFailure;
    }

    // Checks the arguments the crypto library would otherwise read or write past.
    int checkArguments(size_t inputLength, const void *output, const size_t *outputLength, const void *iv,
                       size_t ivLength, const void *tag, size_t tagLength) const
    {
        // process uses only AES-256, which reads 32 key bytes, so a shorter key is refused here.
        if (m_key->GetKeySize() != 32)
            return NVSRV_RC_InvalidAlgorithm;
        // Padding can add up to 16 bytes to the result. The margin keeps the input length and the
        // sum of written and last within an int.
        if (inputLength > INT_MAX - 16)
            return NVSRV_RC_InvalidSize;
        if (!outputLength || (!output && inputLength) || !iv)
            return NVSRV_RC_InvalidParameter;
        // On entry *outputLength is the capacity. GCM output is as long as its input, while CBC
        // asks for one block more in both directions: 20 bytes of input need a capacity of 36,
        // though encryption then writes 32.
        if (*outputLength < inputLength + (m_gcm ? 0 : 16))
            return NVSRV_RC_BufferTooSmall;
        // GCM takes an IV of any length above 0 that fits an int, and a tag of 1 to 16 bytes. CBC
        // needs at least 16 bytes of IV, of which the library reads the first 16.
        if (m_gcm ? (ivLength == 0 || ivLength > INT_MAX || !tag || tagLength == 0 || tagLength > 16)
                  : ivLength < 16)
            return NVSRV_RC_InvalidParameter;
        return NVSRV_RC_Success;
    }

    // The common path of the four public operations, which differ in direction and in whether they
    // have a tag. *outputLength is changed only on success.
    int process(bool encrypt, const void *input, size_t inputLength, void *output, size_t *outputLength,
                const void *iv, size_t ivLength, void *tag, size_t tagLength)
    {
        if (!m_key || !m_context)
            return NVSRV_RC_InvalidOperation;
        int rc = checkArguments(inputLength, output, outputLength, iv, ivLength, tag, tagLength);
        if (rc != NVSRV_RC_Success)
            return rc;
        const int direction = encrypt ? 1 : 0;
        const EVP_CIPHER *cipher = m_gcm ? imp.fp_EVP_aes_256_gcm() : imp.fp_EVP_aes_256_cbc();
        // The first call selects the cipher and the direction without a key or an IV, because the
        // IV length can only be set once the cipher is known.
        if (!imp.fp_EVP_CipherInit_ex(m_context, cipher, nullptr, nullptr, nullptr, direction))
            return fail("crypto::SymmetricCipherImpl: EVP_CipherInit_ex[1] failed\n");
        if (m_gcm && !imp.fp_EVP_CIPHER_CTX_ctrl(m_context, kCtrlGcmSetIvLength, static_cast<int>(ivLength), nullptr))
            return fail("crypto::SymmetricCipherImpl: EVP_CTRL_GCM_SET_IVLEN failed\n");
        // The second call supplies key and IV under the chosen cipher. For GCM it must follow the
        // IV length, or the library would read its default of 12 bytes.
        if (!imp.fp_EVP_CipherInit_ex(m_context, nullptr, nullptr, m_key->KeyDataPointer(),
                                      static_cast<const unsigned char *>(iv), direction))
            return fail("crypto::SymmetricCipherImpl: EVP_CipherInit_ex[2] failed\n");
        auto *out = static_cast<unsigned char *>(output);
        int written = 0;
        if (!imp.fp_EVP_CipherUpdate(m_context, out, &written, static_cast<const unsigned char *>(input),
                                     static_cast<int>(inputLength)))
            return fail("crypto::SymmetricCipherImpl: EVP_CipherUpdate failed\n");
        // When decrypting, the expected tag has to be in place before the final call, because that
        // is where it is compared.
        if (m_gcm && !encrypt
            && !imp.fp_EVP_CIPHER_CTX_ctrl(m_context, kCtrlGcmSetTag, static_cast<int>(tagLength), tag))
            return fail("crypto::SymmetricCipherImpl: EVP_CTRL_GCM_SET_TAG failed\n");
        int last = 0;
        // For CBC this writes or checks the padding block; for GCM it completes the tag and adds
        // no text. Decrypted GCM text counts as authentic only after this call has succeeded.
        if (!imp.fp_EVP_CipherFinal_ex(m_context, out + written, &last)) {
            fail("crypto::SymmetricCipherImpl: EVP_CipherFinal_ex failed\n");
            if (m_gcm && !encrypt) {
                // Text that failed authentication is not handed out.
                SecureZeroMemory(out, static_cast<size_t>(written));
                return NVSRV_RC_IncorrectGcmTag;
            }
            return NVSRV_RC_GeneralFailure;
        }
        // The tag exists only after the final call, so on encryption it is fetched here. The
        // caller's tagLength decides how many of its 16 bytes are returned.
        if (m_gcm && encrypt
            && !imp.fp_EVP_CIPHER_CTX_ctrl(m_context, kCtrlGcmGetTag, static_cast<int>(tagLength), tag))
            return fail("crypto::SymmetricCipherImpl: EVP_CTRL_GCM_GET_TAG failed\n");
        *outputLength = static_cast<size_t>(written + last);
        return NVSRV_RC_Success;
    }

    // Borrowed from the caller, not owned.
    SymmetricKey *m_key = nullptr;
    bool m_gcm = false;
    EVP_CIPHER_CTX *m_context = nullptr;
    // The context of a crypto library without context allocation.
    alignas(16) unsigned char m_inlineContext[256];
};

// ---- ECDH

class ECDHImpl final : public ECDH::ImplBase
{
public:
    ECDHImpl() { std::memset(m_secret, 0, sizeof(m_secret)); }

    ~ECDHImpl() override
    {
        // A key pointer that is not null implies a successful Initialize, so the import table is
        // filled by then. An object that was never used makes no library call here.
        if (m_key)
            imp.fp_EC_KEY_free(m_key);
        freePeer();
        fillSecure(m_secret, sizeof(m_secret), 0xFF);
    }

    int SetAlgorithm(uint32_t algorithm) override
    {
        // One curve is supported. The other steps check m_curve, so this has to be called before
        // GenerateKeyPair and SetPeerPublicKey.
        if (algorithm != ALG_ECDH_P384)
            return NVSRV_RC_GeneralFailure;
        m_curve = NID_secp384r1;
        return NVSRV_RC_Success;
    }

    int GenerateKeyPair() override
    {
        // One key pair for each object: a second call is refused instead of replacing a key whose
        // public half may already have been handed out. After a failure m_key is null again, so
        // another attempt is possible.
        if (!m_curve || m_key)
            return NVSRV_RC_InvalidOperation;
        if (Initialize() != 0)
            return NVSRV_RC_GeneralFailure;
        m_key = imp.fp_EC_KEY_new_by_curve_name(m_curve);
        if (!m_key || imp.fp_EC_KEY_generate_key(m_key) != 1) {
            LogOpenSSLErrors("crypto::ECDHImpl::GenerateKeyPair");
            if (m_key)
                imp.fp_EC_KEY_free(m_key);
            m_key = nullptr;
            return NVSRV_RC_GeneralFailure;
        }
        return NVSRV_RC_Success;
    }

    // An upper bound for the caller's buffer. An uncompressed P-384 point takes 1 + 2 * 48 = 97
    // bytes, which fits.
    size_t GetMaxPublicKeySize() const override { return 129; }

    int GetPublicKey(void *buffer, size_t *size) override
    {
        if (!m_key)
            return NVSRV_RC_InvalidOperation;
        if (!size)
            return NVSRV_RC_InvalidParameter;
        const EC_GROUP *group = imp.fp_EC_KEY_get0_group(m_key);
        const EC_POINT *point = imp.fp_EC_KEY_get0_public_key(m_key);
        // With a null buffer the library only reports the length it needs.
        size_t needed = imp.fp_EC_POINT_point2oct(group, point, kPointUncompressed, nullptr, 0, nullptr);
        if (needed == 0)
            return NVSRV_RC_GeneralFailure;
        // *size is left as it was, so the caller does not learn the needed length from this error
        // and should size its buffer with GetMaxPublicKeySize.
        if (!buffer || *size < needed)
            return NVSRV_RC_BufferTooSmall;
        size_t written = imp.fp_EC_POINT_point2oct(group, point, kPointUncompressed,
                                                   static_cast<unsigned char *>(buffer), *size, nullptr);
        if (written == 0)
            return NVSRV_RC_GeneralFailure;
        *size = written;
        return NVSRV_RC_Success;
    }

    int SetPeerPublicKey(const void *bytes, size_t length) override
    {
        if (!m_curve || m_peerKey)
            return NVSRV_RC_InvalidOperation;
        if (Initialize() != 0 || !bytes)
            return NVSRV_RC_GeneralFailure;
        // The peer's EC_KEY serves as the owner of the curve's group, and its pointer also marks
        // that a peer key has been set.
        m_peerKey = imp.fp_EC_KEY_new_by_curve_name(m_curve);
        const EC_GROUP *group = m_peerKey ? imp.fp_EC_KEY_get0_group(m_peerKey) : nullptr;
        m_peerPoint = group ? imp.fp_EC_POINT_new(group) : nullptr;
        // The library decodes the bytes against the group and refuses input that is no point of
        // the curve. The short circuit also covers failed allocations, since group is null only
        // when m_peerPoint is.
        if (!m_peerPoint
            || imp.fp_EC_POINT_oct2point(group, m_peerPoint, static_cast<const unsigned char *>(bytes), length,
                                         nullptr)
                   != 1) {
            LogOpenSSLErrors("crypto::ECDHImpl::SetPeerPublicKey");
            // Clears both pointers, so the caller may try again with other bytes.
            freePeer();
            return NVSRV_RC_GeneralFailure;
        }
        return NVSRV_RC_Success;
    }

    int ComputeSharedSecret() override
    {
        if (!m_key || !m_peerPoint)
            return NVSRV_RC_InvalidOperation;
        // The degree is the field size in bits: 384 gives (384 + 7) / 8 = 48 bytes. The result is
        // used only after the next check has excluded a degree of 0 or less.
        int degree = imp.fp_EC_GROUP_get_degree(imp.fp_EC_KEY_get0_group(m_key));
        size_t length = static_cast<size_t>((degree + 7) / 8);
        if (degree <= 0 || length > sizeof(m_secret))
            return NVSRV_RC_GeneralFailure;
        // Without a derivation function the library returns the raw shared x coordinate. It is
        // input for DeriveKey and not itself a key.
        int computed = imp.fp_ECDH_compute_key(m_secret, length, m_peerPoint, m_key, nullptr);
        if (computed <= 0) {
            LogOpenSSLErrors("crypto::ECDHImpl::ComputeSharedSecret");
            return NVSRV_RC_GeneralFailure;
        }
        // A length other than 0 is also the sign for DeriveKey that the secret has been computed.
        m_secretLength = static_cast<size_t>(computed);
        return NVSRV_RC_Success;
    }

    int DeriveKey(int method, SymmetricKey &key) override
    {
        if (m_secretLength == 0)
            return NVSRV_RC_InvalidOperation;
        return DeriveSymmetricKey(method, m_secret, m_secretLength, key);
    }

private:
    void freePeer()
    {
        if (m_peerPoint)
            imp.fp_EC_POINT_free(m_peerPoint);
        if (m_peerKey)
            imp.fp_EC_KEY_free(m_peerKey);
        m_peerPoint = nullptr;
        m_peerKey = nullptr;
    }

    EC_KEY *m_key = nullptr;
    EC_KEY *m_peerKey = nullptr;
    EC_POINT *m_peerPoint = nullptr;
    int32_t m_curve = 0;
    uint8_t m_secret[128];
    size_t m_secretLength = 0;
};

// ---- certificates and keys

// A name as one line of text; empty when it cannot be printed.
Text printName(const X509_NAME *name)
{
    Text text;
    BIO *bio = name ? imp.fp_BIO_new(imp.fp_BIO_s_mem()) : nullptr;
    if (!bio)
        return text;
    if (imp.fp_X509_NAME_print_ex(bio, name, 0, kNamePrintFlags) >= 0) {
        char *data = nullptr;
        // Returns the length and points data into the BIO's own buffer, so the text must be taken
        // before BIO_free.
        long length = imp.fp_BIO_ctrl(bio, kBioCtrlInfo, 0, &data);
        if (length > 0 && data)
            text.Assign(data, static_cast<size_t>(length));
    }
    imp.fp_BIO_free(bio);
    return text;
}

bool hasStoreFunctions()
{
    // These functions are optional in the import table. The store code works with the full set or
    // not at all, so it needs no checks at the single calls.
    return imp.fp_X509_STORE_new && imp.fp_X509_STORE_load_locations && imp.fp_X509_STORE_set_default_paths
        && imp.fp_X509_STORE_free && imp.fp_X509_STORE_CTX_new && imp.fp_X509_STORE_CTX_init
        && imp.fp_X509_verify_cert && imp.fp_X509_STORE_CTX_free;
}

bool isRsaKeyType(uint32_t type)
{
    // The low byte of a key type gives the kind of key, and 4 is RSA; the key size is in other
    // bits and does not matter here.
    return (type & 0xFF) == 4;
}

// Owns a certificate, the public key taken from it and an optional private key. A certificate or
// PFX import comes first and fills m_public and m_keyType; ImportPrivateKey, encryption and the
// signature functions depend on these. A loaded object is not refilled: a second import is
// refused.
class PublicKeyImpl final : public PublicKeyContext::ImplBase
{
public:
    ~PublicKeyImpl() override
    {
        // The RSA and EC handles come from "get1" functions, which add a reference of their own,
        // so they are released separately from m_public.
        if (m_rsa)
            imp.fp_RSA_free(m_rsa);
        if (m_ec)
            imp.fp_EC_KEY_free(m_ec);
        if (m_public)
            imp.fp_EVP_PKEY_free(m_public);
        if (m_private)
            imp.fp_EVP_PKEY_free(m_private);
        if (m_certificate)
            imp.fp_X509_free(m_certificate);
    }

    int ImportCertificate(const void *bytes, size_t length, int format) override
    {
        if (m_certificate)
            return NVSRV_RC_InvalidOperation;
        if (Initialize() != 0)
            return NVSRV_RC_GeneralFailure;
        if (!bytes || length == 0 || length > LONG_MAX)
            return NVSRV_RC_InvalidDataFormat;
        if (detectFormat(bytes, length, format) == FORMAT_PEM) {
            if (BIO *bio = memoryReader(bytes, length)) {
                // The callback gets a null password, so an encrypted PEM block fails to parse
                // instead of causing a prompt.
                m_certificate = imp.fp_PEM_read_bio_X509(bio, nullptr, passwordCallback, nullptr);
                imp.fp_BIO_free(bio);
            }
        } else {
            // The parser advances the pointer it is given, hence the separate variable.
            const unsigned char *p = static_cast<const unsigned char *>(bytes);
            m_certificate = imp.fp_d2i_X509(nullptr, &p, static_cast<long>(length));
        }
        if (!m_certificate) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::ImportCertificate: X509 parse failed\n");
            LogOpenSSLErrors("crypto::ImportCertificate");
            return NVSRV_RC_InvalidDataFormat;
        }
        return processCertificate();
    }

    int ImportPFX(const void *bytes, size_t length, const char *password, int format) override
    {
        // PKCS12_parse writes straight into m_private and m_certificate, so both must be empty or
        // the old objects would be lost.
        if (m_certificate || m_public || m_private)
            return NVSRV_RC_InvalidOperation;
        if (Initialize() != 0)
            return NVSRV_RC_GeneralFailure;
        if (!bytes || length == 0 || detectFormat(bytes, length, format) != FORMAT_DER)
            return NVSRV_RC_InvalidDataFormat;
        BIO *bio = memoryReader(bytes, length);
        PKCS12 *pkcs12 = bio ? imp.fp_d2i_PKCS12_bio(bio, nullptr) : nullptr;
        if (bio)
            imp.fp_BIO_free(bio);
        if (!pkcs12)
            return pfxFailure("crypto::ImportPFX: d2i_PKCS12_bio failed\n");
        // The null last argument means that further certificates in the file are not kept.
        int parsed = imp.fp_PKCS12_parse(pkcs12, password ? password : "", &m_private, &m_certificate, nullptr);
        imp.fp_PKCS12_free(pkcs12);
        if (parsed != 1)
            return pfxFailure("crypto::ImportPFX: PKCS12_parse failed\n");
        // A missing certificate is an error, because the public key and its type come from it. A
        // missing private key is not reported here; HasPrivateKey shows it.
        if (!m_certificate)
            return pfxFailure("crypto::ImportPFX: No certificate found\n");
        return processCertificate();
    }

    int ImportPrivateKey(const void *bytes, size_t length, const char *password, int format) override
    {
        // The certificate has to be loaded first, since the new key is compared with it. A public
        // key that is present also proves that Initialize has succeeded, so it is not called
        // again.
        if (!m_public || m_private)
            return NVSRV_RC_InvalidOperation;
        if (!bytes || length == 0)
            return NVSRV_RC_InvalidDataFormat;
        BIO *bio = memoryReader(bytes, length);
        if (bio) {
            void *user = const_cast<char *>(password);
            // Both readers ask passwordCallback for the password. The DER reader expects an
            // encrypted PKCS #8 structure.
            m_private = detectFormat(bytes, length, format) == FORMAT_PEM
                ? imp.fp_PEM_read_bio_PrivateKey(bio, nullptr, passwordCallback, user)
                : imp.fp_d2i_PKCS8PrivateKey_bio(bio, nullptr, passwordCallback, user);
            imp.fp_BIO_free(bio);
        }
        if (!m_private) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::ImportPrivateKey: PKCS #8 import failed\n");
            LogOpenSSLErrors("crypto::ImportPrivateKey");
            return NVSRV_RC_InvalidDataFormat;
        }
        // Compares the key with the certificate's public key where the library offers the check. A
        // key that does not match is freed and cleared, so HasPrivateKey stays false and another
        // key can be tried.
        if (imp.fp_X509_check_private_key && imp.fp_X509_check_private_key(m_certificate, m_private) != 1) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::ImportPrivateKey: Private key doesn't match certificate\n");
            LogOpenSSLErrors("crypto::ImportPrivateKey");
            imp.fp_EVP_PKEY_free(m_private);
            m_private = nullptr;
            return NVSRV_RC_InvalidDataFormat;
        }
        return NVSRV_RC_Success;
    }

    bool HasCertificate() const override { return m_certificate != nullptr; }
    bool HasPublicKey() const override { return m_public != nullptr; }
    bool HasPrivateKey() const override { return m_private != nullptr; }
    uint32_t GetKeyType() const override { return m_keyType; }

    int GetSignatureAlgorithm(uint32_t *keyKind, uint32_t *digest) const override
    {
        *keyKind = 0;
        *digest = 0;
        if (!m_certificate)
            return NVSRV_RC_GeneralFailure;
        // Success with both values 0 means "not known". That covers a library without this
        // function as well as a signature type that is not in the list below.
        if (!imp.fp_X509_get_signature_nid)
            return NVSRV_RC_Success;
        switch (imp.fp_X509_get_signature_nid(m_certificate)) {
        case NID_md5WithRSAEncryption: *keyKind = KEY_KIND_RSA; *digest = ALG_MD5; break;
        case NID_sha1WithRSAEncryption: *keyKind = KEY_KIND_RSA; *digest = ALG_SHA1; break;
        case NID_sha256WithRSAEncryption: *keyKind = KEY_KIND_RSA; *digest = ALG_SHA256; break;
        case NID_sha384WithRSAEncryption: *keyKind = KEY_KIND_RSA; *digest = ALG_SHA384; break;
        case NID_sha512WithRSAEncryption: *keyKind = KEY_KIND_RSA; *digest = ALG_SHA512; break;
        case NID_ecdsa_with_SHA1: *keyKind = KEY_KIND_EC; *digest = ALG_SHA1; break;
        case NID_ecdsa_with_SHA256: *keyKind = KEY_KIND_EC; *digest = ALG_SHA256; break;
        case NID_ecdsa_with_SHA384: *keyKind = KEY_KIND_EC; *digest = ALG_SHA384; break;
        case NID_ecdsa_with_SHA512: *keyKind = KEY_KIND_EC; *digest = ALG_SHA512; break;
        // For RSA-PSS the digest is part of the signature's parameters and not of this identifier,
        // so *digest stays 0.
        case NID_rsassaPss: *keyKind = KEY_KIND_RSA_PSS; break;
        default: break;
        }
        return NVSRV_RC_Success;
    }

    int ExportCertificate(void *buffer, size_t *size, int format) const override
    {
        if (format != FORMAT_DER)
            return NVSRV_RC_InvalidDataFormat;
        if (!m_certificate)
            return NVSRV_RC_GeneralFailure;
        // Without a buffer the encoder returns only the length, which allows the size check before
        // anything is written.
        int length = imp.fp_i2d_X509(m_certificate, nullptr);
        if (length <= 0)
            return NVSRV_RC_GeneralFailure;
        if (!size || !buffer || *size < static_cast<size_t>(length))
            return NVSRV_RC_InvalidSize;
        // The encoder advances the pointer past the data it wrote, so it gets a copy of the
        // buffer's address.
        auto *p = static_cast<unsigned char *>(buffer);
        imp.fp_i2d_X509(m_certificate, &p);
        *size = static_cast<size_t>(length);
        return NVSRV_RC_Success;
    }

    X509 *GetCertificate() const override { return m_certificate; }
    EVP_PKEY *GetPrivateKey() const override { return m_private; }
    bool IsSelfSigned() const override { return m_selfSigned; }
    bool IsDefaultCertificate() const override { return m_default; }

    int ValidateCertificate() override
    {
        // The two special cases are answered before the trust store is built, so callers can tell
        // them from an ordinary chain failure. The default certificate is tested first and wins
        // when both flags are set. Without a certificate both flags are false.
        if (m_default)
            return NVSRV_RC_DefaultCertificate;
        if (m_selfSigned)
            return NVSRV_RC_SelfSignedCertificate;
        if (!m_certificate)
            return NVSRV_RC_InvalidOperation;
        if (!hasStoreFunctions())
            return NVSRV_RC_NotSupported;
        X509_STORE *store = CreateTrustStore();
        if (!store)
            return NVSRV_RC_CertificateChain;
        int rc = NVSRV_RC_CertificateChain;
        X509_STORE_CTX *context = imp.fp_X509_STORE_CTX_new();
        // No intermediate certificates are supplied, so an issuer has to be found in the trust
        // store itself.
        if (context && imp.fp_X509_STORE_CTX_init(context, store, m_certificate, nullptr) == 1) {
            if (imp.fp_X509_verify_cert(context) == 1)
                rc = NVSRV_RC_Success;
            else
                VerifyCallback(context, "crypto::ValidateCertificate");
        }
        // The context refers to the store, so it is released before the store.
        if (context)
            imp.fp_X509_STORE_CTX_free(context);
        imp.fp_X509_STORE_free(store);
        return rc;
    }

    int Encrypt(const void *input, size_t inputLength, void *output, size_t *outputLength) override
    {
        if (!m_public)
            return NVSRV_RC_InvalidOperation;
        return rsaOperation(m_public, true, input, inputLength, output, outputLength);
    }

    int Decrypt(const void *input, size_t inputLength, void *output, size_t *outputLength) override
    {
        if (!m_private)
            return NVSRV_RC_InvalidOperation;
        return rsaOperation(m_private, false, input, inputLength, output, outputLength);
    }

    size_t GetSignatureSize() const override
    {
        if (!m_public)
            return 0;
        // An upper bound for a signature: 256 bytes for a 2048-bit RSA key. ECDSA signatures vary
        // in length and can be shorter.
        int size = publicKeySize(m_public);
        return size > 0 ? static_cast<size_t>(size) : 0;
    }

    int SignMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t length, void *signature,
                      size_t *signatureLength) override
    {
        if (!m_private)
            return NVSRV_RC_InvalidOperation;
        if (!digest || !signature || !signatureLength)
            return NVSRV_RC_InvalidParameter;
        EVP_PKEY_CTX *context = signatureContext(m_private, digestAlgorithm, true);
        // *signatureLength is the capacity of the buffer on entry and the actual length
        // afterwards.
        int ok = context
            && imp.fp_EVP_PKEY_sign(context, static_cast<unsigned char *>(signature), signatureLength,
                                    static_cast<const unsigned char *>(digest), length)
                == 1;
        if (context)
            imp.fp_EVP_PKEY_CTX_free(context);
        if (!ok) {
            LogOpenSSLErrors("crypto::SignMsgDigest");
            return NVSRV_RC_GeneralFailure;
        }
        return NVSRV_RC_Success;
    }

    int VerifyMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t length, const void *signature,
                        size_t signatureLength) override
    {
        if (!m_public)
            return NVSRV_RC_InvalidOperation;
        if (!digest || !signature)
            return NVSRV_RC_InvalidParameter;
        EVP_PKEY_CTX *context = signatureContext(m_public, digestAlgorithm, false);
        // The library answers 1 for a match, 0 for a mismatch and a negative value for an error,
        // so only a comparison with 1 is correct.
        int ok = context
            && imp.fp_EVP_PKEY_verify(context, static_cast<const unsigned char *>(signature), signatureLength,
                                      static_cast<const unsigned char *>(digest), length)
                == 1;
        if (context)
            imp.fp_EVP_PKEY_CTX_free(context);
        // A context that could not be set up, for example for an unknown digest, is reported as an
        // incorrect signature too.
        if (!ok) {
            LogOpenSSLErrors("crypto::VerifyMsgDigest");
            return NVSRV_RC_IncorrectSignature;
        }
        return NVSRV_RC_Success;
    }

private:
    int pfxFailure(const char *message)
    {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "%s", message);
        LogOpenSSLErrors("crypto::ImportPFX");
        // The parse may have delivered a private key but no certificate, so each is released if
        // present. Clearing both lets the object accept another import.
        if (m_private)
            imp.fp_EVP_PKEY_free(m_private);
        if (m_certificate)
            imp.fp_X509_free(m_certificate);
        m_private = nullptr;
        m_certificate = nullptr;
        return NVSRV_RC_InvalidDataFormat;
    }

    // The key type from the certificate's public key, then the subject and issuer checks.
    int processCertificate()
    {
        m_public = imp.fp_X509_get_pubkey(m_certificate);
        if (!m_public)
            return NVSRV_RC_InvalidDataFormat;
        m_rsa = imp.fp_EVP_PKEY_get1_RSA(m_public);
        if (m_rsa) {
            // RSA_size counts bytes, so 256 becomes 2048. Other sizes, such as 384 bytes for a
            // 3072-bit key, leave m_keyType at 0 and are refused below.
            switch (imp.fp_RSA_size(m_rsa) * 8) {
            case 1024: m_keyType = ALG_RSA1024; break;
            case 2048: m_keyType = ALG_RSA2048; break;
            case 4096: m_keyType = ALG_RSA4096; break;
            default: break;
            }
        } else {
            m_ec = imp.fp_EVP_PKEY_get1_EC_KEY(m_public);
            // Of the elliptic curves only P-384 gets a key type; a key on another curve ends in
            // InvalidAlgorithm.
            if (m_ec && imp.fp_EC_GROUP_get_curve_name(imp.fp_EC_KEY_get0_group(m_ec)) == NID_secp384r1)
                m_keyType = ALG_EC_P384;
        }
        // The probes above leave errors for the key kinds the key is not.
        clearOpenSSLErrors();
        if (!m_keyType) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::ProcessCertificate: Unknown public key type\n");
            return NVSRV_RC_InvalidAlgorithm;
        }
        analyzeCertificate();
        return NVSRV_RC_Success;
    }

    void analyzeCertificate()
    {
        // Without these functions the names are not examined and both flags stay false, so
        // ValidateCertificate goes on to check the chain.
        if (!imp.fp_X509_get_subject_name || !imp.fp_X509_get_issuer_name || !imp.fp_X509_NAME_print_ex)
            return;
        Text subject = printName(imp.fp_X509_get_subject_name(m_certificate));
        Text issuer = printName(imp.fp_X509_get_issuer_name(m_certificate));
        if (subject.IsEmpty())
            NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::PublicKeyImpl: Can't get certificate Subject\n");
        else
            NVSRV_DEBUG(NVSRV_DEBUG_S, "crypto::PublicKeyImpl: Subject: %.*s\n", static_cast<int>(subject.Length()),
                        subject.CStr());
        if (issuer.IsEmpty())
            NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::PublicKeyImpl: Can't get certificate Issuer\n");
        else
            NVSRV_DEBUG(NVSRV_DEBUG_S, "crypto::PublicKeyImpl: Issuer:  %.*s\n", static_cast<int>(issuer.Length()),
                        issuer.CStr());
        // "Self-signed" is decided by equal printed names, not by checking the signature. The
        // lengths are compared first, which keeps memcmp within both texts, and two names that
        // could not be printed do not count as equal.
        if (!subject.IsEmpty() && subject.Length() == issuer.Length()
            && std::memcmp(subject.CStr(), issuer.CStr(), subject.Length()) == 0) {
            NVSRV_DEBUG(NVSRV_DEBUG_I, "crypto::PublicKeyImpl: Self-signed certificate\n");
            m_selfSigned = true;
        }
        if (issuer.Length() == sizeof(s_defaultIssuer) - 1
            && std::memcmp(issuer.CStr(), s_defaultIssuer, issuer.Length()) == 0) {
            NVSRV_DEBUG(NVSRV_DEBUG_I, "crypto::PublicKeyImpl: Default Tesk certificate\n");
            m_default = true;
        }
    }

    int rsaOperation(EVP_PKEY *key, bool encrypt, const void *input, size_t inputLength, void *output,
                     size_t *outputLength)
    {
        // The type recorded at import decides, so elliptic curve keys are turned away before the
        // library is asked.
        if (!isRsaKeyType(m_keyType))
            return NVSRV_RC_NotSupported;
        if (!input || !output || !outputLength)
            return NVSRV_RC_InvalidParameter;
        // No padding is set on this context, so the library's default for RSA, PKCS #1 v1.5,
        // applies. *outputLength is the capacity on entry and the result's length on return.
        EVP_PKEY_CTX *context = imp.fp_EVP_PKEY_CTX_new(key, nullptr);
        auto *out = static_cast<unsigned char *>(output);
        auto *in = static_cast<const unsigned char *>(input);
        int ok = 0;
        if (context && encrypt)
            ok = imp.fp_EVP_PKEY_encrypt_init(context) == 1
                && imp.fp_EVP_PKEY_encrypt(context, out, outputLength, in, inputLength) == 1;
        else if (context)
            ok = imp.fp_EVP_PKEY_decrypt_init(context) == 1
                && imp.fp_EVP_PKEY_decrypt(context, out, outputLength, in, inputLength) == 1;
        if (context)
            imp.fp_EVP_PKEY_CTX_free(context);
        if (!ok) {
            LogOpenSSLErrors(encrypt ? "crypto::Encrypt" : "crypto::Decrypt");
            return NVSRV_RC_GeneralFailure;
        }
        return NVSRV_RC_Success;
    }

    // A signing or verifying context; RSA keys get PKCS #1 v1.5 padding and the named digest.
    EVP_PKEY_CTX *signatureContext(EVP_PKEY *key, uint32_t digestAlgorithm, bool sign)
    {
        EVP_PKEY_CTX *context = imp.fp_EVP_PKEY_CTX_new(key, nullptr);
        if (!context)
            return nullptr;
        bool ok = (sign ? imp.fp_EVP_PKEY_sign_init(context) : imp.fp_EVP_PKEY_verify_init(context)) == 1;
        // Naming the digest makes the library wrap it with its identifier, as PKCS #1 v1.5
        // signatures need, and check its length. Elliptic curve keys use the digest bytes as
        // given, so digestAlgorithm has no effect for them.
        if (ok && isRsaKeyType(m_keyType)) {
            const EVP_MD *md = GetDigest(digestAlgorithm);
            ok = md
                && imp.fp_EVP_PKEY_CTX_ctrl(context, kPkeyRsa, -1, kCtrlRsaPadding, kRsaPkcs1Padding, nullptr) > 0
                && imp.fp_EVP_PKEY_CTX_ctrl(context, -1, signatureOperations(), kCtrlSignatureDigest, 0,
                                            const_cast<EVP_MD *>(md))
                    > 0;
        }
        if (!ok) {
            imp.fp_EVP_PKEY_CTX_free(context);
            return nullptr;
        }
        return context;
    }

    X509 *m_certificate = nullptr;
    bool m_selfSigned = false;
    bool m_default = false;
    uint32_t m_keyType = 0;
    EVP_PKEY *m_public = nullptr;
    RSA *m_rsa = nullptr;
    EC_KEY *m_ec = nullptr;
    EVP_PKEY *m_private = nullptr;
};

bool isRegularFile(const std::string &path)
{
    struct stat status;
    // stat follows symbolic links, so a link to a regular file counts, while a missing file or a
    // directory does not.
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

// ---- handles

MsgDigest::MsgDigest(uint32_t algorithm, const void *key, size_t keyLength)
{
    static_assert(sizeof(MsgDigestImpl) <= StorageSize, "MsgDigest storage");
    // The implementation is built inside the handle's own storage, without a heap allocation. An
    // implementation that outgrows the storage is caught by the assertion above at compile time.
    m_impl = new (m_storage) MsgDigestImpl(algorithm, key, keyLength);
}

MsgDigest::~MsgDigest()
{
    // The destructor is virtual, so this runs the implementation's cleanup. The storage belongs to
    // the handle, so delete would be wrong here; the other handles work in the same way.
    m_impl->~ImplBase();
}

SymmetricKey::SymmetricKey(uint32_t algorithm)
{
    static_assert(sizeof(SymmetricKeyImpl) <= StorageSize, "SymmetricKey storage");
    m_impl = new (m_storage) SymmetricKeyImpl(algorithm);
}

SymmetricKey::~SymmetricKey()
{
    m_impl->~ImplBase();
}

SymmetricCipher::SymmetricCipher(SymmetricKey *key)
{
    static_assert(sizeof(SymmetricCipherImpl) <= StorageSize, "SymmetricCipher storage");
    m_impl = new (m_storage) SymmetricCipherImpl(key);
}

SymmetricCipher::~SymmetricCipher()
{
    m_impl->~ImplBase();
}

ECDH::ECDH()
{
    static_assert(sizeof(ECDHImpl) <= StorageSize, "ECDH storage");
    m_impl = new (m_storage) ECDHImpl();
}

ECDH::~ECDH()
{
    m_impl->~ImplBase();
}

PublicKeyContext::PublicKeyContext()
{
    static_assert(sizeof(PublicKeyImpl) <= StorageSize, "PublicKeyContext storage");
    m_impl = new (m_storage) PublicKeyImpl();
}

PublicKeyContext::~PublicKeyContext()
{
    m_impl->~ImplBase();
}

// ---- free operations

int Initialize()
{
    // The load is attempted once for the process. After a failure s_ready stays false, and each
    // later call reports the failure without another attempt.
    CallOnce(&s_once, initializeOnce);
    if (s_ready)
        return NVSRV_RC_Success;
    NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::Initialize: Cryptography module initialization failed\n");
    return NVSRV_RC_GeneralFailure;
}

int GenerateRandom(void *buffer, size_t length)
{
    if (Initialize() != 0)
        return NVSRV_RC_GeneralFailure;
    // The library takes an int length. A null buffer is accepted only together with a length of 0.
    if (length > INT_MAX || (!buffer && length))
        return NVSRV_RC_InvalidParameter;
    std::lock_guard<std::recursive_mutex> lock(moduleMutex());
    // RAND_bytes can return 0 or -1 on failure, so only 1 counts as success.
    if (imp.fp_RAND_bytes(static_cast<unsigned char *>(buffer), static_cast<int>(length)) != 1) {
        LogOpenSSLErrors("crypto::GenerateRandom");
        return NVSRV_RC_GeneralFailure;
    }
    return NVSRV_RC_Success;
}

int ComputeMsgDigest(uint32_t algorithm, const void *data, size_t length, void *output, size_t outputSize,
                     const void *key, size_t keyLength)
{
    if (Initialize() != 0)
        return NVSRV_RC_GeneralFailure;
    MsgDigest digest(algorithm, key, keyLength);
    // Errors of the constructor and of Update are not visible here; Finish reports them.
    digest.Update(data, length);
    return digest.Finish(output, outputSize);
}

int DeriveKey(int method, const void *secret, size_t secretLength, void *output, size_t outputLength)
{
    if (!output)
        return NVSRV_RC_InvalidParameter;
    // Cleared before the method is examined, so after a failure the caller finds zeros and not old
    // contents.
    std::memset(output, 0, outputLength);
    if (method == KDF_COPY) {
        // Copies the shorter of the two lengths. A 48-byte secret fills a 32-byte output with its
        // first 32 bytes, and a 20-byte secret leaves 12 zeros at the end.
        if (secret)
            std::memcpy(output, secret, secretLength < outputLength ? secretLength : outputLength);
        return NVSRV_RC_Success;
    }
    if (method != KDF_COUNTER_MODE)
        return NVSRV_RC_InvalidAlgorithm;
    // The layout below is fixed for a 32-byte key, so other lengths are refused.
    if (outputLength != 32)
        return NVSRV_RC_InvalidSize;

    uint8_t key[64] = {};
    uint8_t mac[64] = {};
    // The input of the one MAC round is a counter of 1 in four little-endian bytes, the label from
    // offset 4, a zero separator at 12, the context from 13 and the length in bits from 27. Both
    // ends must build the same 31 bytes, or their keys differ.
    uint8_t block[31] = {1, 0, 0, 0};
    // The label has the 8 bytes from 4 to 11 and the context the 14 bytes from 13 to 26. Longer
    // constants would run into the fields after them.
    std::memcpy(block + 4, protocol::KdfLabel, sizeof(protocol::KdfLabel));
    block[12] = 0;
    std::memcpy(block + 13, protocol::KdfContext, sizeof(protocol::KdfContext));
    // The encoded length is that of the full SHA-512 MAC, although only 32 of its 64 bytes are
    // used. As 0x200 it is stored as 00 02 00 00. It is part of the MAC input, so changing it to
    // 256 would change each derived key.
    const uint32_t bits = 512;
    block[27] = static_cast<uint8_t>(bits);
    block[28] = static_cast<uint8_t>(bits >> 8);
    block[29] = static_cast<uint8_t>(bits >> 16);
    block[30] = static_cast<uint8_t>(bits >> 24);

    // The secret is first hashed to 48 bytes, and the other 16 bytes of key stay zero. HMAC pads a
    // short key with zeros to its block size, so passing all 64 bytes gives the same MAC as
    // passing 48.
    int rc = ComputeMsgDigest(ALG_SHA384, secret, secretLength, key, sizeof(key));
    if (rc == NVSRV_RC_Success)
        rc = ComputeMsgDigest(ALG_SHA512, block, sizeof(block), mac, sizeof(mac), key, sizeof(key));
    if (rc == NVSRV_RC_Success)
        std::memcpy(output, mac, outputLength);
    // Reached on success and on failure alike, so the intermediate values do not stay on the
    // stack.
    fillSecure(key, sizeof(key), 0xFF);
    fillSecure(mac, sizeof(mac), 0xFF);
    fillSecure(block, sizeof(block), 0xFF);
    return rc;
}

int DeriveSymmetricKey(int method, const void *secret, size_t secretLength, SymmetricKey &key)
{
    uint8_t scratch[32];
    // The key's algorithm must be set beforehand, because it determines how many bytes are
    // derived. The counter method accepts only 32, so a 16-byte key can be derived only with
    // KDF_COPY.
    const size_t size = key.GetKeySize();
    if (size == 0 || size > sizeof(scratch))
        return NVSRV_RC_InvalidAlgorithm;
    int rc = DeriveKey(method, secret, secretLength, scratch, size);
    if (rc == NVSRV_RC_Success)
        rc = key.SetKeyData(scratch, size);
    fillSecure(scratch, sizeof(scratch), 0xFF);
    return rc;
}

const EVP_MD *GetDigest(uint32_t algorithm)
{
    // Tests the flag without starting the load, so Initialize must have been called before;
    // otherwise even a known algorithm gives null.
    if (!s_ready)
        return nullptr;
    // The plain and the HMAC value of an algorithm lead to the same digest, since HMAC is selected
    // by the key in MsgDigestImpl. Values outside this list, ALG_MD5 among them, give null.
    switch (algorithm) {
    case ALG_SHA1:
    case ALG_HMAC_SHA1: return imp.fp_EVP_sha1();
    case ALG_SHA256:
    case ALG_HMAC_SHA256: return imp.fp_EVP_sha256();
    case ALG_SHA384:
    case ALG_HMAC_SHA384: return imp.fp_EVP_sha384();
    case ALG_SHA512:
    case ALG_HMAC_SHA512: return imp.fp_EVP_sha512();
    default: return nullptr;
    }
}

void LogOpenSSLErrors(const char *caller)
{
    if (!imp.fp_ERR_get_error || !imp.fp_ERR_error_string_n)
        return;
    // Reading an entry also removes it, so the queue is empty afterwards and a later failure does
    // not log old errors. ERR_error_string_n cuts long texts to the buffer and terminates them.
    while (unsigned long error = imp.fp_ERR_get_error()) {
        char text[511];
        imp.fp_ERR_error_string_n(error, text, sizeof(text));
        NVSRV_DEBUG(NVSRV_DEBUG_E, "%s: %s\n", caller, text);
    }
}

void VerifyCallback(X509_STORE_CTX *context, const char *caller)
{
    // Only logs the outcome of a verification that has already failed; it is not registered with
    // the library and has no influence on the result. Without the detail functions it writes a
    // general message.
    if (!imp.fp_X509_STORE_CTX_get_error || !imp.fp_X509_STORE_CTX_get_error_depth
        || !imp.fp_X509_verify_cert_error_string) {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "%s: X509_verify_cert failed\n", caller);
        return;
    }
    const int error = imp.fp_X509_STORE_CTX_get_error(context);
    NVSRV_DEBUG(NVSRV_DEBUG_E, "%s: %s (depth %d)\n", caller, imp.fp_X509_verify_cert_error_string(error),
                imp.fp_X509_STORE_CTX_get_error_depth(context));
}

const char *GetProviderName()
{
    return "openssl";
}

X509_STORE *CreateTrustStore()
{
    if (Initialize() != 0 || !hasStoreFunctions())
        return nullptr;
    // On success the store belongs to the caller, who releases it with X509_STORE_free as
    // ValidateCertificate does.
    X509_STORE *store = imp.fp_X509_STORE_new();
    if (!store)
        return nullptr;
    for (const char *anchor : {"/etc/tesk-ca.pem", "/etc/bmc-ca.pem"}) {
        const std::string path = vyn::hostPath(anchor);
        // A missing anchor file is normal and is passed over silently. One that cannot be loaded
        // is logged, and the store is still used, so a store that is not null does not prove that
        // an anchor was loaded.
        if (isRegularFile(path) && imp.fp_X509_STORE_load_locations(store, path.c_str(), nullptr) != 1) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "crypto::CreateTrustStore: Can't load %s\n", path.c_str());
            LogOpenSSLErrors("crypto::CreateTrustStore");
        }
    }
    // Adds the library's default certificate locations to the two files. A failure here is only
    // logged as well; a chain without a known root then fails at verification.
    if (imp.fp_X509_STORE_set_default_paths(store) != 1)
        LogOpenSSLErrors("crypto::CreateTrustStore");
    return store;
}

} // namespace crypto
} // namespace nvsrv
