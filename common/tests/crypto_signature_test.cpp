// The ".compsig" check against signatures made by the openssl tool.
#include "crypto_support.h"
#include "global/global.h"
#include "global/opensslloader.h"

#include <QDir>
#include <QFile>

#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>

namespace {

// The explicit length of 8 keeps the closing NUL in the marker. From the literal alone QByteArray
// would stop at the NUL and hold the 7 letters.
const QByteArray kMarker("NVIMAGE\0", 8);
// 32 * 1024 * 1024 bytes. The same figure stands as text in the log messages expected below, so
// the two have to change together.
const qint64 kLimit = 33554432;

// Made in SetUpTestSuite and deleted in TearDownTestSuite; keyFile() dereferences it, so it may be
// called only between the two. The tail tests form a suite of their own and therefore get a fresh
// directory with new keys.
QTemporaryDir *g_keys = nullptr;

QString keyFile(const char *name)
{
    return g_keys->filePath(QString::fromLatin1(name));
}

// The ASSERT macros need a void function and return from this helper alone, so a caller runs on
// after a failed write. WriteOnly truncates, which means shorter contents leave nothing of the old
// ones behind.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every test gets its own directory and log, while the costly RSA keys are shared by the suite. A
// test can thus overwrite its files freely, and hasEntry() sees no messages of an earlier test.
class CryptoSignatureTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(CGlobal::loadLibcrypto3(), 0);
        g_keys = new QTemporaryDir;
        // Each pair yields three files: the private .key that signs, the public key as
        // SubjectPublicKeyInfo in .pem, and the same public key as PKCS#1 in .rsa. "other" serves
        // as a valid key that did not sign.
        for (const char *name : {"signer", "other"}) {
            const QString key = keyFile(name) + QStringLiteral(".key");
            runOpenssl({QStringLiteral("genrsa"), QStringLiteral("-out"), key, QStringLiteral("2048")});
            runOpenssl({QStringLiteral("rsa"), QStringLiteral("-in"), key, QStringLiteral("-pubout"), QStringLiteral("-out"),
                        keyFile(name) + QStringLiteral(".pem")});
            runOpenssl({QStringLiteral("rsa"), QStringLiteral("-in"), key, QStringLiteral("-RSAPublicKey_out"),
                        QStringLiteral("-out"), keyFile(name) + QStringLiteral(".rsa")});
        }
    }
    static void TearDownTestSuite()
    {
        delete g_keys;
        g_keys = nullptr;
    }

    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // The signature file of head + the file's bytes, signed by the openssl tool.
    QByteArray compsig(const QByteArray &head, const QString &file, bool lines = true, const char *signer = "signer")
    {
        // The signature covers the head followed directly by the file's bytes. The marker and the
        // text behind it are added later and stay outside the signed part. The joined bytes go
        // through a scratch file because the tool is given a path to sign.
        const QString signedPart = path("signed.bin");
        writeBytes(signedPart, head + readBytes(file));
        const QByteArray signature = runOpenssl({QStringLiteral("dgst"), QStringLiteral("-sha512"), QStringLiteral("-sign"),
                                                 keyFile(signer) + QStringLiteral(".key"), signedPart});
        // A 2048-bit key gives a signature of 256 bytes, which is 344 base64 characters. The tool
        // wraps them at 64, so they fill five whole lines and one of 24. With -A they come as one
        // line without a line end, hence the added one; the label that follows must start on a new
        // line.
        QByteArray text = lines ? runOpenssl({QStringLiteral("base64")}, signature)
                                : runOpenssl({QStringLiteral("base64"), QStringLiteral("-A")}, signature) + "\n";
        return head + kMarker + "Image: kol_aggr_linux64.hash\nSignature: " + text
               + "Fingerprint Length: 20\nFingerprint: 0a1b2c3d4e5f60718293a4b5c6d7e8f901234567\n";
    }

    // The file to verify and its signature file.
    void makeCase(const QByteArray &head, const QByteArray &contents, bool lines = true)
    {
        // The file has to be written first, because compsig() reads it back from disk to sign it.
        writeBytes(m_file, contents);
        writeBytes(m_signature, compsig(head, m_file, lines));
    }

    // The flag and the key file must agree: true goes with a .pem file and false with a .rsa file.
    // The defaults are the matching pair of the signer.
    bool verify(bool spki = true, const char *key = "signer.pem")
    {
        return CGlobal::verifyHasSignature(m_file, m_signature, keyFile(key), spki);
    }

    // Must stay ahead of the two paths below: members are initialised in declaration order, and
    // path() uses this directory.
    QTemporaryDir m_dir;
    QString m_file = path("kol_aggr_linux64.hash");
    QString m_signature = path("kol_aggr_linux64.compsig");
    CLogCapture m_log;
    const QByteArray m_head = "Tesk component signature\nVersion: 2\nSigner: update manager\n";
    const QByteArray m_contents = "0123abcd  kol_bin_x64\n4567ef01  kol_service_x64\n89ab2345  gatherlogs.sh\n";
};

