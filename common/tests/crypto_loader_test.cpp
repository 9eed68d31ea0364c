// Loading the crypto library at run time: the finders, the candidates' order, the fallbacks and the table.
#include "crypto_support.h"
#include "global/global.h"
#include "global/opensslloader.h"
#include "testroot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

#if defined(__x86_64__)
const char *const kMultiarch = "/usr/lib/x86_64-linux-gnu";
#elif defined(__aarch64__)
const char *const kMultiarch = "/usr/lib/aarch64-linux-gnu";
#else
// The test that needs this directory asserts that it isn't null, so on other architectures it
// stops there.
const char *const kMultiarch = nullptr;
#endif

// The functions a stub exports so that a version 3 load succeeds. EVP_DigestInit_ex and
// EVP_VerifyFinal are left out on purpose: they are the fallback pair, and the tests add them
// where the fallback is wanted. The version function is not listed either, because stub() writes
// it separately.
const QStringList kVersion3Set = {
    QStringLiteral("RSA_new"), QStringLiteral("RSA_free"), QStringLiteral("PEM_read_RSA_PUBKEY"),
    QStringLiteral("PEM_read_RSAPublicKey"), QStringLiteral("EVP_PKEY_new"), QStringLiteral("EVP_PKEY_free"),
    QStringLiteral("EVP_PKEY_assign"), QStringLiteral("EVP_CIPHER_CTX_free"), QStringLiteral("EVP_CIPHER_CTX_reset"),
    QStringLiteral("EVP_CIPHER_CTX_new"), QStringLiteral("EVP_MD_CTX_new"), QStringLiteral("EVP_MD_CTX_free"),
    QStringLiteral("EVP_sha512"), QStringLiteral("EVP_DigestUpdate"), QStringLiteral("EVP_DigestVerifyInit"),
    QStringLiteral("EVP_DigestVerifyFinal"), QStringLiteral("EVP_EncryptInit_ex"), QStringLiteral("EVP_DecryptInit_ex"),
    QStringLiteral("EVP_aes_256_cbc"), QStringLiteral("EVP_aes_128_cbc"), QStringLiteral("EVP_EncryptUpdate"),
    QStringLiteral("EVP_DecryptUpdate"), QStringLiteral("EVP_CIPHER_CTX_set_padding")};

// The counterpart for a version 1 load. It has the AES_ functions, EVP_MD_CTX_create and
// EVP_MD_CTX_destroy, and EVP_CIPHER_CTX_init, where the version 3 set has EVP_MD_CTX_new,
// EVP_MD_CTX_free and EVP_CIPHER_CTX_reset.
const QStringList kVersion1Set = {
    QStringLiteral("AES_set_decrypt_key"), QStringLiteral("AES_set_encrypt_key"), QStringLiteral("AES_cbc_encrypt"),
    QStringLiteral("RSA_new"), QStringLiteral("RSA_free"), QStringLiteral("PEM_read_RSA_PUBKEY"),
    QStringLiteral("PEM_read_RSAPublicKey"), QStringLiteral("EVP_PKEY_new"), QStringLiteral("EVP_PKEY_free"),
    QStringLiteral("EVP_PKEY_assign"), QStringLiteral("EVP_MD_CTX_create"), QStringLiteral("EVP_MD_CTX_destroy"),
    QStringLiteral("EVP_sha512"), QStringLiteral("EVP_DigestUpdate"), QStringLiteral("EVP_DigestVerifyInit"),
    QStringLiteral("EVP_DigestVerifyFinal"), QStringLiteral("EVP_CIPHER_CTX_init"), QStringLiteral("EVP_CIPHER_CTX_new"),
    QStringLiteral("EVP_CIPHER_CTX_free"), QStringLiteral("EVP_EncryptInit_ex"), QStringLiteral("EVP_DecryptInit_ex"),
    QStringLiteral("EVP_aes_256_cbc"), QStringLiteral("EVP_aes_128_cbc"), QStringLiteral("EVP_EncryptUpdate"),
    QStringLiteral("EVP_DecryptUpdate"), QStringLiteral("EVP_CIPHER_CTX_set_padding")};

