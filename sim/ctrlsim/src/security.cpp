// The controller's side of the channel security: status, certificate, key agreement,
// logins, and the protection of packets on a negotiated connection.
#include "ctrlsim/controller.h"

#include "protocol/quibprotocol.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace ctrlsim {

namespace {

// Status words passed to replyStatus when a command is turned down; success passes 0.
constexpr uint32_t kStatusRefused = 0x80000001;
constexpr uint32_t kStatusBadRequest = 0x80000002;
constexpr uint32_t kStatusBadLogin = 0x80000003;
constexpr uint32_t kStatusNoSession = 0x80000005;
constexpr uint32_t kStatusUntrusted = 0x80000006;
constexpr uint32_t kStatusBadSignature = 0x80000007;
constexpr uint32_t kStatusAgreementFailed = 0x80000008;

// The nonce holds a 32-bit packet counter at offset 8. Only that word changes from packet to
// packet, so both ends must advance in step.
void advance(Bytes &nonce)
{
    put32(nonce, 8, get32(nonce, 8) + 1);
}

Bytes iv(const Bytes &nonce)
{
    // GcmIvLength must reach past offset 8, or advance would leave the iv unchanged between
    // packets.
    return slice(nonce, 0, nvsrv::protocol::GcmIvLength);
}

void statusAnswer(CExchange &ex)
{
    const CConfig &c = ex.controller.config();
    int code = c.generationCode;
    // A negative configured value means that it is derived from the generation: 1 gives 3, 2 gives
    // 4, 3 gives 5, and 4 or later gives 6.
    if (code < 0)
        code = c.generation <= 1 ? 3 : c.generation == 2 ? 4 : c.generation == 3 ? 5 : 6;
    int number = c.generationNumber;
    // Generations below 4 report 0 here, so generation 3 gives code 5 and number 0, while
    // generation 5 gives code 6 and number 5.
    if (number < 0)
        number = c.generation >= 4 ? c.generation : 0;
    ex.replyStatus(80, 0);
    ex.answer[16] = static_cast<uint8_t>(c.firmwareMinor);
    ex.answer[17] = static_cast<uint8_t>(c.firmwareMajor);
    put32(ex.answer, 18, c.buildValue);
    ex.answer[68] = static_cast<uint8_t>(code);
    ex.answer[71] = static_cast<uint8_t>(number);
    ex.answer[72] = static_cast<uint8_t>(c.securityState);
}

// Sends the certificate and a new ECDH point signed with the certificate's key. The private half
// stays in the connection for ecdheSessionKey, so a second call replaces it and makes the earlier
// point useless.
void certificateAnswer(CExchange &ex)
{
    if (ex.controller.generation() < 5)
        return ex.fail(kErrUnsupported);
    const CIdentity &id = ex.controller.identity();
    const Bytes der = crypto::certificateDer(id.certificate.get());
    ex.connection.ecdhKey = crypto::generateEcdhKey();
    const Bytes point = crypto::publicPoint(ex.connection.ecdhKey.get());
    Bytes signature;
    // The limits are the sizes of the fixed fields below: 14 + 3072 = 3086 for the certificate,
    // 3346 + 256 = 3602 for the signature, which is the length of the whole answer.
    if (der.size() > 3072
        || !crypto::signDigest(id.key.get(), EVP_sha512(), crypto::digest(EVP_sha512(), point), signature)
        || signature.size() > 256)
        return ex.replyStatus(12, kStatusRefused);
    ex.replyStatus(3602, 0);
    put16(ex.answer, 12, static_cast<uint16_t>(der.size()));
    putBytes(ex.answer, 14, der);
    put16(ex.answer, 3086, static_cast<uint16_t>(point.size()));
    putBytes(ex.answer, 3088, point);
    put16(ex.answer, 3344, static_cast<uint16_t>(signature.size()));
    putBytes(ex.answer, 3346, signature);
}

// Unwraps a session key in two steps: RSA decryption gives a 32-byte AES key, which then decrypts
// the session key itself. Any failure ends the chain and returns false.
bool rsaSessionKey(CExchange &ex, Bytes &key)
{
    const Bytes &r = ex.request;
    const size_t wrappedKeyLength = get16(r, 8), sessionKeyLength = get16(r, 284);
    Bytes wrappingKey;
    // The length limits keep the slices inside their fields: 10 + 256 = 266, where the CBC iv
    // starts, and 286 + 598 = 884, where the client nonce starts.
    return wrappedKeyLength <= 256 && sessionKeyLength <= 598
        && crypto::rsaDecrypt(ex.controller.identity().key.get(), slice(r, 10, wrappedKeyLength), wrappingKey)
        && wrappingKey.size() == 32
        && crypto::aesCbc(false, wrappingKey, slice(r, 266, 16), slice(r, 286, sessionKeyLength), key)
        && key.size() == 32;
}

// Works only after certificateAnswer has left an ECDH key in the connection; without one it
// returns false.
bool ecdheSessionKey(CExchange &ex, Bytes &key)
{
    const size_t pointLength = get16(ex.request, 8);
    Bytes secret;
    if (!ex.connection.ecdhKey || pointLength > 256
        || !crypto::ecdhSecret(ex.connection.ecdhKey.get(), slice(ex.request, 10, pointLength), secret))
        return false;
    key = crypto::deriveSessionKey(secret);
    return true;
}

// Agrees on a session key by ECDHE or RSA and resets the connection's nonces, token and hash. A
// failed attempt returns before these are touched, so an earlier agreement stays in force.
void keyAgreementAnswer(CExchange &ex)
{
    if (ex.controller.generation() < 5)
        return ex.fail(kErrUnsupported);
    if (ex.request.size() != 901)
        return ex.replyStatus(28, kStatusBadRequest);
    // The last of the 901 bytes chooses the method: 1 is ECDHE, anything else RSA. From security
    // state 6 on, RSA is refused.
    const bool ecdhe = ex.request[900] == 1;
    if (!ecdhe && ex.controller.config().securityState >= 6)
        return ex.replyStatus(28, kStatusRefused);
    Bytes key;
    const bool agreed = ecdhe ? ecdheSessionKey(ex, key) : rsaSessionKey(ex, key);
    // An ECDH key serves one attempt, even a failed one; the client must fetch the certificate
    // again for a new point. The early returns above leave the key in place.
    ex.connection.ecdhKey.reset();
    if (!agreed)
        return ex.replyStatus(28, kStatusAgreementFailed);
    CConnection &c = ex.connection;
    c.sessionKey = key;
    c.clientNonce = slice(ex.request, 884, 16);
    // Twelve random bytes and four zeros. The counter that advance raises thus starts at a random
    // value.
    c.ownNonce = crypto::random(12);
    c.ownNonce.resize(16, 0);
    c.token.assign(kTokenSize, 0);
    c.negotiated = true;
    ex.replyStatus(28, 0);
    putBytes(ex.answer, 12, c.ownNonce);
    // The hash covers request bytes 8 to 900 and answer bytes 8 to 27, so it must be taken after
    // the nonce is written into the answer. certificateLoginAnswer checks the client's signature
    // against it.
    Bytes hashed = slice(ex.request, 8, 893);
    const Bytes answerPart = slice(ex.answer, 8, 20);
    hashed.insert(hashed.end(), answerPart.begin(), answerPart.end());
    c.agreementHash = crypto::digest(EVP_sha384(), hashed);
}

// Gives the connection a new token and files the session under its hex form, the key by which
// logout and credentialCheckAnswer find it.
void openSession(CExchange &ex, const std::string &user, uint32_t privileges)
{
    ex.connection.token = ex.controller.issueToken();
    ex.controller.sessions()[toHex(ex.connection.token)] = CSession{user, privileges, ex.connection.node};
}

void passwordLogin(CExchange &ex)
{
    const std::string user = fieldText(ex.request, 12, 128), password = fieldText(ex.request, 140, 128);
    const auto &accounts = ex.controller.config().accounts;
    const auto account = std::find_if(accounts.begin(), accounts.end(), [&](const CAccount &a) {
        return a.name == user && a.password == password;
    });
    // An unknown name and a wrong password get the same status.
    if (account == accounts.end())
        return ex.replyStatus(56, kStatusBadLogin);
    openSession(ex, user, account->privileges);
    ex.replyStatus(56, 0);
    put32(ex.answer, 20, account->privileges);
    putBytes(ex.answer, 24, ex.connection.token);
}

void logout(CExchange &ex)
{
    // The erase count tells whether a session existed. The connection's token is cleared in either
    // case, so a second logout looks up the zero token.
    const size_t erased = ex.controller.sessions().erase(toHex(ex.connection.token));
    ex.connection.token.assign(kTokenSize, 0);
    ex.replyStatus(12, erased ? 0 : kStatusNoSession);
}

void loginAnswer(CExchange &ex)
{
    // 268 is the end of the password field, 140 + 128. A logout request must be that long too,
    // although it uses none of those fields.
    if (!ex.protectedRequest || ex.request.size() < 268)
        return ex.replyStatus(56, kStatusRefused);
    switch (get32(ex.request, 8)) {
    case 0:
        return passwordLogin(ex);
    case 1:
        return logout(ex);
    default:
        return ex.replyStatus(56, kStatusBadRequest);
    }
}

std::string subjectName(X509 *cert)
{
    // X509_NAME_oneline cuts a longer name to fit the buffer, terminator included.
    char buf[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

// Logs a client in by certificate: it must chain to a trusted client CA, and its key must have
// signed the hash of this connection's key agreement, which ties the login to this connection.
void certificateLoginAnswer(CExchange &ex)
{
    if (!ex.protectedRequest || ex.request.size() < 3600 || ex.connection.agreementHash.empty())
        return ex.replyStatus(44, kStatusRefused);
    const size_t certLength = get32(ex.request, 16), sigLength = get32(ex.request, 20);
    // The signature field runs from 24 to 536 and the certificate field from 536 to 3600, hence
    // the limits 512 and 3064 and the minimum request size.
    if (certLength > 3064 || sigLength > 512)
        return ex.replyStatus(44, kStatusBadRequest);
    crypto::Cert cert = crypto::certificateFromDer(slice(ex.request, 536, certLength));
    std::vector<X509 *> trusted;
    // These pointers are borrowed; the controller's list keeps ownership.
    for (const crypto::Cert &ca : ex.controller.trustedClientCas())
        trusted.push_back(ca.get());
    if (!cert || !crypto::verifyChain(cert.get(), trusted))
        return ex.replyStatus(44, kStatusUntrusted);
    // X509_get_pubkey returns a new reference, which the PKey releases.
    crypto::PKey key(X509_get_pubkey(cert.get()));
    if (!key
        || !crypto::verifyDigest(key.get(), EVP_sha384(), ex.connection.agreementHash,
                                 slice(ex.request, 24, sigLength)))
        return ex.replyStatus(44, kStatusBadSignature);
    // No account is involved: the session is named after the certificate subject and gets each
    // privilege bit but the top one.
    openSession(ex, subjectName(cert.get()), 0x7FFFFFFF);
    ex.replyStatus(44, 0);
    putBytes(ex.answer, 12, ex.connection.token);
}

void credentialCheckAnswer(CExchange &ex)
{
    const auto &sessions = ex.controller.sessions();
    const auto it = sessions.find(toHex(ex.connection.token));
    if (it == sessions.end())
        return ex.replyStatus(16, kStatusNoSession);
    ex.replyStatus(16, 0);
    put32(ex.answer, 12, it->second.privileges);
}

} // namespace

void registerSecurityHandlers(CDispatcher &d)
{
    d.add(0, cmd::Status, statusAnswer);
    d.add(0, cmd::GetCertificate, certificateAnswer);
    d.add(0, cmd::KeyAgreement, keyAgreementAnswer);
    d.add(0, cmd::Login, loginAnswer);
    d.add(0, cmd::CertificateLogin, certificateLoginAnswer);
    d.add(0, cmd::CredentialCheck, credentialCheckAnswer);
    d.add(0, cmd::Ping, [](CExchange &ex) { ex.reply(16); });
}

namespace {

// Key generation is slow: simulators of one process share their first keys of each kind.
crypto::PKey sharedKey(crypto::KeyKind kind, bool ca)
{
    static std::mutex mutex;
    static std::map<std::pair<crypto::KeyKind, bool>, crypto::PKey> keys;
    // The lock is held during generation too, so that a second thread waits for the key instead of
    // making another.
    std::lock_guard<std::mutex> lock(mutex);
    crypto::PKey &key = keys[{kind, ca}];
    // The entry is empty on first use, and stays empty if generateKey throws, so the next call
    // tries again.
    if (!key)
        key = crypto::generateKey(kind);
    // The map keeps its own reference; the returned PKey needs one more to release.
    EVP_PKEY_up_ref(key.get());
    return crypto::PKey(key.get());
}

} // namespace

// Without a CA signer, caKey and caCertificate stay null and makeCertificate signs the controller
// certificate with its own key. With one, the CA certificate must be made first.
CIdentity makeIdentity(CConfig::Key key, CConfig::Signer signer, bool freshKeys)
{
    const crypto::KeyKind kind = key == CConfig::Key::Rsa ? crypto::KeyKind::Rsa : crypto::KeyKind::Ec;
    CIdentity id;
    id.key = freshKeys ? crypto::generateKey(kind) : sharedKey(kind, false);
    if (signer == CConfig::Signer::Ca) {
        id.caKey = freshKeys ? crypto::generateKey(kind) : sharedKey(kind, true);
        id.caCertificate = crypto::makeCertificate(id.caKey.get(), "Tesk Simulator CA", nullptr, nullptr, true);
    }
    id.certificate = crypto::makeCertificate(id.key.get(), "Tesk Controller", id.caKey.get(),
                                             id.caCertificate.get(), false);
    return id;
}

bool unprotectRequest(CConnection &conn, const Bytes &wire, Bytes &plain, Bytes &token)
{
    const size_t n = wire.size();
    // GCM keeps the length, so this minimum also guarantees that the clear text holds a whole
    // token to cut from its end.
    if (n < kHeaderSize + kTokenSize + kTagSize)
        return false;
    const Bytes nonce = conn.clientNonce;
    // The counter moves before decryption, so a packet that fails its tag still uses up a nonce;
    // one that is too short does not.
    advance(conn.clientNonce);
    Bytes clear;
    if (!crypto::gcmDecrypt(conn.sessionKey, iv(nonce), slice(wire, kHeaderSize, n - kHeaderSize - kTagSize),
                            slice(wire, n - kTagSize, kTagSize), clear))
        return false;
    plain = slice(wire, 0, kHeaderSize);
    plain.insert(plain.end(), clear.begin(), clear.end() - kTokenSize);
    token.assign(clear.end() - kTokenSize, clear.end());
    // The size field now counts the header and the body, without token and tag.
    put16(plain, 0, static_cast<uint16_t>(plain.size()));
    return true;
}

// Encrypts the body behind a clear header and appends the tag. An answer shorter than a header
// goes back unchanged and uses no nonce.
Bytes protectAnswer(CConnection &conn, const Bytes &plain)
{
    if (plain.size() < kHeaderSize)
        return plain;
    Bytes cipher, tag;
    crypto::gcmEncrypt(conn.sessionKey, iv(conn.ownNonce), slice(plain, kHeaderSize, plain.size() - kHeaderSize),
                       cipher, tag);
    // Each encryption needs a fresh iv under the same key, so the nonce moves on before the next
    // answer.
    advance(conn.ownNonce);
    Bytes wire = slice(plain, 0, kHeaderSize);
    // Only the tag adds length: answers carry no token, unlike requests.
    put16(wire, 0, static_cast<uint16_t>(plain.size() + kTagSize));
    wire[7] |= kFlagProtected;
    wire.insert(wire.end(), cipher.begin(), cipher.end());
    wire.insert(wire.end(), tag.begin(), tag.end());
    return wire;
}

} // namespace ctrlsim
