// The update manager's files proved against signed hash lists and the build's per-version lists.
#include "securityutility_support.h"

#include "global/opensslloader.h"

#include <functional>

namespace {

// Lays out an update manager's files in a staging directory, puts a hash list beside them and
// checks what verifyUpdateManagerFiles answers: 0 when the files are proved, 1 when they are not.
// Proof comes from a signed aggregate list, a signed legacy list, or a per-version list in the
// resource directory chosen by the build file names. The lists are signed with keys made once per
// suite. Order matters in the tests: files changed after the signing meet a valid signature and a
// wrong digest.
const QStringList kCurrentFiles{"gatherlogs.sh",       "x64/nvoncfg",            "x64/kol_bin_x64",
                                "x64/kol_service_x64", "x64/kol_drop_table_x64", "x64/libnvoncfg64.so",
                                "x64/kol_migration_x64"};
// The order counts: writeLegacyList digests the sha512sum lines in this order, so moving a name
// gives another digest.
const QStringList kOlderFiles{"gatherlogs.sh",         "x64/nvoncfg",              "x64/nvkol_bin_x64",
                              "x64/nvkol_service_x64", "x64/nvkol_drop_table_x64", "x64/libnvoncfg64.so",
                              "x64/nvkol_migration_x64"};

QTemporaryDir *g_keys = nullptr;
CTestRsaKey *g_current = nullptr;  // the current update manager's signer
CTestRsaKey *g_older = nullptr;    // the older update manager's signer
CTestRsaKey *g_attacker = nullptr; // anyone else

// Runs while a signature is being checked, after the signed bytes were digested.
std::function<void()> g_duringCheck;
OpenSSL_fptr_EVP_DigestVerifyFinal_t g_verifyFinal = nullptr;

// Takes the place of the loader's EVP_DigestVerifyFinal pointer. It runs g_duringCheck first and
// then passes the arguments on unchanged, so the verdict is still the library's.
int verifyFinalAfterHook(EVP_MD_CTX *context, const unsigned char *signature, size_t length)
{
    g_duringCheck();
    return g_verifyFinal(context, signature, length);
}

class SecurityUpdateManagerTest : public CSecurityTest
{
protected:
    static void SetUpTestSuite()
    {
        // This static function hides the base's, so googletest runs only this one; without the
        // call libcrypto would not be loaded before the first host root is set.
        CSecurityTest::SetUpTestSuite();
        g_keys = new QTemporaryDir;
        g_current = new CTestRsaKey(makeRsaKey(g_keys->path(), "current"));
        g_older = new CTestRsaKey(makeRsaKey(g_keys->path(), "older"));
        g_attacker = new CTestRsaKey(makeRsaKey(g_keys->path(), "attacker"));
    }
    static void TearDownTestSuite()
    {
        delete g_current;
        delete g_older;
        delete g_attacker;
        delete g_keys;
    }

    SecurityUpdateManagerTest()
    {
        // The base constructor has made the resource directory, which the copy needs. The current
        // key goes in as SPKI and the older one as PKCS#1, so the tests cover both forms.
        QFile::copy(g_current->spki, resource("NEWTESK5.pem"));
        QFile::copy(g_older->pkcs1, resource("TESK5.rsa"));
    }

    void writeUpdateManager(const QStringList &files)
    {
        for (const QString &file : files)
            writeBytes(stage(file), "contents of " + file.toUtf8());
    }
    void writeAggregateList(const QByteArray &list, const CTestRsaKey &signer)
    {
        writeBytes(stage("kol_aggr_linux64.hash"), list);
        signFile(stage("kol_aggr_linux64.hash"), stage("kol_aggr_linux64.compsig"), signer);
    }
    // The legacy list as the maker builds it: the digest of the files' sha512sum lines.
    void writeLegacyList(const QStringList &files, const CTestRsaKey &signer)
    {
        // Runs in the staging directory so that the inner lines carry the relative names, which
        // are digested too. The outer sha512sum reads a pipe and prints one line: digest, two
        // spaces and a dash.
        const QByteArray line = runOk("sh", {"-c", "sha512sum " + files.join(' ') + " | sha512sum"}, m_stage);
        writeBytes(stage("kol_linux64.hash"), line);
        signFile(stage("kol_linux64.hash"), stage("kol_linux64.compsig"), signer);
    }
};

TEST_F(SecurityUpdateManagerTest, AggregateListProvesTheFiles)
{
    writeUpdateManager(kCurrentFiles);
    writeAggregateList(listOf(kCurrentFiles), *g_current);
    const QString workingDirectory = QDir::currentPath();

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 0) << logText();
    for (const QString &file : kCurrentFiles)
        EXPECT_TRUE(logged(CLogger::Info, QString("Verification of %1 has succeeded").arg(file)));
    EXPECT_EQ(QDir::currentPath(), workingDirectory);
}