// Takes the list by value, so the shared constant sets stay unchanged. A name that isn't in the
// list is ignored, so a misspelt one would leave the stub complete.
QStringList without(QStringList symbols, const QStringList &removed)
{
    for (const QString &name : removed)
        symbols.removeAll(name);
    return symbols;
}

// Duplicates are not filtered. A name already in the list would be defined twice in the stub's
// source, and the compiler would reject it.
QStringList with(QStringList symbols, const QStringList &added)
{
    return symbols + added;
}

// The host root of one test, where stub libraries exporting chosen symbols are built.
class CryptoLoaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // These globals outlive a test, so what an earlier load left in them would distort the
        // checks for a null handle or an unchanged flag.
        g_OpenSSL_isLegacyVersion = false;
        g_OpenSSL_handle = nullptr;
    }

    // A shared library at the host path exporting the symbols; the version text, when given, is
    // what its OpenSSL_version (or, with sslEay, SSLeay_version) reports.
    QString stub(const QString &hostFile, const QString &version, const QStringList &symbols, bool ssleay = false)
    {
        const QString path = m_root.path() + hostFile;
        QDir().mkpath(QFileInfo(path).path());
        QString source;
        // With an empty version the stub has no version function at all, which is a different case
        // from one that reports an unknown text.
        if (!version.isEmpty())
            source += QStringLiteral("const char *%1(int t) { (void)t; return \"%2\"; }\n")
                          .arg(ssleay ? QStringLiteral("SSLeay_version") : QStringLiteral("OpenSSL_version"), version);
        // Empty bodies are enough, because the tests compare the addresses of these functions and
        // don't call them.
        for (const QString &symbol : symbols)
            source += QStringLiteral("void %1(void) {}\n").arg(symbol);
        QDir().mkpath(m_root.path() + QStringLiteral("/src"));
        // The source is named after the library file alone, so stubs of the same name in different
        // directories share it. Each is compiled before the next one overwrites it.
        const QString sourcePath = m_root.path() + QStringLiteral("/src/") + QFileInfo(path).fileName() + QStringLiteral(".c");
        QFile file(sourcePath);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(source.toUtf8());
        // Closing writes the buffered text to disk; the compiler runs as another process and would
        // otherwise see a file that is empty or cut short.
        file.close();
        QProcess compiler;
        compiler.start(QStringLiteral("cc"), {QStringLiteral("-shared"), QStringLiteral("-fPIC"), QStringLiteral("-o"),
                                              path, sourcePath});
        // Waits without a time limit. The result is false when cc can't be started, so these tests
        // need a C compiler on the path.
        EXPECT_TRUE(compiler.waitForFinished(-1));
        EXPECT_EQ(compiler.exitCode(), 0) << compiler.readAllStandardError().toStdString();
        return path;
    }

    // The default contents suit two uses: the finders need only a file with the right name, and
    // dlopen refuses the file because it isn't a shared object.
    QString place(const QString &hostFile, const QByteArray &contents = "not a library")
    {
        const QString path = m_root.path() + hostFile;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
        return path;
    }

    static bool isOpen(const QString &path)
    {
        // RTLD_NOLOAD gives a handle only if the library is already loaded, so asking doesn't load
        // it. A handle obtained this way still adds a reference, and without the dlclose the check
        // itself would keep the library open.
        void *handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle)
            ::dlclose(handle);
        return handle != nullptr;
    }

    // Gives the function's address in a library that the loader already holds open, or null if it
    // isn't loaded. The address stays valid after the dlclose because the loader's own reference
    // keeps the library mapped. Call it only after a successful load, since a null here would
    // equal an empty slot.
    static void *symbolOf(const QString &path, const char *name)
    {
        void *handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle)
            return nullptr;
        void *symbol = ::dlsym(handle, name);
        ::dlclose(handle);
        return symbol;
    }

    CTestRoot m_root;
    CLogCapture m_log;
};