TEST_F(CryptoSignatureTest, VerifiesWithBothKeyForms)
{
    // One signature is checked with both files of the same key, since they differ in encoding and
    // not in the key they hold.
    makeCase(m_head, m_contents);
    EXPECT_TRUE(verify(true, "signer.pem")) << m_log.text().toStdString();
    EXPECT_TRUE(verify(false, "signer.rsa")) << m_log.text().toStdString();
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("Inside verifyHasSignature: filetobeverified=[%1], compSigpath=[%2]")
                                                  .arg(m_file, m_signature)));
}

TEST_F(CryptoSignatureTest, OneLineSignatureVerifiesLikeSeveralLines)
{
    makeCase(m_head, m_contents, false);
    EXPECT_TRUE(verify());
}

TEST_F(CryptoSignatureTest, OneChangedByteOfTheHeadOrTheFileFails)
{
    makeCase(m_head, m_contents);
    const QByteArray signature = readBytes(m_signature);
    // The first, middle and last byte: the contents have 72 bytes, so positions 0, 36 and 71. An
    // XOR with a value other than zero is sure to change the byte.
    const int fileBytes[] = {0, int(m_contents.size()) / 2, int(m_contents.size()) - 1};
    for (int position : fileBytes) {
        QByteArray changed = m_contents;
        changed[position] = char(changed.at(position) ^ 0x20);
        writeBytes(m_file, changed);
        EXPECT_FALSE(verify()) << "file byte " << position;
    }
    // The original file has to be back before the head is changed, or the checks below would fail
    // because of the file and prove nothing about the head.
    writeBytes(m_file, m_contents);
    for (int position : {0, int(m_head.size()) - 1}) {
        QByteArray changed = signature;
        changed[position] = char(changed.at(position) ^ 0x01);
        writeBytes(m_signature, changed);
        EXPECT_FALSE(verify()) << "head byte " << position;
    }
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("EVP_DigestVerifyFinal failure")));
    // With both originals restored the check passes again, so the failures above came from the
    // single changed bytes.
    writeBytes(m_signature, signature);
    EXPECT_TRUE(verify());
}

TEST_F(CryptoSignatureTest, AnEmptyHeadCoversTheFileAlone)
{
    makeCase(QByteArray(), m_contents);
    // Makes sure that the case is the intended one: the marker stands at offset 0 and nothing
    // precedes it.
    ASSERT_TRUE(readBytes(m_signature).startsWith(kMarker));
    EXPECT_TRUE(verify());
}

TEST_F(CryptoSignatureTest, AnEmptyFileVerifiesOverTheHeadAlone)
{
    makeCase(m_head, QByteArray());
    EXPECT_TRUE(verify());
}

TEST_F(CryptoSignatureTest, AMarkerFarIntoTheFileIsFound)
{
    // The head ends in the seven letters without the NUL, directly before the real marker. A
    // search for the letters alone would end the head at 20000 instead of 20007 bytes, and the
    // signature would not match.
    makeCase(QByteArray(20000, 'h') + "NVIMAGE", m_contents);
    EXPECT_TRUE(verify());
}

TEST_F(CryptoSignatureTest, TheWrongKeyFormOrSignerFails)
{
    makeCase(m_head, m_contents);
    // The first two calls hand over a key in the form the flag does not announce, and the message
    // names the form that was expected. The third key is well formed but belongs to another pair,
    // so it loads and fails in the final comparison.
    EXPECT_FALSE(verify(true, "signer.rsa"));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("SubjectPublicKeyInfo")));
    EXPECT_FALSE(verify(false, "signer.pem"));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("PKCS#1")));
    EXPECT_FALSE(verify(true, "other.pem"));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("EVP_DigestVerifyFinal failure")));
}

