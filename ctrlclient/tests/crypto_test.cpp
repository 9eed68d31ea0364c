// Cryptography of the client library. Expected values come from the openssl command-line tool
// and from Python's cryptography module, never from the library under test.
#include "crypto.h"

#include "cryptoloader.h"
#include "protocol/quibprotocol.h"
#include "support/nvsrvtest.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace nvsrv;
using namespace nvsrv::crypto;
using nvsrvtest::Bytes;
using nvsrvtest::fromHex;
using nvsrvtest::runOk;
using nvsrvtest::toBytes;
using nvsrvtest::toHex;

namespace {

// The DER prefix of a P-384 public key before its 97-byte uncompressed point.
const char kP384SpkiPrefix[] = "3076301006072a8648ce3d020106052b81040022036200";
// Used as the subject of default.pem, which makes it the issuer name of that certificate and of
// the leaf it signs. IsDefaultCertificate has to recognize this name, so a change on one side
// needs the same change on the other.
const char kDefaultIssuerSubject[] =
    "/CN=Tesk Default Issuer/O=Tesk Systems/OU=Management Controller/L=Springfield/ST=Indiana/C=US";

// Callback for nftw. remove() deletes files as well as empty directories, and a result other than
// 0 ends the walk.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

Bytes fileBytes(const std::string &path)
{
    return toBytes(nvsrvtest::readFile(path));
}

// The hex output of a command that prints binary data.
std::string hexOf(const std::string &command)
{
    return toHex(toBytes(runOk(command)));
}

// An empty key is passed as a null pointer, which asks for a plain digest rather than an HMAC.
Bytes digestOf(uint32_t algorithm, const Bytes &data, const Bytes &key = {})
{
    // 64 bytes hold the largest digest, SHA-512. The buffer is cut to the real size below.
    Bytes out(64);
    EXPECT_EQ(ComputeMsgDigest(algorithm, data.data(), data.size(), out.data(), out.size(),
                               key.empty() ? nullptr : key.data(), key.size()),
              0);
    // Created only to ask for the digest size of this algorithm; no data goes through it.
    MsgDigest size(algorithm, key.empty() ? nullptr : key.data(), key.size());
    out.resize(size.GetSize());
    return out;
}

} // namespace