// Doesn't use the fixture with the test root, so the search runs on the real system and needs an
// installed libcrypto.so.3.
TEST(CryptoLoaderRealTest, LoadsTheLibcryptoOfThisMachine)
{
    CLogCapture log;
    ASSERT_EQ(CGlobal::loadLibcrypto3(), 0) << log.text().toStdString();
    EXPECT_NE(g_OpenSSL_handle, nullptr);
    EXPECT_FALSE(g_OpenSSL_isLegacyVersion);
    EXPECT_TRUE(log.hasEntry(CLogger::Info, QStringLiteral("libcrypto.so.3 on the system is going to be used")));
    // The signature check's functions are resolved for version 3 as well.
    EXPECT_NE(g_OpenSSL_fptr_RSA_new, nullptr);
    EXPECT_NE(g_OpenSSL_fptr_PEM_read_RSA_PUBKEY, nullptr);
    EXPECT_NE(g_OpenSSL_fptr_PEM_read_RSAPublicKey, nullptr);
    EXPECT_NE(g_OpenSSL_fptr_EVP_PKEY_assign, nullptr);
    EXPECT_NE(g_OpenSSL_fptr_EVP_MD_CTX_new, nullptr);
    EXPECT_NE(g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding, nullptr);
    EXPECT_NE(g_OpenSSL_fptr_EVP_DigestVerifyFinal, nullptr);
    // Version-1-only slots stay empty.
    EXPECT_EQ(g_OpenSSL_fptr_AES_set_decrypt_key, nullptr);
    EXPECT_EQ(g_OpenSSL_fptr_EVP_CIPHER_CTX_init, nullptr);
    EXPECT_EQ(g_OpenSSL_fptr_EVP_MD_CTX_create, nullptr);
    // This one and EVP_VerifyFinal are looked up only when EVP_DigestVerifyInit is missing, so
    // with a complete library they stay null.
    EXPECT_EQ(g_OpenSSL_fptr_EVP_DigestInit_ex, nullptr);
    EXPECT_EQ(g_OpenSSL_fptr_EVP_VerifyFinal, nullptr);
}

// Covers what counts as a match: letter case is ignored, "so.30" is not taken for version 3, and a
// directory with a fitting name is skipped. The same name in /usr/lib64 and /lib64 is listed once,
// from /usr/lib64.
TEST_F(CryptoLoaderTest, FinderListsEachNameOnceFromTheFirstDirectory)
{
    place(QStringLiteral("/usr/lib64/libcrypto.so.3"));
    place(QStringLiteral("/usr/lib64/libcrypto.so.3.0.2"));
    place(QStringLiteral("/lib64/libcrypto.so.3"));
    place(QStringLiteral("/lib64/libcrypto.so.3.0.2"));
    place(QStringLiteral("/usr/local/lib64/LibCrypto.so.3.1"));
    place(QStringLiteral("/usr/local/lib64/libcrypto.so.30"));
    place(QStringLiteral("/lib64/libcrypto.so.1.1"));
    QDir().mkpath(m_root.path() + QStringLiteral("/lib64/libcrypto.so.3.9"));

    QStringList paths;
    ASSERT_EQ(CGlobal::findLibcrypto3(paths), 0);
    // The list is ordered by name, and the capital L sorts before the lower-case names. The loader
    // relies on this order when it picks the newest name.
    EXPECT_EQ(paths, QStringList({m_root.path() + QStringLiteral("/usr/local/lib64/LibCrypto.so.3.1"),
                                  m_root.path() + QStringLiteral("/usr/lib64/libcrypto.so.3"),
                                  m_root.path() + QStringLiteral("/usr/lib64/libcrypto.so.3.0.2")}));
}

TEST_F(CryptoLoaderTest, FinderSearchesTheMultiarchDirectoryLast)
{
    ASSERT_NE(kMultiarch, nullptr);
    const QString multiarch = QString::fromLatin1(kMultiarch);
    place(multiarch + QStringLiteral("/libcrypto.so.3"));
    place(multiarch + QStringLiteral("/libcrypto.so.1.1"));
    place(QStringLiteral("/lib64/libcrypto.so.1.1"));
    place(multiarch + QStringLiteral("/libcrypto.so"));

    QStringList paths;
    ASSERT_EQ(CGlobal::findLibcrypto3(paths), 0);
    EXPECT_EQ(paths, QStringList({m_root.path() + multiarch + QStringLiteral("/libcrypto.so.3")}));
    // The same list is passed again, so a finder must replace its contents; appending would leave
    // the version 3 path in front.
    ASSERT_EQ(CGlobal::findLibcrypto1(paths), 0);
    // Being searched last decides only which duplicate wins: libcrypto.so.1.1 comes from /lib64.
    // The position in the list follows the name, so libcrypto.so from the multiarch directory
    // still stands first.
    EXPECT_EQ(paths, QStringList({m_root.path() + multiarch + QStringLiteral("/libcrypto.so"),
                                  m_root.path() + QStringLiteral("/lib64/libcrypto.so.1.1")}));
}

