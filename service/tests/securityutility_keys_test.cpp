// Signer keys imported into the rpm fake's key ring from archives and key files, with the real tar.
#include "securityutility_support.h"

namespace {

// A key exported by gpg, whose key id gpg gave as 9D60640B7EE2975D, made at 0x6b29a386.
const char kKnownAnswerKey[] = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
                               "\n"
                               "mDMEaymjhhYJKwYBBAHaRw8BAQdAXjzXzvRIC0ktBIHLkok8HPAaidZiZUFmsyHG\n"
                               "aXvek4S0Hktub3duIGFuc3dlciA8a2F0QHZ5bi5pbnZhbGlkPoiQBBMWCAA4FiEE\n"
                               "Hcmek1G1d0P9pbbBnWBkC37il10FAmspo4YCGwMFCwkIBwIGFQoJCAsCBBYCAwEC\n"
                               "HgECF4AACgkQnWBkC37il11esgD8DAg4Rsybhv1AaCZx+g9IDmj+9SvQOyp8BfI9\n"
                               "q2QY5jMA/i/ES9cqcDAVJk1GOQyPUj2DZjtUu5tXkiGXh5TiNl4D\n"
                               "=rnN8\n"
                               "-----END PGP PUBLIC KEY BLOCK-----\n";

// Created and deleted with the suite, because key() hands out references into this list that must
// stay valid through each test.
QList<CTestPgpKey> *g_keys = nullptr;

// Fixture for importing signer keys. Tests put archives or .pub files into m_keys or the
// resources, call importKeysFromArchive, and then compare three records: the paths given to "rpm
// --import", the fake's key ring and the known key file. The flag is true when the keys in the
// directory are to be used and false for the build's own archive.
class SecurityKeysTest : public CSecurityTest
{
protected:
    static void SetUpTestSuite()
    {
        // The base class's set-up is hidden by this one and has to be called by name.
        CSecurityTest::SetUpTestSuite();
        g_keys = new QList<CTestPgpKey>;
        for (quint32 created : {0x61000001u, 0x61000002u, 0x61000003u})
            g_keys->append(makePgpKey(created));
    }
    static void TearDownTestSuite()
    {
        delete g_keys;
        g_keys = nullptr;
    }

    static const CTestPgpKey &key(int index) { return g_keys->at(index); }

    // A gzip-compressed tar archive of key files, made by tar.
    void writeArchive(const QString &path, const QMap<QString, QByteArray> &files)
    {
        // The members are written to a scratch directory and tar runs inside it, so the archive
        // holds bare names such as "A.pub". For the same reason the archive path must be absolute.
        QTemporaryDir scratch;
        QDir().mkpath(QFileInfo(path).path());
        for (auto it = files.begin(); it != files.end(); ++it)
            writeBytes(scratch.filePath(it.key()), it.value());
        // QMap returns its keys sorted, so the members enter the archive in name order.
        runOk("tar", QStringList{"-czf", path} + files.keys(), scratch.path());
    }
    QStringList importedPaths() const
    {
        QStringList paths;
        for (const QStringList &call : m_fakes.calls("rpm")) {
            // value(0) gives an empty string for a call without arguments, where first() would not
            // be allowed.
            if (call.value(0) == "--import")
                paths << call.mid(1);
        }
        return paths;
    }
    QString keyFile(const QString &name) const { return m_keys + "/" + name; }