// Makes keys and certificates with the openssl tool once and shares them among the tests. Three
// authorities sign one leaf each: ca.pem is the one validation is told to trust, foreign.pem is a
// stranger to it, and default.pem carries the default issuer name. Tests add their own work files
// to the same directory.
class Crypto : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The library is initialized ahead of the tests, as they use its classes without doing so
        // themselves.
        ASSERT_EQ(Initialize(), 0);
        char pattern[] = "/tmp/nvsrvcryptoXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        s_dir = pattern;
        const std::string d = s_dir + "/";
        const std::string ossl = "openssl ";
        const std::string quiet = " 2>/dev/null";
        // Makes a self-signed certificate that is marked as an authority and may sign
        // certificates, so that chain validation can accept it as an issuer.
        auto caCert = [&](const std::string &name, const std::string &subject, const std::string &key) {
            runOk(ossl + "req -x509 -new -key " + d + key + " -out " + d + name + " -days 3 -sha256 -subj '" + subject
                  + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign" + quiet);
        };
        // Works in two steps: a request signed with the leaf's own key, then the certificate
        // signed by the given authority. The serial number file is created when the authority has
        // none yet.
        auto leafCert = [&](const std::string &name, const std::string &key, const std::string &ca,
                            const std::string &caKey) {
            runOk(ossl + "req -new -key " + d + key + " -subj /CN=leaf -out " + d + name + ".csr" + quiet);
            runOk(ossl + "x509 -req -in " + d + name + ".csr -CA " + d + ca + " -CAkey " + d + caKey
                  + " -CAcreateserial -days 3 -sha256 -out " + d + name + quiet);
        };
        // 1,024-bit keys where the size does not matter: they are quick to make.
        for (const char *key : {"ca.key", "foreign.key", "other.key", "default.key"})
            runOk(ossl + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + d + key + quiet);
        // This size does matter: the tests expect the key type ALG_RSA2048 and signatures of 256
        // bytes.
        runOk(ossl + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "leaf.key" + quiet);
        caCert("ca.pem", "/CN=Test CA/O=Test", "ca.key");
        caCert("foreign.pem", "/CN=Foreign CA/O=Test", "foreign.key");
        caCert("default.pem", kDefaultIssuerSubject, "default.key");
        leafCert("leaf.pem", "leaf.key", "ca.pem", "ca.key");
        // Both of these leaves use other.key, since only their issuer counts. The same key serves
        // as the one that doesn't belong to leaf.pem.
        leafCert("foreignleaf.pem", "other.key", "foreign.pem", "foreign.key");
        leafCert("defaultleaf.pem", "other.key", "default.pem", "default.key");
        runOk(ossl + "x509 -in " + d + "leaf.pem -outform DER -out " + d + "leaf.der");
        // The same private key in three wrappings, this one an encrypted PEM file, then an
        // encrypted PKCS #8 file in DER form, then a PFX file together with its certificate.
        runOk(ossl + "pkey -in " + d + "leaf.key -aes256 -passout pass:keypw -out " + d + "leaf.enc.key");
        runOk(ossl + "pkcs8 -topk8 -in " + d + "leaf.key -outform DER -v2 aes-256-cbc -passout pass:keypw -out " + d
              + "leaf.p8");
        runOk(ossl + "pkcs12 -export -in " + d + "leaf.pem -inkey " + d + "leaf.key -passout pass:pfxpw -out " + d
              + "leaf.pfx");
        // Signed with SHA-384 on purpose, so that the signature algorithm read from it differs
        // from the SHA-256 of the RSA leaf.
        runOk(ossl + "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:secp384r1 -nodes -keyout " + d
              + "ec.key -out " + d + "ec.pem -subj /CN=ec -days 3 -sha384" + quiet);
        // A valid certificate on a curve the library doesn't take, needed for the refusal test.
        runOk(ossl + "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d
              + "p256.key -out " + d + "p256.pem -subj /CN=p256 -days 3" + quiet);
    }

    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS keeps the walk from following symbolic links out of the directory.
    static void TearDownTestSuite() { ::nftw(s_dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

    static std::string path(const std::string &name) { return s_dir + "/" + name; }
    static Bytes file(const std::string &name) { return fileBytes(path(name)); }

    // A failed ASSERT leaves only this helper and not the calling test, so the test goes on with a
    // context that has no certificate.
    static void importCertificate(PublicKeyContext &context, const std::string &name)
    {
        const Bytes pem = file(name);
        ASSERT_EQ(context.ImportCertificate(pem.data(), pem.size()), 0) << name;
    }

    // The context must already hold the matching certificate, because ImportPrivateKey refuses a
    // key without one.
    static void importKey(PublicKeyContext &context, const std::string &name, const char *password = nullptr)
    {
        const Bytes key = file(name);
        ASSERT_EQ(context.ImportPrivateKey(key.data(), key.size(), password), 0) << name;
    }

    static std::string s_dir;
};

std::string Crypto::s_dir;

TEST_F(Crypto, ShaDigestsMatchTheCommandLineTool)
{
    Bytes data;
    // The cast keeps the low 8 bits: the bytes start 7, 38, 69, reach 255 at i = 8 and go on with
    // 30.
    for (int i = 0; i < 1000; ++i)
        data.push_back(static_cast<uint8_t>(i * 31 + 7));
    nvsrvtest::writeFile(path("data.bin"), data);
    struct Case
    {
        uint32_t algorithm;
        const char *name;
    } cases[] = {{ALG_SHA1, "sha1"}, {ALG_SHA256, "sha256"}, {ALG_SHA384, "sha384"}, {ALG_SHA512, "sha512"}};
    for (const Case &c : cases) {
        // The tool hashes the same bytes from the file, so the expected value doesn't depend on
        // the library.
        const std::string expected = hexOf(std::string("openssl dgst -binary -") + c.name + " " + path("data.bin"));
        EXPECT_EQ(toHex(digestOf(c.algorithm, data)), expected) << c.name;

        // The same digest fed in chunks.
        MsgDigest digest(c.algorithm);
        // The pieces are 1, 500 and 499 bytes long. None is a multiple of the 64-byte or 128-byte
        // blocks these algorithms work on, so partial blocks must be carried from one call to the
        // next.
        digest.Update(data.data(), 1);
        digest.Update(data.data() + 1, 500);
        digest.Update(data.data() + 501, data.size() - 501);
        Bytes out(digest.GetSize());
        ASSERT_EQ(digest.Finish(out.data(), out.size()), 0);
        EXPECT_EQ(toHex(out), expected) << c.name;
    }
}

TEST_F(Crypto, KeyedDigestsMatchTheCommandLineTool)
{
    const Bytes data = toBytes("The quick brown fox jumps over the lazy dog");
    nvsrvtest::writeFile(path("fox.txt"), data);
    // 34 bytes, shorter than the hash block of each algorithm here, so HMAC uses the key itself
    // and not a digest of it.
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021");
    struct Case
    {
        uint32_t algorithm;
        const char *name;
    } cases[] = {{ALG_HMAC_SHA256, "sha256"}, {ALG_HMAC_SHA384, "sha384"}, {ALG_HMAC_SHA512, "sha512"},
                 {ALG_SHA512, "sha512"}};
    // The last row names the plain ALG_SHA512, and it must give the same as the HMAC identifier: a
    // key that is present is enough to make the digest keyed.
    for (const Case &c : cases) {
        const std::string expected = hexOf(std::string("openssl dgst -binary -") + c.name + " -mac HMAC -macopt hexkey:"
                                           + toHex(key) + " " + path("fox.txt"));
        EXPECT_EQ(toHex(digestOf(c.algorithm, data, key)), expected) << c.name;
    }
}

TEST_F(Crypto, DigestEdgeCases)
{
    const uint8_t data[] = {'a', 'b', 'c'};
    const uint8_t key[] = {1, 2, 3};
    uint8_t plain[32], keyedWithoutLength[32], small[31];
    ASSERT_EQ(ComputeMsgDigest(ALG_SHA256, data, 3, plain, sizeof(plain)), 0);
    // The key pointer is set but its length is 0. This counts as no key, and the result is the
    // plain SHA-256 although the algorithm is an HMAC one. A true HMAC with an empty key would
    // give another value.
    ASSERT_EQ(ComputeMsgDigest(ALG_HMAC_SHA256, data, 3, keyedWithoutLength, 32, key, 0), 0);
    EXPECT_EQ(toHex(plain, 32), toHex(keyedWithoutLength, 32));
    // The published SHA-256 test value for "abc".
    EXPECT_EQ(toHex(plain, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // One byte less than the 32 that SHA-256 needs. The call has to fail rather than shorten the
    // digest.
    EXPECT_EQ(ComputeMsgDigest(ALG_SHA256, data, 3, small, sizeof(small)), NVSRV_RC_BufferTooSmall);
    // MD5 has an identifier, yet asking for it is an error.
    EXPECT_EQ(ComputeMsgDigest(ALG_MD5, data, 3, plain, sizeof(plain)), NVSRV_RC_GeneralFailure);
    // A constructor can't return an error, so an unknown algorithm shows as size 0 and in the
    // result of Finish.
    MsgDigest invalid(0x12345678);
    EXPECT_EQ(invalid.GetSize(), 0u);
    EXPECT_EQ(invalid.Finish(plain, sizeof(plain)), NVSRV_RC_GeneralFailure);
}

TEST_F(Crypto, RandomBytes)
{
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(GenerateRandom(a, sizeof(a)), 0);
    ASSERT_EQ(GenerateRandom(b, sizeof(b)), 0);
    // Two equal results or one of 32 zero bytes would mean that the buffers weren't filled, as
    // both start out zeroed.
    EXPECT_NE(toHex(a, 32), toHex(b, 32));
    EXPECT_NE(toHex(a, 32), std::string(64, '0'));
    // A null buffer is accepted as long as no bytes are asked for.
    EXPECT_EQ(GenerateRandom(nullptr, 0), 0);
}

TEST_F(Crypto, KeyDerivationMethods)
{
    Bytes secret;
    // 48 bytes, 0xA0 to 0xCF, the same length as a P-384 shared secret.
    for (int i = 0; i < 48; ++i)
        secret.push_back(static_cast<uint8_t>(0xA0 + i));

    // Method 520: HMAC-SHA-512 keyed with SHA-384 of the secret padded to 64 bytes, over the block.
    nvsrvtest::writeFile(path("secret.bin"), secret);
    // The SHA-384 digest has 48 bytes, and 32 zero digits add 16 more to make 64. HMAC-SHA-512
    // fills shorter keys with zeros up to 128 bytes anyway, so the padding doesn't change the
    // result.
    const std::string k = hexOf("openssl dgst -binary -sha384 " + path("secret.bin")) + std::string(32, '0');
    Bytes block = {1, 0, 0, 0};
    block.insert(block.end(), std::begin(protocol::KdfLabel), std::end(protocol::KdfLabel));
    block.push_back(0);
    block.insert(block.end(), std::begin(protocol::KdfContext), std::end(protocol::KdfContext));
    block.insert(block.end(), {0x00, 0x02, 0x00, 0x00});
    // Four bytes in front, one zero between label and context and four at the end make 9, so the
    // two constants must have 22 bytes together. A changed label or context of another length is
    // noticed here before the digests are compared.
    ASSERT_EQ(block.size(), 31u);
    nvsrvtest::writeFile(path("block.bin"), block);
    // The HMAC has 64 bytes and the derived key takes the first 32, which are 64 hex digits.
    const std::string expected =
        hexOf("openssl dgst -binary -sha512 -mac HMAC -macopt hexkey:" + k + " " + path("block.bin")).substr(0, 64);

    uint8_t out[48];
    ASSERT_EQ(DeriveKey(KDF_COUNTER_MODE, secret.data(), secret.size(), out, 32), 0);
    EXPECT_EQ(toHex(out, 32), expected);

    SymmetricKey key(ALG_AES256_GCM);
    // The same derivation written straight into a key object must give the same bytes as the call
    // with a buffer.
    ASSERT_EQ(DeriveSymmetricKey(KDF_COUNTER_MODE, secret.data(), secret.size(), key), 0);
    EXPECT_EQ(toHex(key.KeyDataPointer(), 32), expected);

    // This method serves a 32-byte output but refuses one of 16, rather than cutting the result
    // down.
    EXPECT_EQ(DeriveKey(KDF_COUNTER_MODE, secret.data(), secret.size(), out, 16), NVSRV_RC_InvalidSize);
    // KDF_COPY does no hashing: the output is the start of the secret, here 32 of its 48 bytes.
    ASSERT_EQ(DeriveKey(KDF_COPY, secret.data(), 48, out, 32), 0);
    EXPECT_EQ(toHex(out, 32), toHex(secret.data(), 32));
    // Filled with a pattern first, so the zeros found afterwards must have been written by the
    // failing call. A caller that overlooks the error then doesn't go on with old key material.
    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(DeriveKey(999, secret.data(), 48, out, 48), NVSRV_RC_InvalidAlgorithm);
    EXPECT_EQ(toHex(out, 48), std::string(96, '0'));
}

TEST_F(Crypto, EcdhP384AgreesWithTheCommandLineTool)
{
    // The tool plays the other side. It holds the peer's private key, so it can compute the shared
    // secret independently.
    runOk("openssl ecparam -name secp384r1 -genkey -noout -out " + path("peer.pem"));
    const Bytes peerSpki = toBytes(runOk("openssl ec -in " + path("peer.pem") + " -pubout -outform DER 2>/dev/null"));
    // 23 bytes of DER prefix and the 97-byte point, which is a format byte and two coordinates of
    // 48 bytes. This is why the last 97 bytes can be taken as the raw point.
    ASSERT_EQ(peerSpki.size(), 120u);
    const Bytes peerPoint(peerSpki.end() - 97, peerSpki.end());

    ECDH ecdh;
    // From here on the calls are tried out of order as well. The order that works is SetAlgorithm,
    // GenerateKeyPair, SetPeerPublicKey, ComputeSharedSecret, DeriveKey, and a step taken too
    // early gives InvalidOperation.
    EXPECT_EQ(ecdh.GenerateKeyPair(), NVSRV_RC_InvalidOperation);
    // The signature algorithm on the same curve is not accepted for key agreement.
    EXPECT_EQ(ecdh.SetAlgorithm(ALG_EC_P384), NVSRV_RC_GeneralFailure);
    ASSERT_EQ(ecdh.SetAlgorithm(ALG_ECDH_P384), 0);
    uint8_t point[129];
    size_t size = sizeof(point);
    EXPECT_EQ(ecdh.GetPublicKey(point, &size), NVSRV_RC_InvalidOperation);
    EXPECT_EQ(ecdh.ComputeSharedSecret(), NVSRV_RC_InvalidOperation);
    ASSERT_EQ(ecdh.GenerateKeyPair(), 0);
    // A second key pair is refused. Replacing the first would leave a public key that was already
    // handed out without its private half.
    EXPECT_EQ(ecdh.GenerateKeyPair(), NVSRV_RC_InvalidOperation);
    EXPECT_EQ(ecdh.GetMaxPublicKeySize(), 129u);

    // The size is room on entry and length on return. After BufferTooSmall it still holds the 64
    // passed in and doesn't report the size needed, so callers should take that from
    // GetMaxPublicKeySize.
    size = 64;
    EXPECT_EQ(ecdh.GetPublicKey(point, &size), NVSRV_RC_BufferTooSmall);
    EXPECT_EQ(size, 64u);
    size = sizeof(point);
    ASSERT_EQ(ecdh.GetPublicKey(point, &size), 0);
    ASSERT_EQ(size, 97u);
    // 0x04 marks an uncompressed point, with both coordinates following.
    EXPECT_EQ(point[0], 0x04);

    SymmetricKey key(ALG_AES256_GCM);
    EXPECT_EQ(ecdh.DeriveKey(KDF_COPY, key), NVSRV_RC_InvalidOperation);
    // Right length and right first byte, but the coordinates don't describe a point on the curve.
    const uint8_t notAPoint[97] = {0x04, 1, 2, 3};
    EXPECT_EQ(ecdh.SetPeerPublicKey(notAPoint, sizeof(notAPoint)), NVSRV_RC_GeneralFailure);
    // The refused key must not count as set. The good one is still accepted on the next line,
    // whereas another after it is not.
    EXPECT_EQ(ecdh.ComputeSharedSecret(), NVSRV_RC_InvalidOperation);
    ASSERT_EQ(ecdh.SetPeerPublicKey(peerPoint.data(), peerPoint.size()), 0);
    EXPECT_EQ(ecdh.SetPeerPublicKey(peerPoint.data(), peerPoint.size()), NVSRV_RC_InvalidOperation);
    ASSERT_EQ(ecdh.ComputeSharedSecret(), 0);

    // The tool doesn't take a bare point, so the fixed prefix turns it into a public key file in
    // DER form.
    nvsrvtest::writeFile(path("ours.der"), fromHex(kP384SpkiPrefix + toHex(point, size)));
    // The peer's private key with our public point must give the secret the library computes from
    // our private key and the peer's point.
    const std::string secret = hexOf("openssl pkeyutl -derive -inkey " + path("peer.pem") + " -peerkey "
                                     + path("ours.der") + " -peerform DER");
    ASSERT_EQ(secret.size(), 96u);

    // Copying makes the secret visible for comparison: 32 of its 48 bytes, 64 of the 96 hex
    // digits.
    ASSERT_EQ(ecdh.DeriveKey(KDF_COPY, key), 0);
    EXPECT_EQ(toHex(key.KeyDataPointer(), 32), secret.substr(0, 64));

    uint8_t expected[32];
    const Bytes secretBytes = fromHex(secret);
    // DeriveKey is checked against the tool in KeyDerivationMethods, so it can supply the expected
    // value here. The shared secret also has to survive the first derivation, since a second one
    // is made from it.
    ASSERT_EQ(DeriveKey(KDF_COUNTER_MODE, secretBytes.data(), secretBytes.size(), expected, 32), 0);
    ASSERT_EQ(ecdh.DeriveKey(KDF_COUNTER_MODE, key), 0);
    EXPECT_EQ(toHex(key.KeyDataPointer(), 32), toHex(expected, 32));
}

TEST_F(Crypto, AesCbcMatchesTheCommandLineTool)
{
    const Bytes keyBytes = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = toBytes("thirty-seven bytes of text to encrypt");
    nvsrvtest::writeFile(path("plain.txt"), plain);
    const std::string expected = hexOf("openssl enc -aes-256-cbc -K " + toHex(keyBytes) + " -iv " + toHex(iv)
                                       + " -in " + path("plain.txt"));
    // The 37 bytes are padded to the next multiple of 16, which is 48 bytes or 96 hex digits.
    ASSERT_EQ(expected.size(), 96u);

    SymmetricKey key(ALG_AES256_CBC);
    ASSERT_EQ(key.GetKeySize(), 32u);
    ASSERT_EQ(key.SetKeyData(keyBytes.data(), keyBytes.size()), 0);
    SymmetricCipher cipher(&key);
    uint8_t out[64], back[64], tag[16];
    // The length is the room in the buffer on entry and the number of bytes written on return, so
    // it is set again before later calls.
    size_t length = sizeof(out);
    ASSERT_EQ(cipher.Encrypt(plain.data(), plain.size(), out, &length, iv.data(), iv.size()), 0);
    EXPECT_EQ(toHex(out, length), expected);

    size_t backLength = sizeof(back);
    ASSERT_EQ(cipher.Decrypt(out, length, back, &backLength, iv.data(), iv.size()), 0);
    // The length after decryption is 37 again, so the padding has been taken off.
    EXPECT_EQ(Bytes(back, back + backLength), plain);

    // Room for the plain text alone is too little, because 37 bytes encrypt to 48.
    size_t tooSmall = plain.size();
    EXPECT_EQ(cipher.Encrypt(plain.data(), plain.size(), out, &tooSmall, iv.data(), iv.size()),
              NVSRV_RC_BufferTooSmall);
    length = sizeof(out);
    // CBC needs an IV of a full 16-byte block; the 12 bytes usual for GCM are refused.
    EXPECT_EQ(cipher.Encrypt(plain.data(), plain.size(), out, &length, iv.data(), 12), NVSRV_RC_InvalidParameter);
    length = sizeof(out);
    // CBC produces no tag, so the authenticated call is refused for a CBC key.
    EXPECT_EQ(cipher.EncryptAuthenticated(plain.data(), plain.size(), out, &length, iv.data(), 12, tag, 16),
              NVSRV_RC_NotSupported);
    SymmetricCipher keyless;
    EXPECT_EQ(keyless.Encrypt(plain.data(), plain.size(), out, &length, iv.data(), iv.size()),
              NVSRV_RC_InvalidOperation);
}

TEST_F(Crypto, AesGcmMatchesPythonCryptography)
{
    const Bytes keyBytes = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes nonce = fromHex("cafebabefacedbaddecaf888");
    const Bytes plain = toBytes("a packet of forty-eight bytes for the GCM check.");
    const std::string expected =
        runOk("/usr/bin/python3 -c \"from cryptography.hazmat.primitives.ciphers.aead import AESGCM; "
              "print(AESGCM(bytes.fromhex('" + toHex(keyBytes) + "')).encrypt(bytes.fromhex('" + toHex(nonce)
              + "'), bytes.fromhex('" + toHex(plain) + "'), None).hex())\"");
    // 48 bytes of ciphertext and 16 of tag in hex, plus the newline that print adds: 64 * 2 + 1 =
    // 129.
    ASSERT_EQ(expected.size(), (plain.size() + 16) * 2 + 1);

    SymmetricKey key(ALG_AES256_GCM);
    ASSERT_EQ(key.SetKeyData(keyBytes.data(), keyBytes.size()), 0);
    SymmetricCipher cipher(&key);
    uint8_t out[64], back[64], tag[16];
    size_t length = sizeof(out);
    ASSERT_EQ(cipher.EncryptAuthenticated(plain.data(), plain.size(), out, &length, nonce.data(), nonce.size(), tag,
                                          sizeof(tag)),
              0);
    // Python returns the tag appended to the ciphertext, while the library hands it out
    // separately. Joined in that order the two must agree.
    EXPECT_EQ(toHex(out, length) + toHex(tag, 16) + "\n", expected);

    size_t backLength = sizeof(back);
    ASSERT_EQ(cipher.DecryptAuthenticated(out, length, back, &backLength, nonce.data(), nonce.size(), tag, 16), 0);
    EXPECT_EQ(Bytes(back, back + backLength), plain);

    // A single flipped bit in the tag has to be enough for a refusal.
    tag[5] ^= 0x01;
    backLength = sizeof(back);
    EXPECT_EQ(cipher.DecryptAuthenticated(out, length, back, &backLength, nonce.data(), nonce.size(), tag, 16),
              NVSRV_RC_IncorrectGcmTag);
    // The buffer still held the plain text of the successful call above, so the zeros show that a
    // failed check clears the output. Data that didn't pass the check must not reach the caller.
    EXPECT_EQ(toHex(back, plain.size()), std::string(plain.size() * 2, '0'));

    length = sizeof(out);
    // A GCM key can't be used through the calls without a tag, in either direction.
    EXPECT_EQ(cipher.Encrypt(plain.data(), plain.size(), out, &length, nonce.data(), 16), NVSRV_RC_NotSupported);
    EXPECT_EQ(cipher.Decrypt(out, 16, back, &backLength, nonce.data(), 16), NVSRV_RC_NotSupported);

    // In place, as the channel protects its packets.
    Bytes packet = plain;
    // GCM adds no padding, so the ciphertext is as long as the plain text and fits in the same
    // buffer. The tag has a place of its own.
    length = packet.size();
    ASSERT_EQ(cipher.EncryptAuthenticated(packet.data(), packet.size(), packet.data(), &length, nonce.data(),
                                          nonce.size(), tag, 16),
              0);
    EXPECT_EQ(toHex(packet) + toHex(tag, 16) + "\n", expected);
}

TEST_F(Crypto, SymmetricKeySizesAndData)
{
    SymmetricKey key(ALG_AES256_GCM);
    EXPECT_EQ(key.GetAlgorithm(), ALG_AES256_GCM);
    EXPECT_EQ(key.GetKeySize(), 32u);
    // Setting the algorithm alone gives a key of zero bytes, which must be filled by Generate,
    // SetKeyData or a derivation before use.
    EXPECT_EQ(toHex(key.KeyDataPointer(), 32), std::string(64, '0'));
    ASSERT_EQ(key.Generate(), 0);
    EXPECT_NE(toHex(key.KeyDataPointer(), 32), std::string(64, '0'));
    uint8_t out[32];
    EXPECT_EQ(key.GetKeyData(out, 31), NVSRV_RC_BufferTooSmall);
    ASSERT_EQ(key.GetKeyData(out, 32), 0);
    EXPECT_EQ(toHex(out, 32), toHex(key.KeyDataPointer(), 32));
    // AES-256 takes exactly 32 bytes; a shorter key is refused and not padded.
    EXPECT_EQ(key.SetKeyData(out, 16), NVSRV_RC_InvalidSize);
    // After an identifier that is refused, the key keeps the algorithm it had.
    EXPECT_EQ(key.SetAlgorithm(0x2000203), NVSRV_RC_InvalidAlgorithm);
    EXPECT_EQ(key.GetAlgorithm(), ALG_AES256_GCM);
    // Without an algorithm the size is 0, so there is nothing that Generate could fill.
    SymmetricKey none;
    EXPECT_EQ(none.GetKeySize(), 0u);
    EXPECT_EQ(none.Generate(), NVSRV_RC_InvalidOperation);
}

TEST_F(Crypto, RsaEncryptionAndSignatureWithPkcs1)
{
    PublicKeyContext context;
    importCertificate(context, "leaf.pem");
    // A modulus of 2048 bits makes both ciphertexts and signatures 256 bytes long.
    EXPECT_EQ(context.GetKeyType(), ALG_RSA2048);
    EXPECT_EQ(context.GetSignatureSize(), 256u);
    uint8_t out[512];
    size_t length = sizeof(out);
    const Bytes secret = fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    // So far the context holds a certificate only, enough to encrypt but not to decrypt.
    EXPECT_EQ(context.Decrypt(secret.data(), secret.size(), out, &length), NVSRV_RC_InvalidOperation);
    ASSERT_EQ(context.Encrypt(secret.data(), secret.size(), out, &length), 0);
    ASSERT_EQ(length, 256u);
    nvsrvtest::writeFile(path("rsa.ct"), Bytes(out, out + length));
    // The padding of PKCS #1 encryption is random, so the ciphertext can't be compared with one of
    // the tool. The tool decrypts it instead, and the opposite direction follows below.
    EXPECT_EQ(hexOf("openssl pkeyutl -decrypt -inkey " + path("leaf.key") + " -in " + path("rsa.ct")), toHex(secret));

    importKey(context, "leaf.key");
    nvsrvtest::writeFile(path("rsa.pt"), secret);
    const Bytes cliCipher = toBytes(runOk("openssl pkeyutl -encrypt -certin -inkey " + path("leaf.pem") + " -in "
                                          + path("rsa.pt")));
    length = sizeof(out);
    ASSERT_EQ(context.Decrypt(cliCipher.data(), cliCipher.size(), out, &length), 0);
    EXPECT_EQ(Bytes(out, out + length), secret);

    // PKCS #1 v1.5 signatures are deterministic: the tool's signature of the same digest.
    const Bytes digest = digestOf(ALG_SHA384, toBytes("key agreement hash"));
    nvsrvtest::writeFile(path("digest.bin"), digest);
    const std::string expected = hexOf("openssl pkeyutl -sign -inkey " + path("leaf.key")
                                       + " -pkeyopt digest:sha384 -in " + path("digest.bin"));
    uint8_t signature[512];
    size_t signatureLength = sizeof(signature);
    ASSERT_EQ(context.SignMsgDigest(ALG_SHA384, digest.data(), digest.size(), signature, &signatureLength), 0);
    EXPECT_EQ(toHex(signature, signatureLength), expected);
    EXPECT_EQ(context.VerifyMsgDigest(ALG_SHA384, digest.data(), digest.size(), signature, signatureLength), 0);
    // One changed bit must make the verification fail with its own code, distinct from a general
    // error.
    signature[10] ^= 0x80;
    EXPECT_EQ(context.VerifyMsgDigest(ALG_SHA384, digest.data(), digest.size(), signature, signatureLength),
              NVSRV_RC_IncorrectSignature);

    // Starting from 99 shows that both values are written by the call.
    uint32_t kind = 99, digestId = 99;
    ASSERT_EQ(context.GetSignatureAlgorithm(&kind, &digestId), 0);
    EXPECT_EQ(kind, KEY_KIND_RSA);
    // This is the digest with which the authority signed the certificate, SHA-256, and has nothing
    // to do with the SHA-384 signature made above.
    EXPECT_EQ(digestId, ALG_SHA256);
}

TEST_F(Crypto, EcdsaP384SignatureVerifiedByTheCommandLineTool)
{
    PublicKeyContext context;
    importCertificate(context, "ec.pem");
    EXPECT_EQ(context.GetKeyType(), ALG_EC_P384);
    uint32_t kind = 0, digestId = 0;
    ASSERT_EQ(context.GetSignatureAlgorithm(&kind, &digestId), 0);
    EXPECT_EQ(kind, KEY_KIND_EC);
    EXPECT_EQ(digestId, ALG_SHA384);
    uint8_t out[512];
    size_t length = sizeof(out);
    // Elliptic curve keys here can sign but not encrypt.
    EXPECT_EQ(context.Encrypt("x", 1, out, &length), NVSRV_RC_NotSupported);

    importKey(context, "ec.key");
    const Bytes digest = digestOf(ALG_SHA384, toBytes("hash"));
    // The buffer size goes in and the real length comes out. ECDSA signatures vary in length and
    // contain a random part, so they are verified by the tool rather than compared.
    size_t signatureLength = sizeof(out);
    ASSERT_EQ(context.SignMsgDigest(ALG_SHA384, digest.data(), digest.size(), out, &signatureLength), 0);
    nvsrvtest::writeFile(path("ec.sig"), Bytes(out, out + signatureLength));
    nvsrvtest::writeFile(path("ec.digest"), digest);
    EXPECT_NE(runOk("openssl pkeyutl -verify -certin -inkey " + path("ec.pem") + " -sigfile " + path("ec.sig")
                    + " -in " + path("ec.digest"))
                  .find("Signature Verified Successfully"),
              std::string::npos);
    EXPECT_EQ(context.VerifyMsgDigest(ALG_SHA384, digest.data(), digest.size(), out, signatureLength), 0);
}

TEST_F(Crypto, CertificateImportFormatsAndOrder)
{
    const Bytes der = file("leaf.der");
    PublicKeyContext fromDer;
    // With FORMAT_UNKNOWN the library has to find out by itself that the data is DER.
    ASSERT_EQ(fromDer.ImportCertificate(der.data(), der.size(), FORMAT_UNKNOWN), 0);
    EXPECT_TRUE(fromDer.HasCertificate());
    EXPECT_TRUE(fromDer.HasPublicKey());
    EXPECT_FALSE(fromDer.HasPrivateKey());
    // A context takes one certificate in its lifetime; a second import is refused even when the
    // data is the same.
    EXPECT_EQ(fromDer.ImportCertificate(der.data(), der.size()), NVSRV_RC_InvalidOperation);

    uint8_t exported[4096];
    size_t size = sizeof(exported);
    // Export doesn't convert to PEM. The refusal must leave the size untouched, because the next
    // call uses it as it is.
    EXPECT_EQ(fromDer.ExportCertificate(exported, &size, FORMAT_PEM), NVSRV_RC_InvalidDataFormat);
    ASSERT_EQ(fromDer.ExportCertificate(exported, &size, FORMAT_DER), 0);
    // DER comes back byte for byte as it was imported.
    EXPECT_EQ(Bytes(exported, exported + size), der);
    // Less than the certificate needs. The code is InvalidSize here and not the BufferTooSmall of
    // the other calls.
    size = 100;
    EXPECT_EQ(fromDer.ExportCertificate(exported, &size), NVSRV_RC_InvalidSize);

    PublicKeyContext shortPem;
    // Eight characters are just the start of a PEM header, so telling the format must not rely on
    // more data than there is.
    EXPECT_EQ(shortPem.ImportCertificate("-----BEG", 8), NVSRV_RC_InvalidDataFormat);
    PublicKeyContext garbage;
    // The length is given explicitly because the data ends in a zero byte. It is not a
    // certificate, and the DER parser has to say so.
    EXPECT_EQ(garbage.ImportCertificate("\x30\x03\x02\x01\x00", 5), NVSRV_RC_InvalidDataFormat);
    PublicKeyContext pemAsDer;
    const Bytes pem = file("leaf.pem");
    // A format that is named is binding: PEM data isn't recognized when the caller says DER.
    EXPECT_EQ(pemAsDer.ImportCertificate(pem.data(), pem.size(), FORMAT_DER), NVSRV_RC_InvalidDataFormat);
    PublicKeyContext p256;
    importCertificate(p256, "ec.pem");
    PublicKeyContext unknownCurve;
    const Bytes p256Pem = file("p256.pem");
    // The certificate itself is valid, but its P-256 key isn't one the library takes, unlike the
    // P-384 key imported just before. The code therefore names the algorithm and not the format.
    EXPECT_EQ(unknownCurve.ImportCertificate(p256Pem.data(), p256Pem.size()), NVSRV_RC_InvalidAlgorithm);

    PublicKeyContext empty;
    // Both start at 1, so the zero below shows that a failing call still writes its output.
    uint32_t kind = 1, digestId = 1;
    EXPECT_EQ(empty.GetSignatureAlgorithm(&kind, &digestId), NVSRV_RC_GeneralFailure);
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(empty.GetSignatureSize(), 0u);
    const Bytes key = file("leaf.key");
    // The certificate has to come first, since the private key is checked against it.
    EXPECT_EQ(empty.ImportPrivateKey(key.data(), key.size(), nullptr), NVSRV_RC_InvalidOperation);
    EXPECT_EQ(empty.ExportCertificate(exported, &size), NVSRV_RC_GeneralFailure);
}

TEST_F(Crypto, PrivateKeyImport)
{
    // The rows cover a clear key, an encrypted PEM key and an encrypted DER key. A wrong password,
    // an absent one and a key of another certificate all give InvalidDataFormat, so a caller can't
    // tell them apart by the code.
    struct Case
    {
        const char *key;
        const char *password;
        int result;
    } cases[] = {
        {"leaf.key", nullptr, 0},
        {"leaf.enc.key", "keypw", 0},
        {"leaf.enc.key", "wrong", NVSRV_RC_InvalidDataFormat},
        {"leaf.enc.key", nullptr, NVSRV_RC_InvalidDataFormat},
        {"leaf.p8", "keypw", 0},
        {"leaf.p8", "wrong", NVSRV_RC_InvalidDataFormat},
        {"other.key", nullptr, NVSRV_RC_InvalidDataFormat},   // not the certificate's key
    };
    for (const Case &c : cases) {
        // A new context for each row, because a context takes a private key just once.
        PublicKeyContext context;
        importCertificate(context, "leaf.pem");
        const Bytes key = file(c.key);
        EXPECT_EQ(context.ImportPrivateKey(key.data(), key.size(), c.password), c.result)
            << c.key << " " << (c.password ? c.password : "(none)");
        // After a refusal the context must not claim a key, not even one that could be read but
        // didn't match.
        EXPECT_EQ(context.HasPrivateKey(), c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(context.ImportPrivateKey(key.data(), key.size(), c.password), NVSRV_RC_InvalidOperation);
        }
    }
}

TEST_F(Crypto, PfxImport)
{
    const Bytes pfx = file("leaf.pfx");
    PublicKeyContext context;
    // One call brings in certificate and key together, so later imports of either are refused
    // below.
    ASSERT_EQ(context.ImportPFX(pfx.data(), pfx.size(), "pfxpw"), 0);
    EXPECT_TRUE(context.HasCertificate());
    EXPECT_TRUE(context.HasPrivateKey());
    EXPECT_EQ(context.GetKeyType(), ALG_RSA2048);
    EXPECT_NE(context.GetCertificate(), nullptr);
    EXPECT_NE(context.GetPrivateKey(), nullptr);
    EXPECT_EQ(context.ImportPFX(pfx.data(), pfx.size(), "pfxpw"), NVSRV_RC_InvalidOperation);
    const Bytes key = file("leaf.key");
    EXPECT_EQ(context.ImportPrivateKey(key.data(), key.size(), nullptr), NVSRV_RC_InvalidOperation);

    PublicKeyContext wrongPassword;
    EXPECT_EQ(wrongPassword.ImportPFX(pfx.data(), pfx.size(), "nope"), NVSRV_RC_InvalidDataFormat);
    // A wrong password leaves the context as empty as before.
    EXPECT_FALSE(wrongPassword.HasCertificate());
    const Bytes pem = file("leaf.pem");
    PublicKeyContext pemData;
    EXPECT_EQ(pemData.ImportPFX(pem.data(), pem.size(), "pfxpw"), NVSRV_RC_InvalidDataFormat);
    PublicKeyContext pemFormat;
    // The data and password are good, and the import still fails because a PFX file can't be in
    // PEM format.
    EXPECT_EQ(pemFormat.ImportPFX(pfx.data(), pfx.size(), "pfxpw", FORMAT_PEM), NVSRV_RC_InvalidDataFormat);
}

TEST_F(Crypto, SelfSignedAndDefaultCertificates)
{
    PublicKeyContext selfSigned;
    importCertificate(selfSigned, "ca.pem");
    EXPECT_TRUE(selfSigned.IsSelfSigned());
    EXPECT_FALSE(selfSigned.IsDefaultCertificate());
    // A self-signed certificate gets its own code, so the caller can tell it from a broken chain.
    EXPECT_EQ(selfSigned.ValidateCertificate(), NVSRV_RC_SelfSignedCertificate);

    // The first is self-signed and the second merely issued under the default name. For both the
    // answer is DefaultCertificate, so that check takes precedence over the one for self-signed
    // certificates.
    for (const char *name : {"default.pem", "defaultleaf.pem"}) {
        PublicKeyContext defaultCertificate;
        importCertificate(defaultCertificate, name);
        EXPECT_TRUE(defaultCertificate.IsDefaultCertificate()) << name;
        EXPECT_EQ(defaultCertificate.ValidateCertificate(), NVSRV_RC_DefaultCertificate) << name;
    }

    PublicKeyContext leaf;
    importCertificate(leaf, "leaf.pem");
    EXPECT_FALSE(leaf.IsSelfSigned());
    EXPECT_FALSE(leaf.IsDefaultCertificate());
}

// OpenSSL reads its default trust from these two variables, which makes the outcome independent of
// the authorities installed on the machine. The directory is an empty temporary one, so ca.pem is
// the only authority trusted at the start of a test. As a suite of its own, this one gets a fresh
// set of keys and certificates from the inherited setup.
class CryptoValidation : public Crypto
{
protected:
    void SetUp() override
    {
        ::setenv("SSL_CERT_FILE", path("ca.pem").c_str(), 1);
        ::setenv("SSL_CERT_DIR", m_root.path().c_str(), 1);
    }
    // The environment belongs to the whole process, so the variables must not stay set for tests
    // that run later.
    void TearDown() override
    {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }
    // Made anew for every test, so an anchor file written by one test is gone in the next.
    nvsrvtest::TempRoot m_root;
};

TEST_F(CryptoValidation, AgainstTheCaNamedBySslCertFile)
{
    PublicKeyContext leaf;
    importCertificate(leaf, "leaf.pem");
    // leaf.pem is signed by ca.pem, which SSL_CERT_FILE names.
    EXPECT_EQ(leaf.ValidateCertificate(), 0);

    PublicKeyContext foreign;
    importCertificate(foreign, "foreignleaf.pem");
    // Properly signed as well, but by an authority that isn't trusted here, so the chain can't be
    // completed.
    EXPECT_EQ(foreign.ValidateCertificate(), NVSRV_RC_CertificateChain);
}

TEST_F(CryptoValidation, TheControllerAnchorFilesAreTrusted)
{
    // The authority refused in the test above is now placed in the controller's anchor file.
    // SSL_CERT_FILE still names only ca.pem, so a success can come only from this file.
    nvsrvtest::writeFile(m_root.host("/etc/bmc-ca.pem"), nvsrvtest::readFile(path("foreign.pem")));
    PublicKeyContext foreign;
    importCertificate(foreign, "foreignleaf.pem");
    EXPECT_EQ(foreign.ValidateCertificate(), 0);

    X509_STORE *store = CreateTrustStore();
    ASSERT_NE(store, nullptr);
    // The caller owns the store and frees it through the table of imported OpenSSL functions.
    g_Imports.fp_X509_STORE_free(store);
    PublicKeyContext leaf;
    importCertificate(leaf, "leaf.pem");
    // The anchor file adds to the default trust and doesn't replace it, so a leaf of ca.pem must
    // still pass.
    EXPECT_EQ(leaf.ValidateCertificate(), 0);
}