TEST_F(CryptoLoaderTest, FinderOfTheOlderGenerationSkipsVersion3AndLocalLib64)
{
    place(QStringLiteral("/usr/lib64/libcrypto.so.3"));
    place(QStringLiteral("/usr/local/lib64/libcrypto.so.1.1"));
    QStringList paths;
    // Both files are ignored here, one for its version and one for its directory. The version 3
    // finder does search /usr/local/lib64.
    EXPECT_EQ(CGlobal::findLibcrypto1(paths), 1);

    place(QStringLiteral("/usr/lib64/libcrypto.so.0.9.8"));
    place(QStringLiteral("/usr/lib64/libcrypto.so.1.0.2"));
    place(QStringLiteral("/lib64/libcrypto.so.1.1"));
    place(QStringLiteral("/lib64/libcrypto.so"));
    ASSERT_EQ(CGlobal::findLibcrypto1(paths), 0);
    // Paths from two directories are interleaved because the names alone set the order: no suffix
    // first, then 0.9.8, 1.0.2 and 1.1.
    EXPECT_EQ(paths, QStringList({m_root.path() + QStringLiteral("/lib64/libcrypto.so"),
                                  m_root.path() + QStringLiteral("/usr/lib64/libcrypto.so.0.9.8"),
                                  m_root.path() + QStringLiteral("/usr/lib64/libcrypto.so.1.0.2"),
                                  m_root.path() + QStringLiteral("/lib64/libcrypto.so.1.1")}));
}

TEST_F(CryptoLoaderTest, NothingFoundIsReported)
{
    // A failed search returns 1 and logs its own message for each generation, so the log shows
    // which of the two loads found nothing.
    EXPECT_EQ(CGlobal::loadLibcrypto3(), 1);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Failed to locate libcrypto.so.3 file on the system")));
    EXPECT_EQ(CGlobal::loadLibcrypto1(), 1);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error,
                               QStringLiteral("Failed to locate libcrypto.so or libcrypto.so.* files on the system")));
    EXPECT_EQ(g_OpenSSL_handle, nullptr);
}

// Three candidates are tried from the highest name down: 3.0.9 can't be opened and is logged,
// 3.0.2 loads, and plain libcrypto.so.3 is not needed. The directory plays no part, since the one
// used is in /lib64.
TEST_F(CryptoLoaderTest, TheNewestNameIsTriedFirstAndAnUnopenableOneSkipped)
{
    stub(QStringLiteral("/usr/lib64/libcrypto.so.3"), QStringLiteral("OpenSSL 3.0.0 stub"), kVersion3Set);
    const QString used = stub(QStringLiteral("/lib64/libcrypto.so.3.0.2"), QStringLiteral("OpenSSL 3.0.2 stub"),
                              kVersion3Set);
    const QString broken = place(QStringLiteral("/usr/lib64/libcrypto.so.3.0.9"));

    ASSERT_EQ(CGlobal::loadLibcrypto3(), 0);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Failed opening library %1, error is [").arg(broken)));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("OpenSSL library %1 on the system is going to be used").arg(used)));
    // Both stubs export the same names, so only the address shows which library filled the slot.
    EXPECT_EQ(reinterpret_cast<void *>(g_OpenSSL_fptr_EVP_sha512), symbolOf(used, "EVP_sha512"));
}

// The version a library reports counts, not its file name. The candidate named 3.0.5 is tried
// first and reports 1.1.1w, which ends the whole load with 1, although a usable 3.0.8 stub is next
// in line. A missing function, by contrast, only moves the load on to the next candidate.
TEST_F(CryptoLoaderTest, ACandidateOfTheOtherGenerationEndsTheVersion3Load)
{
    stub(QStringLiteral("/usr/lib64/libcrypto.so.3"), QStringLiteral("OpenSSL 3.0.8 stub"), kVersion3Set);
    const QString older = stub(QStringLiteral("/usr/lib64/libcrypto.so.3.0.5"), QStringLiteral("OpenSSL 1.1.1w stub"),
                               kVersion3Set);
    const QString legacy = stub(QStringLiteral("/lib64/libcrypto.so.1.1"), QStringLiteral("OpenSSL 1.1.1w stub"),
                                kVersion1Set);

    EXPECT_EQ(CGlobal::loadLibcrypto3(), 1);
    EXPECT_FALSE(isOpen(older));
    EXPECT_EQ(g_OpenSSL_handle, nullptr);
    // The version slot was filled in order to read the version, so it has to be emptied again once
    // the library is closed; it would otherwise point into unmapped code.
    EXPECT_EQ(g_OpenSSL_fptr_OpenSSL_version, nullptr);

    // The version 1 load works after the refused version 3 load in the same process, which is the
    // order a caller needs to try both generations.
    ASSERT_EQ(CGlobal::loadLibcrypto1(), 0);
    EXPECT_TRUE(g_OpenSSL_isLegacyVersion);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("OpenSSL library %1 on the system is going to be used").arg(legacy)));
    EXPECT_EQ(g_OpenSSL_fptr_EVP_CIPHER_CTX_reset, nullptr);
    EXPECT_NE(g_OpenSSL_fptr_EVP_CIPHER_CTX_init, nullptr);
}

