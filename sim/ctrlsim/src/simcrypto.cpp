/*
 * Wraps OpenSSL for the simulator: keys and certificates, digests, signatures, RSA, AES and the
 * ECDH key agreement. Both AES modes run through one routine, while signing and verifying share
 * their padding setup. For a session, publicPoint exports a key's public half, ecdhSecret combines
 * the private half with the peer's point, and deriveSessionKey turns the secret into an AES key.
 * Failures on peer input come back as false or a null certificate, while failed key generation,
 * random bytes or certificate building throw.
 */
#include "ctrlsim/simcrypto.h"

#include "protocol/quibprotocol.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace ctrlsim::crypto {

namespace {

// Deleters that let unique_ptr release OpenSSL objects on early returns and exceptions.
struct CtxFree { void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); } };
struct CipherFree { void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); } };
struct BioFree { void operator()(BIO *b) const { BIO_free(b); } };
struct StoreFree { void operator()(X509_STORE *s) const { X509_STORE_free(s); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX *s) const { X509_STORE_CTX_free(s); } };
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

std::string bioText(BIO *bio)
{
    char *data = nullptr;
    // The data belongs to the BIO, so it is copied out before the caller frees the BIO.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives the extension code access to both certificates; "hash" for the key
    // identifier, for one, is computed from the subject's public key, which must already be set.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("ctrlsim: certificate extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Ciphers fetched once: an implicit fetch at every use is slow in OpenSSL 3.
const EVP_CIPHER *fetched(const char *name)
{
    // The caller owns the fetched cipher. The two functions below keep it in a static for the life
    // of the process.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher)
        throw std::runtime_error(std::string("ctrlsim: no cipher ") + name);
    return cipher;
}

const EVP_CIPHER *aes256Gcm()
{
    static const EVP_CIPHER *cipher = fetched("AES-256-GCM");
    return cipher;
}

const EVP_CIPHER *aes256Cbc()
{
    static const EVP_CIPHER *cipher = fetched("AES-256-CBC");
    return cipher;
}

bool isRsa(EVP_PKEY *key)
{
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

// Sign or verify prepared with the padding and digest name an RSA key needs.
bool prepareSignature(EVP_PKEY_CTX *ctx, EVP_PKEY *key, const EVP_MD *md)
{
    // ECDSA has no padding to choose. For RSA, PKCS#1 v1.5 encodes the digest's name with the
    // digest, so both sides must set the same one.
    if (!isRsa(key))
        return true;
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 && EVP_PKEY_CTX_set_signature_md(ctx, md) > 0;
}

// Runs one whole AES operation. A non-null tag selects GCM: it is read when decrypting and filled
// when encrypting. Key sizes are checked by the callers. When it returns false, out may hold
// partial or unverified data and must not be used.
bool cipherRun(const EVP_CIPHER *cipher, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in, Bytes &out,
               Bytes *tag)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    const bool gcm = tag != nullptr;
    // The cipher is set without key and iv first, because the GCM iv length has to be known before
    // the iv is loaded.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1)
        return false;
    if (gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1)
        return false;
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), encrypt) != 1)
        return false;
    // Leaves room for CBC padding, which adds 1 to 16 bytes: 32 bytes of input become 48.
    out.assign(in.size() + 32, 0);
    int n = 0, fin = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
        return false;
    // The expected tag must be in place before the final call, which does the comparison.
    if (gcm && !encrypt
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag->size()), tag->data()) != 1)
        return false;
    // Fails on a wrong GCM tag or, in CBC decryption, on bad padding.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &fin) != 1)
        return false;
    out.resize(static_cast<size_t>(n + fin));
    if (gcm && encrypt) {
        tag->assign(16, 0);
        return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag->data()) == 1;
    }
    return true;
}

} // namespace

PKey generateKey(KeyKind kind)
{
    EVP_PKEY *key = kind == KeyKind::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-384");
    if (!key)
        throw std::runtime_error("ctrlsim: key generation failed");
    return PKey(key);
}