TEST_F(SecurityUpdateManagerTest, AggregateListFailsWhenAListedFileChanges)
{
    writeUpdateManager(kCurrentFiles);
    writeAggregateList(listOf(kCurrentFiles), *g_current);
    // Written after the list was signed: the signature still holds, and the digest comparison
    // alone has to refuse the file.
    writeBytes(stage("x64/kol_service_x64"), "replaced service");

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 1);
    EXPECT_TRUE(logged(CLogger::Error, "Verification failed for x64/kol_service_x64"));
}

// The list fits the files, so only its signature is wrong. The signer's public key lies in the
// staging directory under the name of the real one, and answer 1 shows that this copy is not the
// one used.
TEST_F(SecurityUpdateManagerTest, ForgedListWithAPlantedKeyIsRefused)
{
    writeUpdateManager(kCurrentFiles);
    writeAggregateList(listOf(kCurrentFiles), *g_attacker);
    const QByteArray planted = readBytes(g_attacker->spki);
    writeBytes(stage("NEWTESK5.pem"), planted);

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 1);
    EXPECT_TRUE(logged(CLogger::Error, "EVP_DigestVerifyFinal failure")) << logText();
    EXPECT_EQ(readBytes(stage("NEWTESK5.pem")), planted);
}

TEST_F(SecurityUpdateManagerTest, UpperCaseDigestsProveLowerCaseOnes)
{
    writeUpdateManager(kCurrentFiles);
    QByteArray list;
    for (const QByteArray &line : listOf(kCurrentFiles).split('\n')) {
        // Splitting after the last newline leaves one empty piece, which is skipped. A SHA-512
        // digest is 64 bytes, 128 hex digits; the rest of the line keeps its case because paths
        // are compared exactly.
        if (!line.isEmpty())
            list += line.left(128).toUpper() + line.mid(128) + "\n";
    }
    writeAggregateList(list, *g_current);

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 0) << logText();
}

TEST_F(SecurityUpdateManagerTest, AggregateListIsUsedWhenBothAreThere)
{
    writeUpdateManager(kCurrentFiles);
    writeAggregateList(listOf(kCurrentFiles), *g_current);
    writeBytes(stage("kol_linux64.hash"), "not the files' digest  -\n");

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 0) << logText();
    EXPECT_FALSE(logged(CLogger::Error, "Hash strings of KOL files in KDP did not match with the hash strings carried by VYN"));
}

struct SHashCase
{
    const char *name;
    const char *list;
    const char *digest;
};

class SecurityFindHashTest : public SecurityUpdateManagerTest, public ::testing::WithParamInterface<SHashCase>
{
};

TEST_P(SecurityFindHashTest, PathFieldIsComparedExactly)
{
    EXPECT_EQ(utility().findHashForFile(GetParam().list, "x64/kol_bin_x64"), QString(GetParam().digest));
}

// The asked path is a prefix of the first path in LongerPathFirst and a suffix of the first in
// DirectoryAbove, so a substring search would give aa01 instead of bb02. BinaryMark has
// sha512sum's asterisk in place of the second space, and WindowsLines needs the carriage return
// dropped before the comparison.
INSTANTIATE_TEST_SUITE_P(
    Lists, SecurityFindHashTest,
    ::testing::Values(SHashCase{"Exact", "aa01  gatherlogs.sh\nbb02  x64/kol_bin_x64\n", "bb02"},
                      SHashCase{"LongerPathFirst", "aa01  x64/kol_bin_x64.old\nbb02  x64/kol_bin_x64\n", "bb02"},
                      SHashCase{"DirectoryAbove", "aa01  old/x64/kol_bin_x64\nbb02  x64/kol_bin_x64\n", "bb02"},
                      SHashCase{"OtherCase", "aa01  X64/KOL_BIN_X64\n", ""},
                      SHashCase{"BinaryMark", "aa01 *x64/kol_bin_x64\n", "aa01"},
                      SHashCase{"WindowsLines", "aa01  gatherlogs.sh\r\nbb02  x64/kol_bin_x64\r\n", "bb02"},
                      SHashCase{"NotListed", "aa01  gatherlogs.sh\n", ""},
                      SHashCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<SHashCase> &info) { return info.param.name; });

