// Cryptography of the controller client library over the run-time crypto library: random bytes,
// digests and keyed digests, key derivation, ECDH, AES keys and ciphers, certificates and keys.
// Each class is a handle that holds its implementation inside itself.
#pragma once

#include "support.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

namespace nvsrv {
namespace crypto {

// Algorithm identifiers: bits 16-31 a size in bits, 8-15 a mode, 0-7 a kind.
enum : uint32_t
{
    // The digest length in bytes follows from the identifier: 0x800001 >> 16 is 0x80, so 128 bits
    // or 16 bytes.
    ALG_MD5 = 0x800001,
    ALG_SHA1 = 0xA00002,
    ALG_SHA256 = 0x1000002,
    ALG_SHA384 = 0x1800002,
    ALG_SHA512 = 0x2000002,
    // Mode 1 on kind 2 marks the keyed form. ALG_HMAC_SHA256 and ALG_SHA256 differ only in bit 8
    // (0x1000102 against 0x1000002), so both carry the same 256-bit size.
    ALG_HMAC_SHA1 = 0xA00102,
    ALG_HMAC_SHA256 = 0x1000102,
    ALG_HMAC_SHA384 = 0x1800102,
    ALG_HMAC_SHA512 = 0x2000102,
    // For kind 3 the size field is the key size, 0x100 or 256 bits, and the mode byte picks the
    // cipher mode: 1 for CBC, 2 for GCM.
    ALG_AES256_CBC = 0x1000103,
    ALG_AES256_GCM = 0x1000203,
    // Shares size 384 and mode 0x80 with ALG_EC_P384. Only the kind byte tells them apart, 6 here
    // and 5 there, so a test on size or mode alone confuses key agreement with an EC key.
    ALG_ECDH_P384 = 0x1808006,
    ALG_RSA1024 = 0x4000004,
    ALG_RSA2048 = 0x8000004,
    ALG_RSA4096 = 0x10000004,
    ALG_EC_P384 = 0x1808005,
};

// Key kinds reported by GetSignatureAlgorithm.
enum : uint32_t
{
    KEY_KIND_RSA = 4,
    // Not the kind byte of ALG_EC_P384, which is 5. Compare these values with what
    // GetSignatureAlgorithm reports, not with the low byte of an ALG_ identifier.
    KEY_KIND_EC = 7,
    // 260 is 0x104, the RSA kind 4 with 1 in the next byte, so masking with 0xFF would turn it
    // into plain RSA.
    KEY_KIND_RSA_PSS = 260,
};

// Key-derivation methods.
enum
{
    // In hexadecimal the two methods are 0x108 and 0x208: the same low byte 8, told apart by the
    // byte above it.
    KDF_COPY = 264,
    KDF_COUNTER_MODE = 520,
};

// Formats of imported data.
enum
{
    FORMAT_UNKNOWN = 0,
    FORMAT_DER = 1,
    FORMAT_PEM = 2,
};

// Declared ahead because DeriveSymmetricKey takes a reference to it before the class is defined.
class SymmetricKey;

int Initialize();
int GenerateRandom(void *buffer, size_t length);
// One-shot counterpart of MsgDigest for data that lies in one piece. The key arguments matter for
// the ALG_HMAC_ identifiers and default to none for plain digests. Size the output from the
// algorithm: 48 bytes for ALG_SHA384.
int ComputeMsgDigest(uint32_t algorithm, const void *data, size_t length, void *output, size_t outputSize,
                     const void *key = nullptr, size_t keyLength = 0);
int DeriveKey(int method, const void *secret, size_t secretLength, void *output, size_t outputLength);
// No output length is passed, unlike in DeriveKey. The only size at hand is that of the key
// object, which depends on its algorithm.
int DeriveSymmetricKey(int method, const void *secret, size_t secretLength, SymmetricKey &key);
const EVP_MD *GetDigest(uint32_t algorithm);
// OpenSSL queues its errors per thread, so this belongs on the thread whose call failed, before
// other library calls alter the queue.
void LogOpenSSLErrors(const char *caller);
// Returns nothing, so it cannot hand OpenSSL a verdict through a return value. Its signature also
// differs from the library's verify callback type, so it cannot be registered directly as one.
void VerifyCallback(X509_STORE_CTX *context, const char *caller);
const char *GetProviderName();
// A trust store of "/etc/tesk-ca.pem", "/etc/bmc-ca.pem" (when present) and the crypto library's
// default locations; null when the store functions are missing or the store cannot be made.
// The caller frees it with X509_STORE_free (or hands it to a TLS context).
X509_STORE *CreateTrustStore();

class MsgDigest
{
public:
    // The implementation is reached only through this interface, which keeps its members out of
    // the header. The destructor is virtual so that the handle can destroy the real type through
    // an ImplBase pointer.
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual size_t GetSize() const = 0;
        virtual void Update(const void *data, size_t length) = 0;
        virtual int Finish(void *buffer, size_t bufferSize) = 0;
    };