TEST_F(CryptoLoaderTest, AVersion3LibraryEndsTheVersion1Load)
{
    // The name without a suffix says nothing about the version, so the version 1 finder lists it.
    // The stub exports the full version 1 set, which leaves the reported 3.0.2 as the only reason
    // to refuse it.
    const QString newer = stub(QStringLiteral("/usr/lib64/libcrypto.so"), QStringLiteral("OpenSSL 3.0.2 stub"),
                               kVersion1Set);
    EXPECT_EQ(CGlobal::loadLibcrypto1(), 1);
    EXPECT_FALSE(isOpen(newer));
    EXPECT_FALSE(g_OpenSSL_isLegacyVersion);
}

TEST_F(CryptoLoaderTest, ACandidateMissingAFunctionIsClosedAndItsSlotsCleared)
{
    // The newer candidate has the digest-verify pair but no AES-128; the older one only the fallback pair.
    const QString newer = stub(QStringLiteral("/usr/lib64/libcrypto.so.3.0.2"), QStringLiteral("OpenSSL 3.0.2 stub"),
                               without(kVersion3Set, {QStringLiteral("EVP_aes_128_cbc")}));
    const QString older = stub(QStringLiteral("/usr/lib64/libcrypto.so.3"), QStringLiteral("OpenSSL 3.0.0 stub"),
                               with(without(kVersion3Set, {QStringLiteral("EVP_DigestVerifyInit"),
                                                           QStringLiteral("EVP_DigestVerifyFinal")}),
                                    {QStringLiteral("EVP_DigestInit_ex"), QStringLiteral("EVP_VerifyFinal")}));

    // The first candidate fails on EVP_aes_128_cbc, and the load goes on to the older one, which
    // has only the fallback pair.
    ASSERT_EQ(CGlobal::loadLibcrypto3(), 0);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Unable to find symbol EVP_aes_128_cbc, error is [")));
    EXPECT_FALSE(isOpen(newer));
    // The closed candidate exported this pair and the library in use doesn't. Without clearing the
    // slots between candidates, they would keep addresses from an unloaded library.
    EXPECT_EQ(g_OpenSSL_fptr_EVP_DigestVerifyInit, nullptr);
    EXPECT_EQ(g_OpenSSL_fptr_EVP_DigestVerifyFinal, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(g_OpenSSL_fptr_EVP_DigestInit_ex), symbolOf(older, "EVP_DigestInit_ex"));
    EXPECT_EQ(reinterpret_cast<void *>(g_OpenSSL_fptr_EVP_VerifyFinal), symbolOf(older, "EVP_VerifyFinal"));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("Unable to find symbol EVP_DigestVerifyInit, [")));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("Look for EVP_DigestInit_ex")));
}