// Whoever can write the staging directory swaps the signed list for one of their own files while
// its signature is checked: the list proved is the list used.
TEST_F(SecurityUpdateManagerTest, AListSwappedDuringItsCheckIsNotUsed)
{
    struct Case
    {
        const char *list;
        QStringList files;
        std::function<void(const QStringList &)> write;
        const char *error;
    };
    const Case cases[] = {
        {"kol_aggr_linux64.hash", kCurrentFiles, [this](const QStringList &files) { writeAggregateList(listOf(files), *g_current); },
         "Verification failed for x64/nvoncfg"},
        {"kol_linux64.hash", kOlderFiles, [this](const QStringList &files) { writeLegacyList(files, *g_older); },
         "Hash strings of KOL files in KDP did not match with the hash strings carried by VYN"},
    };
    for (const Case &c : cases) {
        // The second case must not find the first one's aggregate list, which is preferred to the
        // legacy one.
        QDir(m_stage).removeRecursively();
        writeUpdateManager(c.files);
        c.write(c.files);
        const QByteArray proved = readBytes(stage(c.list));
        const QByteArray signature = readBytes(stage(QString(c.list).replace(".hash", ".compsig")));
        writeBytes(stage("x64/nvoncfg"), "planted tool");
        c.write(c.files); // the list of the planted files, without its signature below
        const QByteArray forged = readBytes(stage(c.list));
        writeBytes(stage(QString(c.list).replace(".hash", ".compsig")), signature);
        // The check starts on the true pair of list and signature, over files that already hold
        // the planted tool. The proved list must fail them; the forged list would pass them.
        writeBytes(stage(c.list), proved);

        g_verifyFinal = g_OpenSSL_fptr_EVP_DigestVerifyFinal;
        // Holds references to this round's locals, so the hook must be out before the round ends.
        g_duringCheck = [&] { writeBytes(stage(c.list), forged); };
        g_OpenSSL_fptr_EVP_DigestVerifyFinal = verifyFinalAfterHook;
        const int result = utility().verifyUpdateManagerFiles(m_stage);
        // Left in place, the hook would be saved as g_verifyFinal in the next round and call
        // itself without end.
        g_OpenSSL_fptr_EVP_DigestVerifyFinal = g_verifyFinal;

        // Shows that the hook ran: without the swap the result and the message would be the same.
        EXPECT_EQ(readBytes(stage(c.list)), forged) << c.list;
        EXPECT_EQ(result, 1) << c.list;
        EXPECT_TRUE(logged(CLogger::Error, c.error)) << c.list << logText();
    }
}

TEST_F(SecurityUpdateManagerTest, LegacyListOfAnOlderUpdateManagerUsesThePkcs1Key)
{
    writeUpdateManager(kOlderFiles);
    writeLegacyList(kOlderFiles, *g_older);

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 0) << logText();
    EXPECT_TRUE(logged(CLogger::Info, "Verification of kol hash has succeeded"));
}

TEST_F(SecurityUpdateManagerTest, LegacyListOfTheCurrentUpdateManagerUsesTheSpkiKey)
{
    writeUpdateManager(kCurrentFiles);
    // Names version 880, but the resource directory has no kol880.sha512, so answer 0 can come
    // only from the signed list.
    writeBytes(stage("kol880_b45.txt"), "build 45");
    writeLegacyList(kCurrentFiles, *g_current);

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 0) << logText();
}

TEST_F(SecurityUpdateManagerTest, LegacyListFailsWhenAFileIsMissing)
{
    writeUpdateManager(kOlderFiles);
    writeLegacyList(kOlderFiles, *g_older);
    QFile::remove(stage("x64/nvkol_migration_x64"));

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 1);
    EXPECT_TRUE(logged(CLogger::Error, "Hash strings of KOL files in KDP did not match with the hash strings carried by VYN"));
}