    // A constructor gives no status and Update returns void, so Finish is the one call in this
    // class that can hand back an error code. Callers need to check it.
    explicit MsgDigest(uint32_t algorithm, const void *key = nullptr, size_t keyLength = 0);
    ~MsgDigest();
    // m_impl refers to storage inside the same object, so a member-wise copy would point into the
    // source and dangle once that is gone. Deleting the copy operations also leaves the class
    // without moves.
    MsgDigest(const MsgDigest &) = delete;
    MsgDigest &operator=(const MsgDigest &) = delete;

    size_t GetSize() const { return m_impl->GetSize(); }
    void Update(const void *data, size_t length) { m_impl->Update(data, length); }
    // Ask GetSize for the room needed before calling this; bufferSize is the capacity of the
    // buffer.
    int Finish(void *buffer, size_t bufferSize) { return m_impl->Finish(buffer, bufferSize); }

    // Upper limit for the size of the implementation object, its virtual table pointer included.
    // Changing it changes the size of the handle, so all code that includes this header must be
    // rebuilt together.
    static constexpr size_t StorageSize = 64;

private:
    // The forwarding methods use this without a null test, so it must point at a live
    // implementation from the end of construction until destruction.
    ImplBase *m_impl;
    // Raw bytes, not an object: the implementation's lifetime has to be started and ended
    // explicitly, never with delete. With 8-byte pointers the alignment puts 8 bytes of padding
    // after m_impl, making the handle 80 bytes.
    alignas(16) unsigned char m_storage[StorageSize];
};

class SymmetricKey
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        // A 256-bit algorithm such as ALG_AES256_GCM needs 256 / 8 = 32 bytes and just fills the
        // key storage; a 384-bit one would need 48 and is refused.
        virtual int SetAlgorithm(uint32_t algorithm) = 0;
        virtual uint32_t GetAlgorithm() const = 0;
        virtual size_t GetKeySize() const = 0;
        virtual int Generate() = 0;
        virtual int SetKeyData(const void *data, size_t length) = 0;
        virtual int GetKeyData(void *buffer, size_t size) const = 0;
        virtual const uint8_t *KeyDataPointer() const = 0;
    };

    // The default of 0 names no algorithm in the table above, so a key made this way needs
    // SetAlgorithm before it can have a meaningful size.
    explicit SymmetricKey(uint32_t algorithm = 0);
    ~SymmetricKey();
    SymmetricKey(const SymmetricKey &) = delete;
    SymmetricKey &operator=(const SymmetricKey &) = delete;

    // -19 for an algorithm whose key does not fit the 32 bytes of key storage.
    int SetAlgorithm(uint32_t algorithm) { return m_impl->SetAlgorithm(algorithm); }
    uint32_t GetAlgorithm() const { return m_impl->GetAlgorithm(); }
    size_t GetKeySize() const { return m_impl->GetKeySize(); }
    int Generate() { return m_impl->Generate(); }
    // Key-size bytes in or out; -17 / -18 when the caller's length is too short.
    int SetKeyData(const void *data, size_t length) { return m_impl->SetKeyData(data, length); }
    int GetKeyData(void *buffer, size_t size) const { return m_impl->GetKeyData(buffer, size); }
    // Carries no length; pair it with GetKeySize. The pointer must not be used after the key
    // object is destroyed.
    const uint8_t *KeyDataPointer() const { return m_impl->KeyDataPointer(); }

    static constexpr size_t StorageSize = 64;

private:
    ImplBase *m_impl;
    alignas(16) unsigned char m_storage[StorageSize];
};

