/*
 * Checks an RSA signature with SHA-512 over the head of a signature file followed by the signed
 * data, using the crypto functions in the run-time table. Both public overloads go through
 * verifySigned and differ only in the callback that supplies the signed data, from disk or from
 * memory. The steps build on each other: read the key, wrap it, start the digest, feed the head,
 * feed the data, then compare with the signature in the file's tail. A library must have been
 * loaded beforehand, since a null slot needed on the way makes the check log an error and return
 * false.
 */
#include "global/global.h"

#include "global/opensslloader.h"
#include "logger/logger.h"

#include <QFile>

#include <cstdio>
#include <functional>

// A macro, so that each entry names the caller's line.
#define logError(message) VYN_LOG(CLogger::Error, (message))

namespace {

// 32 MiB, the most signed data that one check accepts. Read in pieces of 16384 bytes, a file of
// exactly this size takes 2048 full reads.
const qint64 kSignedFileLimit = 33554432;
const qint64 kReadPiece = 16384;
const int kRsaKeyType = 6;
// The length is given because the marker ends in a zero byte: seven letters and the zero make 8.
// Built from the bare literal, the QByteArray would stop at the zero and hold just seven bytes.
const QByteArray kMarker("NVIMAGE\0", 8);
const QByteArray kSignatureLabel("Signature: ");
const QByteArray kFingerprintLabel("Fingerprint Length");

// The key objects and digest context of one check, released when it ends.
struct SVerifyObjects
{
    RSA *rsa = nullptr; // owned here until assigned to the key container
    EVP_PKEY *key = nullptr;
    EVP_MD_CTX *context = nullptr;