TEST_F(CryptoSignatureTest, MissingFilesAreReported)
{
    makeCase(m_head, m_contents);
    // Each call replaces one of the three paths and leaves the other two valid, which ties the
    // message to the missing file. The key message is fixed text and does not carry the path that
    // was given.
    EXPECT_FALSE(CGlobal::verifyHasSignature(m_file, path("missing.compsig"), keyFile("signer.pem"), true));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error,
                               QStringLiteral("Error opening the hash signature file at %1").arg(path("missing.compsig"))));
    EXPECT_FALSE(CGlobal::verifyHasSignature(path("missing.hash"), m_signature, keyFile("signer.pem"), true));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Error in opening %1").arg(path("missing.hash"))));
    EXPECT_FALSE(CGlobal::verifyHasSignature(m_file, m_signature, path("missing.pem"), true));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Unable to find TESK.rsa public key file")));
}

// One edit that spoils a valid signature file: "from" is replaced by "to". They are QByteArray so
// that the marker keeps its NUL. The name becomes part of the test name, where googletest accepts
// no spaces.
struct STailCase
{
    const char *name;
    QByteArray from;
    QByteArray to;
};

class CryptoSignatureTailTest : public CryptoSignatureTest, public ::testing::WithParamInterface<STailCase>
{
};

TEST_P(CryptoSignatureTailTest, WithoutASignatureFails)
{
    makeCase(m_head, m_contents);
    // The signature itself stays correct and only the layout around it breaks. A missing marker,
    // label or end label all lead to the same message.
    writeBytes(m_signature, readBytes(m_signature).replace(GetParam().from, GetParam().to));
    EXPECT_FALSE(verify());
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("No signature found in the hash signature file at %1").arg(m_signature)));
}

INSTANTIATE_TEST_SUITE_P(Tails, CryptoSignatureTailTest,
                         ::testing::Values(STailCase{"NoSignatureLabel", "Signature: ", "Sig: "},
                                           STailCase{"NoFingerprintLength", "Fingerprint Length", "Fingerprint Size"},
                                           STailCase{"NoMarker", kMarker, "NVIMAGE-"}),
                         [](const ::testing::TestParamInfo<STailCase> &info) { return std::string(info.param.name); });

TEST_F(CryptoSignatureTest, AFileOfTheLimitVerifiesAndALargerOneIsRefused)
{
    {
        // Resizing and then writing the last byte gives exactly 33554432 bytes, with zeros before
        // the 'x', without building them in memory. The inner block closes the file, so its
        // contents are on disk before compsig() reads them.
        QFile file(m_file);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kLimit));
        ASSERT_TRUE(file.seek(kLimit - 1));
        ASSERT_TRUE(file.putChar('x'));
    }
    writeBytes(m_signature, compsig(m_head, m_file));
    EXPECT_TRUE(verify()) << m_log.text().toStdString();
    {
        // One byte more makes 33554433. The old signature would not match either, so the log entry
        // is what shows that the size was the reason.
        QFile file(m_file);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_TRUE(file.putChar('y'));
    }
    EXPECT_FALSE(verify());
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("is larger than the 33554432 bytes a signature covers")));
}

TEST_F(CryptoSignatureTest, ASignatureFileBeyondTheWholeFileLimitIsRefusedUnread)
{
    makeCase(m_head, m_contents);
    {
        QFile file(m_signature);
        ASSERT_TRUE(file.open(QIODevice::Append));
        // Grows the file to one byte over the limit; the message must report that exact size.
        ASSERT_TRUE(file.resize(CGlobal::kWholeFileLimit + 1));
    }
    EXPECT_FALSE(verify());
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("The file %1 has %2 bytes")
                                                   .arg(m_signature, QString::number(CGlobal::kWholeFileLimit + 1))));
}

// The form over bytes proves the bytes given, whatever the file on disk now holds.
TEST_F(CryptoSignatureTest, TheBytesFormProvesTheBytesGiven)
{
    makeCase(m_head, m_contents);
    // From here the disk and the signed bytes differ. The first call passes although the file was
    // swapped, and the second fails although its bytes equal those on disk.
    writeBytes(m_file, "swapped after reading");
    const QString key = keyFile("signer.pem");
    EXPECT_TRUE(CGlobal::verifyHasSignature(m_file, m_contents, m_signature, key, true)) << m_log.text().toStdString();
    EXPECT_FALSE(CGlobal::verifyHasSignature(m_file, QByteArray("swapped after reading"), m_signature, key, true));
    EXPECT_FALSE(CGlobal::verifyHasSignature(m_file, m_contents + "x", m_signature, key, true));
    EXPECT_FALSE(CGlobal::verifyHasSignature(m_file, QByteArray(int(kLimit) + 1, 'x'), m_signature, key, true));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("is larger than the 33554432 bytes a signature covers")));
}