// AES-256: CBC for a key of mode 1, GCM (no additional data) for a key of mode 2.
// outputLength is in/out: the room of output, then the bytes written.
class SymmetricCipher
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int SetKey(SymmetricKey *key) = 0;
        // outputLength is overwritten with the result, so reset it before reusing the variable.
        // With 64 bytes of room and 48 written, a second call would otherwise see only 48 bytes of
        // room.
        virtual int Encrypt(const void *input, size_t inputLength, void *output, size_t *outputLength,
                            const void *iv, size_t ivLength) = 0;
        // The tag is an output here and an input to DecryptAuthenticated, so it must travel with
        // the ciphertext and the IV. GCM requires a fresh IV for every message under the same key.
        virtual int EncryptAuthenticated(const void *input, size_t inputLength, void *output, size_t *outputLength,
                                         const void *iv, size_t ivLength, void *tag, size_t tagLength) = 0;
        virtual int Decrypt(const void *input, size_t inputLength, void *output, size_t *outputLength,
                            const void *iv, size_t ivLength) = 0;
        // Plaintext from GCM means nothing until the tag has matched, so ignore the output when
        // this call fails.
        virtual int DecryptAuthenticated(const void *input, size_t inputLength, void *output, size_t *outputLength,
                                         const void *iv, size_t ivLength, const void *tag, size_t tagLength) = 0;
    };

    // The key may be left out here and given later through SetKey. Its algorithm selects the mode:
    // ALG_AES256_CBC has 1 in bits 8-15, ALG_AES256_GCM has 2.
    explicit SymmetricCipher(SymmetricKey *key = nullptr);
    ~SymmetricCipher();
    SymmetricCipher(const SymmetricCipher &) = delete;
    SymmetricCipher &operator=(const SymmetricCipher &) = delete;

    int SetKey(SymmetricKey *key) { return m_impl->SetKey(key); }
    int Encrypt(const void *input, size_t inputLength, void *output, size_t *outputLength, const void *iv,
                size_t ivLength)
    {
        return m_impl->Encrypt(input, inputLength, output, outputLength, iv, ivLength);
    }
    int EncryptAuthenticated(const void *input, size_t inputLength, void *output, size_t *outputLength,
                             const void *iv, size_t ivLength, void *tag, size_t tagLength)
    {
        return m_impl->EncryptAuthenticated(input, inputLength, output, outputLength, iv, ivLength, tag, tagLength);
    }
    int Decrypt(const void *input, size_t inputLength, void *output, size_t *outputLength, const void *iv,
                size_t ivLength)
    {
        return m_impl->Decrypt(input, inputLength, output, outputLength, iv, ivLength);
    }
    int DecryptAuthenticated(const void *input, size_t inputLength, void *output, size_t *outputLength,
                             const void *iv, size_t ivLength, const void *tag, size_t tagLength)
    {
        return m_impl->DecryptAuthenticated(input, inputLength, output, outputLength, iv, ivLength, tag, tagLength);
    }

    static constexpr size_t StorageSize = 320;

private:
    ImplBase *m_impl;
    alignas(16) unsigned char m_storage[StorageSize];
};

// One side of a key agreement. The order is SetAlgorithm, GenerateKeyPair, exchange of public keys
// through GetPublicKey and SetPeerPublicKey, ComputeSharedSecret, then DeriveKey. The shared
// secret has no getter; callers receive only the derived key.
class ECDH
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int SetAlgorithm(uint32_t algorithm) = 0;
        virtual int GenerateKeyPair() = 0;
        virtual size_t GetMaxPublicKeySize() const = 0;
        virtual int GetPublicKey(void *buffer, size_t *size) = 0;
        virtual int SetPeerPublicKey(const void *bytes, size_t length) = 0;
        virtual int ComputeSharedSecret() = 0;
        virtual int DeriveKey(int method, SymmetricKey &key) = 0;
    };

    ECDH();
    ~ECDH();
    ECDH(const ECDH &) = delete;
    ECDH &operator=(const ECDH &) = delete;

    int SetAlgorithm(uint32_t algorithm) { return m_impl->SetAlgorithm(algorithm); }
    int GenerateKeyPair() { return m_impl->GenerateKeyPair(); }
    // Use this to size the buffer for GetPublicKey, which reports the length through its size
    // argument.
    size_t GetMaxPublicKeySize() const { return m_impl->GetMaxPublicKeySize(); }
    int GetPublicKey(void *buffer, size_t *size) { return m_impl->GetPublicKey(buffer, size); }
    int SetPeerPublicKey(const void *bytes, size_t length) { return m_impl->SetPeerPublicKey(bytes, length); }
    int ComputeSharedSecret() { return m_impl->ComputeSharedSecret(); }
    // A raw P-384 secret is 48 bytes, more than the 32 bytes a SymmetricKey can store, so the
    // method has to bring it down to the key's size.
    int DeriveKey(int method, SymmetricKey &key) { return m_impl->DeriveKey(method, key); }

    static constexpr size_t StorageSize = 192;

private:
    ImplBase *m_impl;
    alignas(16) unsigned char m_storage[StorageSize];
};