TEST_F(SecurityUpdateManagerTest, LegacyListWithBytesAfterANulIsNotTheLine)
{
    writeUpdateManager(kOlderFiles);
    const QByteArray line = runOk("sh", {"-c", "sha512sum " + kOlderFiles.join(' ') + " | sha512sum"}, m_stage);
    // The length is explicit because the text starts with a NUL: 1 + 8 letters + 1 newline = 10
    // bytes. The signature covers them too, so the refusal comes from comparing the contents; a
    // comparison ending at the NUL would see the right line.
    writeBytes(stage("kol_linux64.hash"), line.trimmed() + QByteArray("\0unlisted\n", 10));
    signFile(stage("kol_linux64.hash"), stage("kol_linux64.compsig"), *g_older);

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 1);
    EXPECT_TRUE(logged(CLogger::Error,
                       "Hash strings of KOL files in KDP did not match with the hash strings carried by VYN"));
}

TEST_F(SecurityUpdateManagerTest, BuiltInVersionListProvesTheFiles)
{
    writeUpdateManager(kCurrentFiles);
    writeBytes(stage("kol880_b45.txt"), "build 45");
    writeBytes(resource("kol880.sha512"), listOf(kCurrentFiles));
    CSecurityUtilityLinux security = utility();

    EXPECT_EQ(security.verifyUpdateManagerFiles(m_stage), 0) << logText();
    EXPECT_TRUE(logged(CLogger::Info, "The SHA512 verification of version=[880] has succeeded. Running verified KOL."));
    EXPECT_TRUE(logged(CLogger::Info, "The verification of KOL Files for version=[880] has succeeded."));
    EXPECT_EQ(security.stagingDirectory(), m_stage);
}

TEST_F(SecurityUpdateManagerTest, VersionListPlantedInTheStagingDirectoryIsIgnored)
{
    writeUpdateManager(kCurrentFiles);
    writeBytes(stage("kol880_b45.txt"), "build 45");
    writeBytes(resource("kol880.sha512"), listOf(kCurrentFiles));
    writeBytes(stage("x64/kol_bin_x64"), "replaced program");
    // Made after the program was replaced, so this list fits the staged files and would pass them;
    // the resource directory's list does not.
    writeBytes(stage("kol880.sha512"), listOf(kCurrentFiles));
    const QStringList before = treeOf(m_stage);

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 1);
    EXPECT_TRUE(logged(CLogger::Error, "The SHA512 verification of version=[880] has failed. KOL not verified."));
    EXPECT_TRUE(logged(CLogger::Error, "The Output of the KOL verification command is [gatherlogs.sh: OKx64/nvoncfg: OK"
                                       "x64/kol_bin_x64: FAILEDx64/kol_service_x64: OKx64/kol_drop_table_x64: OK"
                                       "x64/libnvoncfg64.so: OKx64/kol_migration_x64: OK]."))
        << logText();
    EXPECT_EQ(treeOf(m_stage), before);
}

TEST_F(SecurityUpdateManagerTest, WithoutListOrBuildFileTheVersionIsUnknown)
{
    writeUpdateManager(kCurrentFiles);

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 1);
    EXPECT_TRUE(logged(CLogger::Error, QString("The NVKOL version cannot be determined at stagingDirectory=[%1]. Staging "
                                               "will fail.")
                                           .arg(m_stage)))
        << logText();
}

// One proved version is enough. The missing list for 790 is logged as an error, yet 880 is still
// tried and the answer is 0.
TEST_F(SecurityUpdateManagerTest, SecondVersionPassesWhenTheFirstHasNoList)
{
    writeUpdateManager(kCurrentFiles);
    writeBytes(stage("kol790_b3.txt"), "build 3");
    writeBytes(stage("kol880_b45.txt"), "build 45");
    writeBytes(resource("kol880.sha512"), listOf(kCurrentFiles));

    EXPECT_EQ(utility().verifyUpdateManagerFiles(m_stage), 0) << logText();
    EXPECT_TRUE(logged(CLogger::Error, "The SHA512 file=[kol790.sha512] could not be copied"));
    EXPECT_TRUE(logged(CLogger::Info, "The verification of KOL Files for version=[880] has succeeded."));
}

TEST_F(SecurityUpdateManagerTest, VersionsComeFromTheBuildFileNames)
{
    // The answer keeps the order of the names, not of the numbers. The third name also holds 880
    // and adds no second entry.
    EXPECT_EQ(utility().versionsFromBuildFiles({"kol880_b45.txt", "nvkol790_b3.txt", "KOL880_b45.txt"}),
              (QStringList{"880", "790"}));
}

} // namespace