// Looks the name up in the loaded libcrypto; dlsym gives null when it is not there. T must be the
// function pointer type that belongs to the name.
template <typename T> T symbol(const char *name)
{
    return reinterpret_cast<T>(::dlsym(g_OpenSSL_handle, name));
}

TEST_F(CryptoSignatureTest, TheOlderVerifyPairWorksToo)
{
    makeCase(m_head, m_contents);
    // The entry points are globals of the process, so they are saved here and put back at the end.
    // The checks between are EXPECT and not ASSERT, because an early return would leave the later
    // tests without them.
    const auto verifyInit = g_OpenSSL_fptr_EVP_DigestVerifyInit;
    const auto verifyFinal = g_OpenSSL_fptr_EVP_DigestVerifyFinal;
    g_OpenSSL_fptr_EVP_DigestVerifyInit = nullptr;
    g_OpenSSL_fptr_EVP_DigestVerifyFinal = nullptr;
    g_OpenSSL_fptr_EVP_DigestInit_ex = symbol<OpenSSL_fptr_EVP_DigestInit_ex_t>("EVP_DigestInit_ex");
    g_OpenSSL_fptr_EVP_VerifyFinal = symbol<OpenSSL_fptr_EVP_VerifyFinal_t>("EVP_VerifyFinal");

    EXPECT_TRUE(verify()) << m_log.text().toStdString();
    writeBytes(m_file, m_contents + "extra");
    EXPECT_FALSE(verify());
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("EVP_VerifyFinal failure")));

    g_OpenSSL_fptr_EVP_DigestInit_ex = nullptr;
    g_OpenSSL_fptr_EVP_VerifyFinal = nullptr;
    g_OpenSSL_fptr_EVP_DigestVerifyInit = verifyInit;
    g_OpenSSL_fptr_EVP_DigestVerifyFinal = verifyFinal;
}

// Clears one entry point for a single call of check and then restores it. The slot is taken by
// reference so that the global itself changes.
template <typename T> bool verifyWithout(T &slot, const std::function<bool()> &check)
{
    const T saved = slot;
    slot = nullptr;
    const bool result = check();
    slot = saved;
    return result;
}

TEST_F(CryptoSignatureTest, AnEmptyEntryPointFailsWithItsMessage)
{
    makeCase(m_head, m_contents);
    const auto check = [this] { return verify(); };
    // PEM_read_RSAPublicKey is tested through the PKCS#1 form, as the other form reads its key
    // with PEM_read_RSA_PUBKEY.
    const auto checkPkcs1 = [this] { return verify(false, "signer.rsa"); };
    EXPECT_FALSE(verifyWithout(g_OpenSSL_fptr_RSA_new, check));
    // The texts are matched exactly, including the two spaces before NULL in the first three. The
    // log keeps growing during the test, so each message is told apart by the function it names.
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL RSA_new function pointer is  NULL")));
    EXPECT_FALSE(verifyWithout(g_OpenSSL_fptr_PEM_read_RSA_PUBKEY, check));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL PEM_read_RSA_PUBKEY function pointer is  NULL")));
    EXPECT_FALSE(verifyWithout(g_OpenSSL_fptr_PEM_read_RSAPublicKey, checkPkcs1));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL PEM_read_RSAPublicKey function pointer is  NULL")));
    EXPECT_FALSE(verifyWithout(g_OpenSSL_fptr_EVP_PKEY_assign, check));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL EVP_PKEY_assign function pointer is NULL")));
    EXPECT_FALSE(verifyWithout(g_OpenSSL_fptr_EVP_MD_CTX_new, check));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL EVP_MD_CTX_create function pointer is NULL")));
    EXPECT_FALSE(verifyWithout(g_OpenSSL_fptr_EVP_sha512, check));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL EVP_sha512 function pointer is NULL")));
    EXPECT_FALSE(verifyWithout(g_OpenSSL_fptr_EVP_DigestVerifyInit, check));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL EVP_DigestVerifyInit function pointer is NULL")));
    EXPECT_FALSE(verifyWithout(g_OpenSSL_fptr_EVP_DigestUpdate, check));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL EVP_DigestUpdate function pointer is NULL")));
    EXPECT_FALSE(verifyWithout(g_OpenSSL_fptr_EVP_DigestVerifyFinal, check));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL EVP_DigestVerifyFinal function pointer is NULL")));
    // Passes only if every slot was restored.
    EXPECT_TRUE(verify());
}

} // namespace