TEST_F(CryptoLoaderTest, TheOnlyCandidateMissingAFunctionLeavesAnEmptyTable)
{
    const QString path = stub(QStringLiteral("/lib64/libcrypto.so.3"), QStringLiteral("OpenSSL 3.0.2 stub"),
                              without(kVersion3Set, {QStringLiteral("EVP_CIPHER_CTX_set_padding")}));
    EXPECT_EQ(CGlobal::loadLibcrypto3(), 1);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("Unable to find symbol EVP_CIPHER_CTX_set_padding, error is [")));
    EXPECT_FALSE(isOpen(path));
    // The stub does export RSA_new and EVP_aes_256_cbc, so null slots here show that one missing
    // function empties the table as a whole.
    EXPECT_EQ(g_OpenSSL_fptr_RSA_new, nullptr);
    EXPECT_EQ(g_OpenSSL_fptr_EVP_aes_256_cbc, nullptr);
    EXPECT_EQ(g_OpenSSL_fptr_OpenSSL_version, nullptr);
}

struct SMissingCase
{
    const char *name;
    bool version3;
    QStringList removed;
    // The text ends at the opening bracket, because the dynamic linker's own message follows there
    // and its wording varies.
    QString error;
};

// Adds only the parameter interface, because the fixture already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class CryptoLoaderMissingTest : public CryptoLoaderTest, public ::testing::WithParamInterface<SMissingCase>
{
};

TEST_P(CryptoLoaderMissingTest, IsRefusedWithItsMessage)
{
    const SMissingCase &c = GetParam();
    if (c.version3)
        stub(QStringLiteral("/usr/lib64/libcrypto.so.3"), QStringLiteral("OpenSSL 3.0.2"), without(kVersion3Set, c.removed));
    else
        stub(QStringLiteral("/usr/lib64/libcrypto.so.1.1"), QStringLiteral("OpenSSL 1.1.1"), without(kVersion1Set, c.removed));
    // Each case builds a single candidate, so no other library can make up for the missing
    // function and the load must return 1.
    EXPECT_EQ(c.version3 ? CGlobal::loadLibcrypto3() : CGlobal::loadLibcrypto1(), 1);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, c.error)) << m_log.text().toStdString();
    EXPECT_EQ(g_OpenSSL_handle, nullptr);
}

// The message names the last function looked for, or the first choice, depending on the fallback.
// Without EVP_DigestVerifyInit the error is about EVP_DigestInit_ex, the fallback that the set
// lacks too. Without EVP_MD_CTX_create it still names that function. A missing
// EVP_DigestVerifyFinal has no fallback once its init function was found. The AES message is
// worded "error is : [", so the expected texts differ in that detail.
INSTANTIATE_TEST_SUITE_P(
    Functions, CryptoLoaderMissingTest,
    ::testing::Values(
        SMissingCase{"Version3RsaNew", true, {QStringLiteral("RSA_new")},
                     QStringLiteral("Unable to find symbol RSA_new, error is [")},
        SMissingCase{"Version3MdCtxNew", true, {QStringLiteral("EVP_MD_CTX_new")},
                     QStringLiteral("Unable to find symbol EVP_MD_CTX_new, error is [")},
        SMissingCase{"Version3BothVerifyInits", true, {QStringLiteral("EVP_DigestVerifyInit")},
                     QStringLiteral("Unable to find symbol EVP_DigestInit_ex, error is [")},
        SMissingCase{"Version3VerifyFinal", true, {QStringLiteral("EVP_DigestVerifyFinal")},
                     QStringLiteral("Unable to find symbol EVP_DigestVerifyFinal, error is [")},
        SMissingCase{"Version1AesDecryptKey", false, {QStringLiteral("AES_set_decrypt_key")},
                     QStringLiteral("Unable to find symbol AES_set_decrypt_key, error is : [")},
        SMissingCase{"Version1PkeyAssign", false, {QStringLiteral("EVP_PKEY_assign")},
                     QStringLiteral("Unable to find symbol EVP_PKEY_assign, error is [")},
        SMissingCase{"Version1MdCtxCreate", false, {QStringLiteral("EVP_MD_CTX_create")},
                     QStringLiteral("Unable to find symbol EVP_MD_CTX_create, error is [")},
        SMissingCase{"Version1CipherCtxInit", false, {QStringLiteral("EVP_CIPHER_CTX_init")},
                     QStringLiteral("Unable to find symbol EVP_CIPHER_CTX_init, error is [")},
        SMissingCase{"Version1Padding", false, {QStringLiteral("EVP_CIPHER_CTX_set_padding")},
                     QStringLiteral("Unable to find symbol EVP_CIPHER_CTX_set_padding, error is [")}),
    [](const ::testing::TestParamInfo<SMissingCase> &info) { return std::string(info.param.name); });