    QString m_keys = m_root.path() + "/keys";
    // The key ring file lies under the test's root, so each test starts without the keys of the
    // one before.
    CRpmModel m_rpm{m_root.path() + "/rpmdb/keyring"};
};

TEST_F(SecurityKeysTest, ArchiveOfTwoNewKeysIsImportedAndRecorded)
{
    writeArchive(keyFile("signers.tar.gz"), {{"A.pub", key(0).armored}, {"B.pub", key(1).armored}});

    EXPECT_EQ(utility().importKeysFromArchive(m_keys, true), 0) << logText();
    EXPECT_TRUE(logged(CLogger::Info, "Successfully unzipped the signers.tar.gz file"));
    // The paths lie in m_keys itself: given archives are unpacked beside the archive and then
    // handled like loose key files.
    EXPECT_EQ(importedPaths(), (QStringList{keyFile("A.pub"), keyFile("B.pub")}));
    EXPECT_EQ(m_rpm.keyring(), (QStringList{key(0).packageName(), key(1).packageName()}));
    // The test never writes this file, so the import has to create it, with a ";" after the last
    // name too.
    EXPECT_EQ(QString::fromUtf8(readBytes(knownKeyFile())), key(0).packageName() + ";" + key(1).packageName() + ";");
    EXPECT_TRUE(logged(CLogger::Info, QString("Successfully written key=[%1] into GPG key file").arg(key(1).packageName())));
}

TEST_F(SecurityKeysTest, DirectoryWithoutKeysGivesOne)
{
    // The file does not end in .pub, so it counts neither as an archive nor as a key.
    writeBytes(keyFile("readme.txt"), "no keys here");

    EXPECT_EQ(utility().importKeysFromArchive(m_keys, true), 1);
    EXPECT_TRUE(logged(CLogger::Info, "No collection of public keys found. Trying to update all individual keys available "
                                      "in the location."));
    EXPECT_TRUE(logged(CLogger::Warn, "No Keys to import. Verification of components might have a problem."));
}

TEST_F(SecurityKeysTest, KeysInstalledAndKnownAreNotImportedAgain)
{
    for (int i = 0; i < 2; ++i) {
        // Gives A.pub for i = 0 and B.pub for i = 1.
        writeBytes(keyFile(QString("%1.pub").arg(QChar('A' + i))), key(i).armored);
        m_rpm.installKey(key(i).packageName());
    }
    // Both records name the keys: the key ring and the known key file. The files are then dropped
    // from the list of keys to import.
    writeBytes(knownKeyFile(), (key(0).packageName() + ";" + key(1).packageName() + ";").toUtf8());

    // Nothing is imported, yet the result is 0, because the keys are already in place. A directory
    // without any key gives 1 instead.
    EXPECT_EQ(utility().importKeysFromArchive(m_keys, true), 0);
    EXPECT_TRUE(logged(CLogger::Info, "Removed the key=[A.pub] from the list"));
    EXPECT_TRUE(logged(CLogger::Info, "Removed the key=[B.pub] from the list"));
    EXPECT_TRUE(logged(CLogger::Warn, "Found no new keys to import from the input set of public keys"));
    EXPECT_TRUE(importedPaths().isEmpty());
}

TEST_F(SecurityKeysTest, OnlyTheNewKeyIsImported)
{
    for (int i = 0; i < 3; ++i)
        writeBytes(keyFile(QString("%1.pub").arg(QChar('A' + i))), key(i).armored);
    // Keys 0 and 1 are installed and recorded, and key 2 is neither, so only C.pub may remain.
    m_rpm.installKey(key(0).packageName());
    m_rpm.installKey(key(1).packageName());
    writeBytes(knownKeyFile(), (key(0).packageName() + ";" + key(1).packageName() + ";").toUtf8());

    EXPECT_EQ(utility().importKeysFromArchive(m_keys, true), 0) << logText();
    EXPECT_EQ(importedPaths(), QStringList{keyFile("C.pub")});
    EXPECT_TRUE(logged(CLogger::Error, "The command [rpm -qa] did not run correctly."));
    // Checks the end only: the name of the new key goes after the two entries that were there
    // before.
    EXPECT_TRUE(readBytes(knownKeyFile()).endsWith(key(2).packageName().toUtf8() + ";"));
}

// The key id comes from the key, whatever the file is called; gpg gave the answer.
TEST_F(SecurityKeysTest, KeyIdIsReadFromTheKeyItself)
{
    // The file is named after a different key, and that key is both installed and recorded below.
    // An id taken from the file name would look known already, and the import would be skipped.
    writeBytes(keyFile("0BADC0DE.pub"), kKnownAnswerKey);
    m_rpm.installKey("gpg-pubkey-0badc0de-5f000000");
    writeBytes(knownKeyFile(), "gpg-pubkey-0badc0de-5f000000;");

    EXPECT_EQ(utility().importKeysFromArchive(m_keys, true), 0) << logText();
    EXPECT_EQ(importedPaths(), QStringList{keyFile("0BADC0DE.pub")});
    // The new entry is built from the key's data: 7ee2975d is the last eight digits of its id in
    // lower case, and 6b29a386 is its creation time in hexadecimal.
    EXPECT_EQ(readBytes(knownKeyFile()), "gpg-pubkey-0badc0de-5f000000;gpg-pubkey-7ee2975d-6b29a386;");
}

TEST_F(SecurityKeysTest, FileWithoutAKeyIsNotImported)
{
    // Has the right first and last lines around a body that yields no key id, so the frame and the
    // .pub ending are not enough to reach rpm.
    writeBytes(keyFile("junk.pub"), "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbm90IGEga2V5\n-----END PGP PUBLIC KEY BLOCK-----\n");

    // The only candidate is dropped, which leaves nothing to import and gives 1.
    EXPECT_EQ(utility().importKeysFromArchive(m_keys, true), 1);
    EXPECT_TRUE(logged(CLogger::Error, "Unable to read the key ID of the public key=[junk.pub]. It will not be imported."));
    EXPECT_TRUE(importedPaths().isEmpty());
}

TEST_F(SecurityKeysTest, BrokenArchiveLeavesTheKeyFilesToImport)
{
    writeBytes(keyFile("broken.tar.gz"), "not an archive");
    // A good key beside the broken archive. The archive's failure is logged, but it must not stop
    // this key, and the result stays 0.
    writeBytes(keyFile("A.pub"), key(0).armored);

    EXPECT_EQ(utility().importKeysFromArchive(m_keys, true), 0) << logText();
    EXPECT_TRUE(logged(CLogger::Error, "Failed to open the TAR file to access the public keys. Verification of components "
                                       "might fail."));
    EXPECT_EQ(importedPaths(), QStringList{keyFile("A.pub")});
}

// Without given keys, the build's archive is imported on its own, never with keys found beside it.
TEST_F(SecurityKeysTest, BuiltInArchiveIsImportedAlone)
{
    // The archive lies among the resources, while the directory passed to the call holds another
    // valid key that must be left alone.
    writeArchive(resource("NVL-GPG-Public-Keys.tar.gz"), {{"A.pub", key(0).armored}});
    writeBytes(keyFile("planted.pub"), key(1).armored);
    const QStringList before = treeOf(m_keys);

    EXPECT_EQ(utility().importKeysFromArchive(m_keys, false), 0) << logText();
    // Key 1 is missing from the ring, so planted.pub was not picked up even though it lies in the
    // directory given.
    EXPECT_EQ(m_rpm.keyring(), QStringList{key(0).packageName()});
    // The directory is unchanged, so the archive and its A.pub were not unpacked there.
    EXPECT_EQ(treeOf(m_keys), before);
    // The temporary directory is empty again as well: no copy of the archive and no unpacked key
    // stays behind.
    EXPECT_EQ(treeOf(CGlobal::tempDirectory().absolutePath()), QStringList());
}

TEST_F(SecurityKeysTest, MissingBuiltInArchiveGivesOne)
{
    // The resource is never written in this test. A build without its archive must report an error
    // instead of falling back to the keys in m_keys.
    EXPECT_EQ(utility().importKeysFromArchive(m_keys, false), 1);
    EXPECT_TRUE(logged(CLogger::Error, QString("The TAR file=[%1] could not be copied to the stagingDirectory=[%2]. "
                                               "Verification will fail.")
                                           .arg(resource("NVL-GPG-Public-Keys.tar.gz"), m_keys)));
}

} // namespace