PKey generateEcdhKey()
{
    return generateKey(KeyKind::Ec);
}

// Builds and signs a certificate. A null issuer and issuerKey make it self-signed; otherwise both
// must be given and belong together, or the named issuer would not match the signature.
Cert makeCertificate(EVP_PKEY *key, const std::string &commonName, EVP_PKEY *issuerKey, X509 *issuer, bool ca)
{
    Cert cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    Bytes serial = random(8);
    // With the top bit clear, the serial needs no extra leading zero byte to stay positive in DER.
    serial[0] &= 0x7F;
    BIGNUM *bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting a day in the past lets a peer whose clock runs behind accept the certificate; it
    // ends 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Tesk Simulator"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName.c_str()),
                               -1, -1, 0);
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment,keyAgreement");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last, since the signature covers the names, dates, key and extensions set
    // above.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        throw std::runtime_error("ctrlsim: certificate signing failed");
    return cert;
}

Bytes certificateDer(X509 *cert)
{
    // The first call only measures. The second writes and moves its pointer forward, hence the
    // separate p.
    int n = i2d_X509(cert, nullptr);
    Bytes der(static_cast<size_t>(n));
    unsigned char *p = der.data();
    i2d_X509(cert, &p);
    return der;
}

std::string certificatePem(X509 *cert)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return bioText(bio.get());
}

// An empty password gives an unencrypted PEM; otherwise the key is encrypted with AES-256-CBC
// under the password.
std::string privateKeyPem(EVP_PKEY *key, const std::string &password)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (password.empty())
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(bio.get(), key, EVP_aes_256_cbc(),
                                 reinterpret_cast<const unsigned char *>(password.data()), int(password.size()),
                                 nullptr, nullptr);
    return bioText(bio.get());
}

// Returns a null Cert when the bytes do not parse; certificateLoginAnswer relies on that.
Cert certificateFromDer(const Bytes &der)
{
    const unsigned char *p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Cert certificateFromPem(const std::string &pem)
{
    // The BIO reads the string in place, so pem must outlive it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Bytes sha256Fingerprint(X509 *cert)
{
    return digest(EVP_sha256(), certificateDer(cert));
}

Bytes random(size_t n)
{
    Bytes b(n);
    // Zero bytes need no call. A failure throws, so callers never go on with unfilled bytes.
    if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("ctrlsim: random bytes");
    return b;
}

Bytes digest(const EVP_MD *md, const Bytes &data)
{
    // Room for the largest digest, then cut to the real size, such as 48 bytes for SHA-384.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

Bytes hmac(const EVP_MD *md, const Bytes &key, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    out.resize(n);
    return out;
}

bool rsaDecrypt(EVP_PKEY *key, const Bytes &in, Bytes &out)
{
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    // The call with a null output gives an upper bound, the second the real length: with a
    // 2048-bit key, 256 bytes are reserved and a 32-byte wrapped key leaves 32.
    size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0
        || EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in.data(), in.size()) <= 0)
        return false;
    out.assign(n, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) <= 0)
        return false;
    out.resize(n);
    return true;
}

bool rsaEncrypt(EVP_PKEY *key, const Bytes &in, Bytes &out)
{
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0
        || EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in.data(), in.size()) <= 0)
        return false;
    // The output is as long as the modulus, 256 bytes for a 2048-bit key.
    out.assign(n, 0);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size()) <= 0)
        return false;
    out.resize(n);
    return true;
}

bool aesCbc(bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in, Bytes &out)
{
    return key.size() == 32 && iv.size() == 16 && cipherRun(aes256Cbc(), encrypt, key, iv, in, out, nullptr);
}

bool gcmEncrypt(const Bytes &key, const Bytes &iv, const Bytes &plain, Bytes &cipher, Bytes &tag)
{
    return key.size() == 32 && cipherRun(aes256Gcm(), true, key, iv, plain, cipher, &tag);
}