// A certificate with its public key, and optionally the matching private key.
class PublicKeyContext
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int ImportCertificate(const void *bytes, size_t length, int format) = 0;
        virtual int ImportPFX(const void *bytes, size_t length, const char *password, int format) = 0;
        virtual int ImportPrivateKey(const void *bytes, size_t length, const char *password, int format) = 0;
        virtual bool HasCertificate() const = 0;
        virtual bool HasPublicKey() const = 0;
        virtual bool HasPrivateKey() const = 0;
        virtual uint32_t GetKeyType() const = 0;
        virtual int GetSignatureAlgorithm(uint32_t *keyKind, uint32_t *digest) const = 0;
        virtual int ExportCertificate(void *buffer, size_t *size, int format) const = 0;
        virtual X509 *GetCertificate() const = 0;
        virtual EVP_PKEY *GetPrivateKey() const = 0;
        virtual bool IsSelfSigned() const = 0;
        virtual bool IsDefaultCertificate() const = 0;
        virtual int ValidateCertificate() = 0;
        virtual int Encrypt(const void *input, size_t inputLength, void *output, size_t *outputLength) = 0;
        virtual int Decrypt(const void *input, size_t inputLength, void *output, size_t *outputLength) = 0;
        virtual size_t GetSignatureSize() const = 0;
        virtual int SignMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t length, void *signature,
                                  size_t *signatureLength) = 0;
        virtual int VerifyMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t length,
                                    const void *signature, size_t signatureLength) = 0;
    };

    PublicKeyContext();
    ~PublicKeyContext();
    PublicKeyContext(const PublicKeyContext &) = delete;
    PublicKeyContext &operator=(const PublicKeyContext &) = delete;

    // The default format arguments sit on the handle and not on the virtual methods, where
    // defaults would be chosen by static type.
    int ImportCertificate(const void *bytes, size_t length, int format = FORMAT_UNKNOWN)
    {
        return m_impl->ImportCertificate(bytes, length, format);
    }
    // A PFX bundle can bring certificate and private key together, whereas ImportCertificate and
    // ImportPrivateKey supply them one at a time. The password has no length argument, so it is a
    // null-terminated string.
    int ImportPFX(const void *bytes, size_t length, const char *password, int format = FORMAT_UNKNOWN)
    {
        return m_impl->ImportPFX(bytes, length, password, format);
    }
    int ImportPrivateKey(const void *bytes, size_t length, const char *password, int format = FORMAT_UNKNOWN)
    {
        return m_impl->ImportPrivateKey(bytes, length, password, format);
    }
    bool HasCertificate() const { return m_impl->HasCertificate(); }
    bool HasPublicKey() const { return m_impl->HasPublicKey(); }
    bool HasPrivateKey() const { return m_impl->HasPrivateKey(); }
    uint32_t GetKeyType() const { return m_impl->GetKeyType(); }
    int GetSignatureAlgorithm(uint32_t *keyKind, uint32_t *digest) const
    {
        return m_impl->GetSignatureAlgorithm(keyKind, digest);
    }
    // Export needs a definite encoding, hence DER as the default where the imports use
    // FORMAT_UNKNOWN.
    int ExportCertificate(void *buffer, size_t *size, int format = FORMAT_DER) const
    {
        return m_impl->ExportCertificate(buffer, size, format);
    }
    X509 *GetCertificate() const { return m_impl->GetCertificate(); }
    EVP_PKEY *GetPrivateKey() const { return m_impl->GetPrivateKey(); }
    bool IsSelfSigned() const { return m_impl->IsSelfSigned(); }
    bool IsDefaultCertificate() const { return m_impl->IsDefaultCertificate(); }
    int ValidateCertificate() { return m_impl->ValidateCertificate(); }
    int Encrypt(const void *input, size_t inputLength, void *output, size_t *outputLength)
    {
        return m_impl->Encrypt(input, inputLength, output, outputLength);
    }
    int Decrypt(const void *input, size_t inputLength, void *output, size_t *outputLength)
    {
        return m_impl->Decrypt(input, inputLength, output, outputLength);
    }
    size_t GetSignatureSize() const { return m_impl->GetSignatureSize(); }
    // Takes a finished digest, not the message, and digestAlgorithm must be the one that produced
    // it: ALG_SHA256 goes with 32 bytes. Size the buffer from GetSignatureSize but send
    // signatureLength bytes, since a DER-encoded ECDSA signature varies in length.
    int SignMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t length, void *signature,
                      size_t *signatureLength)
    {
        return m_impl->SignMsgDigest(digestAlgorithm, digest, length, signature, signatureLength);
    }
    int VerifyMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t length, const void *signature,
                        size_t signatureLength)
    {
        return m_impl->VerifyMsgDigest(digestAlgorithm, digest, length, signature, signatureLength);
    }

    // Bounds the implementation as in the other handles. Like their sizes it is a multiple of 16
    // (6 * 16), so the alignment adds no padding at the end.
    static constexpr size_t StorageSize = 96;

private:
    ImplBase *m_impl;
    alignas(16) unsigned char m_storage[StorageSize];
};

} // namespace crypto
} // namespace nvsrv