TEST_F(CryptoLoaderTest, Version1DigestContextFallsBackToTheNewFunction)
{
    const QString path = stub(QStringLiteral("/usr/lib64/libcrypto.so.1.1"), QStringLiteral("OpenSSL 1.1.1w"),
                              with(without(kVersion1Set, {QStringLiteral("EVP_MD_CTX_create")}),
                                   {QStringLiteral("EVP_MD_CTX_new")}));
    ASSERT_EQ(CGlobal::loadLibcrypto1(), 0);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("Unable to find symbol EVP_MD_CTX_create, [")));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("Look for EVP_MD_CTX_new")));
    // The fallback's address goes into the slot of the function it replaces, so code for version 1
    // can keep using one slot. The slot named after EVP_MD_CTX_new stays null and can't be used to
    // tell whether the fallback was taken.
    EXPECT_EQ(reinterpret_cast<void *>(g_OpenSSL_fptr_EVP_MD_CTX_create), symbolOf(path, "EVP_MD_CTX_new"));
    EXPECT_EQ(g_OpenSSL_fptr_EVP_MD_CTX_new, nullptr);
}

// Removes two functions with different outcomes: EVP_CIPHER_CTX_init is replaced by
// EVP_CIPHER_CTX_reset, while EVP_CIPHER_CTX_new is optional for version 1 and its absence is only
// logged as information.
TEST_F(CryptoLoaderTest, Version1CipherInitFallsBackToReset)
{
    const QString path = stub(QStringLiteral("/usr/lib64/libcrypto.so.1.1"), QStringLiteral("OpenSSL 1.1.1w"),
                              with(without(kVersion1Set, {QStringLiteral("EVP_CIPHER_CTX_init"),
                                                          QStringLiteral("EVP_CIPHER_CTX_new")}),
                                   {QStringLiteral("EVP_CIPHER_CTX_reset")}));
    ASSERT_EQ(CGlobal::loadLibcrypto1(), 0);
    EXPECT_EQ(m_log.count(CLogger::Error), 0) << m_log.text().toStdString();
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("Unable to find symbol EVP_CIPHER_CTX_init, [")));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("Look for EVP_CIPHER_CTX_reset")));
    EXPECT_TRUE(m_log.hasEntry(CLogger::Info, QStringLiteral("Unable to find g_OpenSSL_fptr_EVP_CIPHER_CTX_new")));
    EXPECT_EQ(reinterpret_cast<void *>(g_OpenSSL_fptr_EVP_CIPHER_CTX_init), symbolOf(path, "EVP_CIPHER_CTX_reset"));
    EXPECT_EQ(g_OpenSSL_fptr_EVP_CIPHER_CTX_reset, nullptr);
    // A successful version 1 load can leave this slot null, so code using the table has to check
    // it before a call.
    EXPECT_EQ(g_OpenSSL_fptr_EVP_CIPHER_CTX_new, nullptr);
}

TEST_F(CryptoLoaderTest, ACandidateWithoutVersionFunctionsIsUsedWithTheFlagAsItWas)
{
    // Set against the fixture's default: if the load wrote false for a version 3 file name, the
    // difference would show.
    g_OpenSSL_isLegacyVersion = true;
    const QString path = stub(QStringLiteral("/usr/lib64/libcrypto.so.3"), QString(), kVersion3Set);
    // The missing version function is logged as an error, yet the load succeeds, so an error entry
    // alone doesn't mean that loading failed.
    ASSERT_EQ(CGlobal::loadLibcrypto3(), 0);
    EXPECT_TRUE(m_log.hasEntry(CLogger::Error, QStringLiteral("OpenSSL_version or SSLeay_version symbol not found.")));
    EXPECT_TRUE(g_OpenSSL_isLegacyVersion);
    EXPECT_TRUE(isOpen(path));
}