bool gcmDecrypt(const Bytes &key, const Bytes &iv, const Bytes &cipher, const Bytes &tag, Bytes &plain)
{
    // cipherRun takes a writable tag because encryption fills it, so decryption hands it a copy.
    Bytes t = tag;
    return key.size() == 32 && cipherRun(aes256Gcm(), false, key, iv, cipher, plain, &t);
}

// For an uncompressed P-384 point this gives 97 bytes: a format byte and two coordinates of 48.
Bytes publicPoint(EVP_PKEY *ecKey)
{
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(ecKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
    Bytes point(n);
    EVP_PKEY_get_octet_string_param(ecKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), n, &n);
    point.resize(n);
    return point;
}

bool ecdhSecret(EVP_PKEY *own, const Bytes &peerPoint, Bytes &secret)
{
    PKey peer(EVP_PKEY_new());
    // The peer key takes its curve from our own key, as the encoded point does not name one. Bytes
    // that are no valid point fail here.
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), own) != 1
        || EVP_PKEY_set1_encoded_public_key(peer.get(), peerPoint.data(), peerPoint.size()) != 1)
        return false;
    Ctx ctx(EVP_PKEY_CTX_new(own, nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0
        || EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0)
        return false;
    secret.assign(n, 0);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) <= 0)
        return false;
    secret.resize(n);
    return true;
}

// One round of a counter-mode KDF with HMAC-SHA-512. The SHA-384 hash of the secret, padded from
// 48 to 64 bytes, is the HMAC key. Both ends must build the same block byte for byte.
Bytes deriveSessionKey(const Bytes &secret)
{
    Bytes key = digest(EVP_sha384(), secret);
    key.resize(64, 0);
    Bytes block(4, 0);
    // The block is the round counter 1, the label, a zero byte, the context and the output length
    // in bits.
    put32(block, 0, 1);
    block.insert(block.end(), std::begin(nvsrv::protocol::KdfLabel), std::end(nvsrv::protocol::KdfLabel));
    block.push_back(0);
    block.insert(block.end(), std::begin(nvsrv::protocol::KdfContext), std::end(nvsrv::protocol::KdfContext));
    Bytes bits(4, 0);
    // 512 bits are one HMAC-SHA-512 output, so one round is enough. The key is only the first 32
    // bytes, but the 512 is hashed too, so changing it would change the key.
    put32(bits, 0, 512);
    block.insert(block.end(), bits.begin(), bits.end());
    Bytes out = hmac(EVP_sha512(), key, block);
    out.resize(32);
    return out;
}

// Signs a digest the caller has already computed; md only names its kind.
bool signDigest(EVP_PKEY *key, const EVP_MD *md, const Bytes &dgst, Bytes &sig)
{
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || !prepareSignature(ctx.get(), key, md)
        || EVP_PKEY_sign(ctx.get(), nullptr, &n, dgst.data(), dgst.size()) <= 0)
        return false;
    sig.assign(n, 0);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, dgst.data(), dgst.size()) <= 0)
        return false;
    // An ECDSA signature is DER-encoded and can come out shorter than the size first reported.
    sig.resize(n);
    return true;
}

bool verifyDigest(EVP_PKEY *key, const EVP_MD *md, const Bytes &dgst, const Bytes &sig)
{
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    // Verification gives 1 for a match, 0 for a mismatch and a negative value for an error, so
    // only 1 counts as true.
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 && prepareSignature(ctx.get(), key, md)
        && EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), dgst.data(), dgst.size()) == 1;
}

// Checks a certificate against the given CAs alone. No intermediates are passed, so an issuer
// missing from the list, or an empty list, fails the check, as does an expired certificate.
bool verifyChain(X509 *cert, const std::vector<X509 *> &trusted)
{
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !ctx)
        return false;
    // The store takes its own references, so the caller's certificates stay the caller's.
    for (X509 *ca : trusted)
        X509_STORE_add_cert(store.get(), ca);
    if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1)
        return false;
    return X509_verify_cert(ctx.get()) == 1;
}

} // namespace ctrlsim::crypto