    SVerifyObjects() = default;
    SVerifyObjects(const SVerifyObjects &) = delete;
    SVerifyObjects &operator=(const SVerifyObjects &) = delete;
    ~SVerifyObjects()
    {
        // Each pointer is tested together with its release function, since a check may stop after
        // creating only some of the objects and the release slots are optional.
        if (context && g_OpenSSL_fptr_EVP_MD_CTX_free)
            g_OpenSSL_fptr_EVP_MD_CTX_free(context);
        if (key && g_OpenSSL_fptr_EVP_PKEY_free)
            g_OpenSSL_fptr_EVP_PKEY_free(key);
        if (rsa && g_OpenSSL_fptr_RSA_free)
            g_OpenSSL_fptr_RSA_free(rsa);
    }
};

// Reads the public key into objects.rsa. With spkiForm the PEM block is a SubjectPublicKeyInfo
// ("BEGIN PUBLIC KEY"), otherwise a PKCS#1 key ("BEGIN RSA PUBLIC KEY"); each reader accepts its
// own form, so the flag has to match the file.
bool readRsaKey(SVerifyObjects &objects, const QString &keyPath, bool spkiForm)
{
    if (!g_OpenSSL_fptr_RSA_new) {
        logError(QStringLiteral("OpenSSL RSA_new function pointer is  NULL"));
        return false;
    }
    objects.rsa = g_OpenSSL_fptr_RSA_new();
    if (!objects.rsa) {
        logError(QStringLiteral("Unable to initialize RSA structure"));
        return false;
    }
    FILE *file = std::fopen(QFile::encodeName(keyPath).constData(), "rb");
    if (!file) {
        logError(QStringLiteral("Unable to find TESK.rsa public key file"));
        return false;
    }
    OpenSSL_fptr_PEM_read_RSA_PUBKEY_t reader =
        spkiForm ? g_OpenSSL_fptr_PEM_read_RSA_PUBKEY : g_OpenSSL_fptr_PEM_read_RSAPublicKey;
    // The reader gets the address of the member, so whatever object it leaves there is still owned
    // by objects. The file is closed before the results are examined, which spares the error
    // branches below from closing it.
    RSA *read = reader ? reader(file, &objects.rsa, nullptr, nullptr) : nullptr;
    std::fclose(file);
    if (!reader) {
        logError(spkiForm ? QStringLiteral("OpenSSL PEM_read_RSA_PUBKEY function pointer is  NULL")
                          : QStringLiteral("OpenSSL PEM_read_RSAPublicKey function pointer is  NULL"));
        return false;
    }
    if (!read) {
        logError(QStringLiteral("Unable to read an RSA public key in the %1 form from %2")
                     .arg(spkiForm ? QStringLiteral("SubjectPublicKeyInfo") : QStringLiteral("PKCS#1"), keyPath));
        return false;
    }
    return true;
}

// Needs the key read by readRsaKey, and has to run before initVerification, which may bind the
// container to the digest.
bool makeKeyContainer(SVerifyObjects &objects)
{
    if (!g_OpenSSL_fptr_EVP_PKEY_new) {
        logError(QStringLiteral("OpenSSL EVP_PKEY_new function pointer is NULL"));
        return false;
    }
    objects.key = g_OpenSSL_fptr_EVP_PKEY_new();
    if (!objects.key) {
        logError(QStringLiteral("Unable to initialize EVP_PKEY structure"));
        return false;
    }
    if (!g_OpenSSL_fptr_EVP_PKEY_assign) {
        logError(QStringLiteral("OpenSSL EVP_PKEY_assign function pointer is NULL"));
        return false;
    }
    if (g_OpenSSL_fptr_EVP_PKEY_assign(objects.key, kRsaKeyType, objects.rsa) != 1) {
        logError(QStringLiteral("Unable to assign the RSA key to the EVP_PKEY structure"));
        return false;
    }
    // A successful assign makes the container the owner of the RSA object, and releasing the
    // container releases it too. Without this reset the destructor would free the same object
    // twice. When the assign fails, the pointer is kept and the destructor frees it.
    objects.rsa = nullptr;
    return true;
}

bool initVerification(SVerifyObjects &objects)
{
    // The loader fills the create slot for a 0.x or 1.x library and the new slot for 3.x, so one
    // of them serves either generation.
    OpenSSL_fptr_EVP_MD_CTX_new_t create = g_OpenSSL_fptr_EVP_MD_CTX_create ? g_OpenSSL_fptr_EVP_MD_CTX_create
                                                                            : g_OpenSSL_fptr_EVP_MD_CTX_new;
    if (!create) {
        logError(QStringLiteral("OpenSSL EVP_MD_CTX_create function pointer is NULL"));
        return false;
    }
    objects.context = create();
    if (!objects.context) {
        logError(QStringLiteral("Unable to initialize EVP context"));
        return false;
    }
    if (!g_OpenSSL_fptr_EVP_sha512) {
        logError(QStringLiteral("OpenSSL EVP_sha512 function pointer is NULL"));
        return false;
    }
    int result = 0;
    // EVP_DigestVerifyInit binds the key at the start. EVP_DigestInit_ex only selects the hash,
    // and the key is then handed over in verifyFinal. Both report success as 1.
    if (g_OpenSSL_fptr_EVP_DigestVerifyInit) {
        result = g_OpenSSL_fptr_EVP_DigestVerifyInit(objects.context, nullptr, g_OpenSSL_fptr_EVP_sha512(), nullptr,
                                                     objects.key);
    } else if (g_OpenSSL_fptr_EVP_DigestInit_ex) {
        result = g_OpenSSL_fptr_EVP_DigestInit_ex(objects.context, g_OpenSSL_fptr_EVP_sha512(), nullptr);
    } else {
        logError(QStringLiteral("OpenSSL EVP_DigestVerifyInit function pointer is NULL"));
        return false;
    }
    if (result != 1) {
        logError(QStringLiteral("Verify init mdctx failed"));
        return false;
    }
    return true;
}

// Adds bytes to the running digest. The split into calls does not affect the result, but their
// order does.
bool digestUpdate(EVP_MD_CTX *context, const char *data, qint64 length)
{
    if (!g_OpenSSL_fptr_EVP_DigestUpdate) {
        logError(QStringLiteral("OpenSSL EVP_DigestUpdate function pointer is NULL"));
        return false;
    }
    if (g_OpenSSL_fptr_EVP_DigestUpdate(context, data, size_t(length)) != 1) {
        logError(QStringLiteral("Failed to hash the data"));
        return false;
    }
    return true;
}

// The signed file is refused when its signed part would not cover it whole.
bool withinSignedLimit(const QString &path, qint64 size)
{
    // The limit itself is still accepted: 33554432 bytes pass and 33554433 are refused.
    if (size <= kSignedFileLimit)
        return true;
    logError(QStringLiteral("The file %1 is larger than the %2 bytes a signature covers").arg(path).arg(kSignedFileLimit));
    return false;
}

// Streams the file through one 16 KiB buffer, so memory use does not grow with the file. An empty
// file adds nothing to the digest and counts as success.
bool digestFile(EVP_MD_CTX *context, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        logError(QStringLiteral("Error in opening %1").arg(path));
        return false;
    }
    if (!withinSignedLimit(path, file.size()))
        return false;
    QByteArray piece(int(kReadPiece), '\0');
    qint64 fed = 0;
    while (fed < kSignedFileLimit) {
        // A read may return fewer bytes than asked for, so both the digest and the running total
        // use count, not the buffer size. Zero means end of file, a negative value an error.
        const qint64 count = file.read(piece.data(), qMin(kReadPiece, kSignedFileLimit - fed));
        if (count < 0) {
            logError(QStringLiteral("Error in reading %1").arg(path));
            return false;
        }
        if (count == 0)
            return true;
        if (!digestUpdate(context, piece.constData(), count))
            return false;
        fed += count;
    }
    return true;
}

