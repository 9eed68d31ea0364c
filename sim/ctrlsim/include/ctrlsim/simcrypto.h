// The simulator's cryptography, straight over OpenSSL.
#pragma once

#include "ctrlsim/bytes.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace ctrlsim::crypto {

struct PKeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

enum class KeyKind { Rsa, Ec };

PKey generateKey(KeyKind kind);        // RSA 2048 or EC P-384
PKey generateEcdhKey();                // an ephemeral P-384 key
// A certificate of the subject key, signed by the issuer (self-signed when issuer is null).
Cert makeCertificate(EVP_PKEY *key, const std::string &commonName, EVP_PKEY *issuerKey, X509 *issuer, bool ca);

Bytes certificateDer(X509 *cert);
std::string certificatePem(X509 *cert);
// PEM; encrypted with AES-256-CBC under the password when one is given.
std::string privateKeyPem(EVP_PKEY *key, const std::string &password = std::string());
Cert certificateFromDer(const Bytes &der);
Cert certificateFromPem(const std::string &pem);
Bytes sha256Fingerprint(X509 *cert);

Bytes random(size_t n);
Bytes digest(const EVP_MD *md, const Bytes &data);
Bytes hmac(const EVP_MD *md, const Bytes &key, const Bytes &data);

bool rsaDecrypt(EVP_PKEY *key, const Bytes &in, Bytes &out);
bool rsaEncrypt(EVP_PKEY *key, const Bytes &in, Bytes &out);
bool aesCbc(bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in, Bytes &out);
bool gcmEncrypt(const Bytes &key, const Bytes &iv, const Bytes &plain, Bytes &cipher, Bytes &tag);
bool gcmDecrypt(const Bytes &key, const Bytes &iv, const Bytes &cipher, const Bytes &tag, Bytes &plain);

Bytes publicPoint(EVP_PKEY *ecKey);    // uncompressed point
bool ecdhSecret(EVP_PKEY *own, const Bytes &peerPoint, Bytes &secret);
// The channel session key from an ECDH secret (counter-mode derivation, method 520).
Bytes deriveSessionKey(const Bytes &secret);

// Signatures over an already computed digest: RSA PKCS #1 v1.5 naming md, or ECDSA.
bool signDigest(EVP_PKEY *key, const EVP_MD *md, const Bytes &dgst, Bytes &sig);
bool verifyDigest(EVP_PKEY *key, const EVP_MD *md, const Bytes &dgst, const Bytes &sig);
// Whether the certificate chains to one of the trusted CA certificates.
bool verifyChain(X509 *cert, const std::vector<X509 *> &trusted);

} // namespace ctrlsim::crypto