TEST_F(CryptoLoaderTest, AnOldLibraryReportsThroughSSLeayVersion)
{
    // Combines two traits: the version comes from SSLeay_version, and EVP_DigestVerifyInit is
    // missing, so the digest functions must come from the fallback pair.
    stub(QStringLiteral("/lib64/libcrypto.so.1.0.2"), QStringLiteral("OpenSSL 1.0.2u  20 Dec 2019"),
         without(kVersion1Set, {QStringLiteral("EVP_DigestVerifyInit")}) + QStringList{QStringLiteral("EVP_DigestInit_ex"),
                                                                                   QStringLiteral("EVP_VerifyFinal")},
         true);
    ASSERT_EQ(CGlobal::loadLibcrypto1(), 0);
    EXPECT_TRUE(g_OpenSSL_isLegacyVersion);
    EXPECT_EQ(g_OpenSSL_fptr_OpenSSL_version, nullptr);
    EXPECT_NE(g_OpenSSL_fptr_SSLeay_version, nullptr);
}

// A plain function pointer can't carry data, so the text to report is passed through this
// variable.
const char *g_reportedVersion = nullptr;

const char *reportVersion(int type)
{
    // Type 0 asks OpenSSL for its version text. Any other type gets a text that matches no
    // version, so a check that asks for the wrong item fails.
    return type == 0 ? g_reportedVersion : "not the version text";
}

struct SVersionCase
{
    const char *text;
    bool recognised;
    // Counts only when the text is recognised; otherwise the flag is expected to keep its earlier
    // value.
    bool legacy;
};

class CryptoVersionTest : public ::testing::TestWithParam<SVersionCase>
{
};

TEST_P(CryptoVersionTest, SetsTheLegacyFlag)
{
    const SVersionCase &c = GetParam();
    // Runs with both starting values, because a flag left alone can't be told from one set to the
    // same value with a single start.
    for (bool before : {false, true}) {
        g_OpenSSL_isLegacyVersion = before;
        g_reportedVersion = c.text;
        g_OpenSSL_fptr_OpenSSL_version = &reportVersion;
        EXPECT_EQ(CGlobal::checkOpenSSLVersion(), c.recognised);
        EXPECT_EQ(g_OpenSSL_isLegacyVersion, c.recognised ? c.legacy : before);
        // Emptied again so that later code doesn't call the reporting function through the shared
        // table.
        g_OpenSSL_fptr_OpenSSL_version = nullptr;
    }
}

// Versions 0.9.8 and 1.1.1 both count as legacy, and 3.0.13 doesn't. The name must be "OpenSSL"
// followed by a space, so "OpenSSL3.0" is refused, and a null text is refused without being read.
INSTANTIATE_TEST_SUITE_P(Texts, CryptoVersionTest,
                         ::testing::Values(SVersionCase{"OpenSSL 3.0.13 30 Jan 2024", true, false},
                                           SVersionCase{"OpenSSL 1.1.1w  11 Sep 2023", true, true},
                                           SVersionCase{"OpenSSL 0.9.8zh 3 Dec 2015", true, true},
                                           SVersionCase{"LibreSSL 2.8.3", false, false},
                                           SVersionCase{"OpenSSL3.0", false, false},
                                           SVersionCase{nullptr, false, false}));

TEST(CryptoVersionCheckTest, WithoutVersionFunctionsNothingIsRecognised)
{
    // An earlier load may have filled either slot, so both are emptied to reach the case where
    // there is nothing to ask.
    g_OpenSSL_fptr_OpenSSL_version = nullptr;
    g_OpenSSL_fptr_SSLeay_version = nullptr;
    g_OpenSSL_isLegacyVersion = true;
    EXPECT_FALSE(CGlobal::checkOpenSSLVersion());
    EXPECT_TRUE(g_OpenSSL_isLegacyVersion);
}

} // namespace