// The Base64 text between "Signature: " and the character before the last "Fingerprint Length".
QByteArray signatureOf(const QByteArray &tail)
{
    // Takes the first signature label but the last fingerprint label. For "Signature: QUJD", a
    // line break and "Fingerprint Length", begin is 11, the fingerprint label is at 16 and end is
    // 15, so the four characters QUJD are decoded to ABC.
    const int label = tail.indexOf(kSignatureLabel);
    const int fingerprint = tail.lastIndexOf(kFingerprintLabel);
    if (label < 0 || fingerprint < 0)
        return QByteArray();
    const int begin = label + kSignatureLabel.size();
    const int end = fingerprint - 1;
    // Covers labels with nothing between them and a fingerprint label that comes before the
    // signature. The empty result makes verifySigned refuse the file.
    if (end <= begin)
        return QByteArray();
    return QByteArray::fromBase64(tail.mid(begin, end - begin));
}

// Only a result of exactly 1 means that the signature matches. OpenSSL can also return negative
// values for errors, which a plain truth test would take for success.
bool verifyFinal(SVerifyObjects &objects, const QByteArray &signature)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(signature.constData());
    if (g_OpenSSL_fptr_EVP_DigestVerifyFinal) {
        if (g_OpenSSL_fptr_EVP_DigestVerifyFinal(objects.context, bytes, size_t(signature.size())) == 1)
            return true;
        logError(QStringLiteral("EVP_DigestVerifyFinal failure"));
        return false;
    }
    if (g_OpenSSL_fptr_EVP_VerifyFinal) {
        if (g_OpenSSL_fptr_EVP_VerifyFinal(objects.context, bytes, unsigned(signature.size()), objects.key) == 1)
            return true;
        logError(QStringLiteral("EVP_VerifyFinal failure"));
        return false;
    }
    logError(QStringLiteral("OpenSSL EVP_DigestVerifyFinal function pointer is NULL"));
    return false;
}

// The signature file's head and then the signed file's bytes, fed by digestSigned, are checked
// against the signature in the signature file's tail.
bool verifySigned(const QString &fileToVerify, const QString &signaturePath, const QString &keyPath, bool spkiForm,
                  const std::function<bool(EVP_MD_CTX *)> &digestSigned)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Inside verifyHasSignature: filetobeverified=[%1], compSigpath=[%2]")
                               .arg(fileToVerify, signaturePath));
    SVerifyObjects objects;
    // Evaluated from left to right, so a failing step stops the later ones; objects then releases
    // whatever was created so far.
    if (!readRsaKey(objects, keyPath, spkiForm) || !makeKeyContainer(objects) || !initVerification(objects))
        return false;
    QFile signatureFile(signaturePath);
    if (!signatureFile.open(QIODevice::ReadOnly)) {
        logError(QStringLiteral("Error opening the hash signature file at %1").arg(signaturePath));
        return false;
    }
    // The size is tested first because readAll below loads the whole signature file into memory.
    if (!CGlobal::fitsWholeFileLimit(signaturePath, signatureFile.size()))
        return false;
    const QByteArray contents = signatureFile.readAll();
    // With the marker at offset 100, bytes 0 to 99 form the head and are hashed, while the tail
    // starts at the marker itself and is only searched for the signature. Without a marker
    // everything is hashed and the tail is empty, so the check ends with no signature found.
    const int marker = contents.indexOf(kMarker);
    const QByteArray head = marker < 0 ? contents : contents.left(marker);
    const QByteArray tail = marker < 0 ? QByteArray() : contents.mid(marker);
    // The head has to be digested before the signed data; in the other order the digest would
    // differ and a valid signature would fail.
    if (!digestUpdate(objects.context, head.constData(), head.size()) || !digestSigned(objects.context))
        return false;
    const QByteArray signature = signatureOf(tail);
    if (signature.isEmpty()) {
        logError(QStringLiteral("No signature found in the hash signature file at %1").arg(signaturePath));
        return false;
    }
    return verifyFinal(objects, signature);
}

} // namespace

bool CGlobal::verifyHasSignature(const QString &fileToVerify, const QString &signaturePath, const QString &keyPath,
                                 bool spkiForm)
{
    return verifySigned(fileToVerify, signaturePath, keyPath, spkiForm,
                        [&](EVP_MD_CTX *context) { return digestFile(context, fileToVerify); });
}

// Verifies bytes the caller already holds, so the result applies to exactly those bytes and not to
// what the file contains at that moment. Here fileToVerify serves only for log messages, and the
// same size limit applies as for a file.
bool CGlobal::verifyHasSignature(const QString &fileToVerify, const QByteArray &contents,
                                 const QString &signaturePath, const QString &keyPath, bool spkiForm)
{
    return verifySigned(fileToVerify, signaturePath, keyPath, spkiForm, [&](EVP_MD_CTX *context) {
        return withinSignedLimit(fileToVerify, contents.size())
            && digestUpdate(context, contents.constData(), contents.size());
    });
}
