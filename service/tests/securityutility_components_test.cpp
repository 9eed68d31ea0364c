// Component and package verification against the real sha512sum and the rpm fake.
#include "securityutility_support.h"

namespace {

// Fixture for verifying staged packages, with the real sha512sum and a fake rpm whose key ring is
// a file under the test's own root. Five generated keys live for the whole suite. The signers of
// keys 0 to 3 go into the accepted list before each test body runs, and key 4 stays outside it. A
// test stages files, writes the built-in list, fills the key ring, and then checks the result, the
// log and the recorded rpm calls.
class SecurityComponentsTest : public CSecurityTest
{
protected:
    // Hides the base class's function of the same name, so the base's has to be called explicitly.
    // SecurityFallbackTest inherits this function and googletest runs it again for that suite,
    // which is why the list is created here and not once at program start.
    static void SetUpTestSuite()
    {
        CSecurityTest::SetUpTestSuite();
        s_keys = new QList<CTestPgpKey>;
        // Each key gets its own creation time. The time is the last part of a key package's name,
        // so the names differ too.
        for (quint32 created : {0x5f000001u, 0x5f000002u, 0x5f000003u, 0x5f000004u, 0x60000005u})
            s_keys->append(makePgpKey(created));
    }
    static void TearDownTestSuite()
    {
        // Resetting the pointer lets the next suite that uses this fixture start from a fresh
        // list.
        delete s_keys;
        s_keys = nullptr;
    }

    SecurityComponentsTest()
    {
        // Stops at 3: key 4 must not become an accepted signer, or the outsider cases would pass
        // through the signature.
        for (int i = 0; i < 4; ++i)
            m_accepted << key(i).signer();
    }

    // Keys 0 to 3 are the accepted ones, 4 an outsider's.
    static const CTestPgpKey &key(int index) { return s_keys->at(index); }

    // Puts the accepted keys into the fake's key ring, so that the key import of verifyComponents
    // finds nothing missing and needs no key files among the resources.
    void installAcceptedKeys()
    {
        for (int i = 0; i < 4; ++i)
            m_rpm.installKey(key(i).packageName());
    }
    // The default text makes an empty file, which is not the same as no file: with the file
    // absent, signer checks fail (see WithoutKnownKeyFileEverySignerCheckFails).
    void writeKnownKeyFile(const QByteArray &text = QByteArray()) { writeBytes(knownKeyFile(), text); }
    // The built-in unsigned-components list, made from these staged files.
    void listInResources(const QStringList &names) { writeBytes(resource("kdpUnsignedComponents.sha512"), listOf(names)); }
    // Picks the recorded rpm calls whose first argument equals the option exactly, so "-q" does
    // not also count "-qpi" or "-qa".
    QList<QStringList> rpmCallsStarting(const QString &option) const
    {
        QList<QStringList> found;
        for (const QStringList &call : m_fakes.calls("rpm")) {
            if (!call.isEmpty() && call.first() == option)
                found << call;
        }
        return found;
    }

    static QList<CTestPgpKey> *s_keys;
    // The path is built from m_root, which the base class has already constructed. Each test gets
    // its own root and so its own key ring.
    CRpmModel m_rpm{m_root.path() + "/rpmdb/keyring"};
};

QList<CTestPgpKey> *SecurityComponentsTest::s_keys = nullptr;

TEST_F(SecurityComponentsTest, ListedPackagesAreProvedAndNoneIsSkipped)
{
    writeBytes(stage("a.kpak"), "first package");
    writeBytes(stage("b.kpak"), "second package");
    // The sums are taken from the files as they are now, so files must be staged before this call.
    // A later change to a file makes it differ from its line.
    listInResources({"a.kpak", "b.kpak"});
    writeKnownKeyFile();
    installAcceptedKeys();

    // The streamed log is printed only when the expectation fails, and then shows which step
    // refused.
    EXPECT_EQ(utility().verifyComponents(m_stage), 0) << logText();
    for (const char *name : {"a.kpak", "b.kpak"})
        EXPECT_TRUE(logged(CLogger::Info, QString("The verification of the component=[%1] succeeded. It has been removed "
                                                  "from componentList.")
                                              .arg(name)));
    EXPECT_TRUE(logged(CLogger::Info, "The verification of the entire component list has succeeded."));
    EXPECT_TRUE(logged(CLogger::Info, "SHA512SUM verification of KPAKs has succeeded. Proceeding to RPM verification."));
}

TEST_F(SecurityComponentsTest, StagingDirectoryWithoutPackagesPassesAfterTheKeyImport)
{
    writeKnownKeyFile();
    installAcceptedKeys();
    EXPECT_EQ(utility().verifyComponents(m_stage), 0) << logText();
    // Exactly one "-q" call shows that the key ring is still queried when there is nothing to
    // verify.
    EXPECT_EQ(rpmCallsStarting("-q").size(), 1);
    EXPECT_TRUE(logged(CLogger::Info, "Checksig verification of RPMs has succeeded."));
}

TEST_F(SecurityComponentsTest, AlteredPackageFailsBeforeTheRpmCheck)
{
    writeBytes(stage("a.kpak"), "first package");
    writeBytes(stage("b.kpak"), "second package");
    listInResources({"a.kpak", "b.kpak"});
    // Written after the list, so the line for b.kpak still holds the sum of the old content while
    // a.kpak matches its own.
    writeBytes(stage("b.kpak"), "second package, altered");

    EXPECT_EQ(utility().verifyComponents(m_stage), 1);
    EXPECT_TRUE(logged(CLogger::Error, "The verification failed. The components not verified are=[b.kpak]."));
    EXPECT_TRUE(logged(CLogger::Error, "SHA512SUM verification of KPAKs has failed."));
    // No rpm call at all: a failed sum ends the run before even the key ring is queried.
    EXPECT_TRUE(m_fakes.calls("rpm").isEmpty());
}

TEST_F(SecurityComponentsTest, NameProvedOnlyByItsOwnLine)
{
    // The name "ax.kpak" ends with "x.kpak". A plain text search for "x.kpak: OK" in the sha512sum
    // output would also hit the line "ax.kpak: OK" and prove the unlisted package.
    writeBytes(stage("ax.kpak"), "listed package");
    listInResources({"ax.kpak"});
    // Staged after the list was made and absent from it, so no line of the output belongs to this
    // name.
    writeBytes(stage("x.kpak"), "package of no list");

    EXPECT_EQ(utility().verifyComponents(m_stage), 1);
    EXPECT_TRUE(logged(CLogger::Error, "The component [x.kpak] was not found in the RPM checksig command output."));
    EXPECT_TRUE(logged(CLogger::Error, "The verification failed. The components not verified are=[x.kpak]."));
}

TEST_F(SecurityComponentsTest, ListPlantedInTheStagingDirectoryIsIgnored)
{
    writeBytes(stage("a.kpak"), "listed package");
    listInResources({"a.kpak"});
    writeBytes(stage("evil.kpak"), "package the image vouches for");
    // The planted list is correct for both packages. If it were read, the run would pass, so the
    // result 1 shows that the list came from the resources.
    const QByteArray planted = listOf({"a.kpak", "evil.kpak"});
    writeBytes(stage("kdpUnsignedComponents.sha512"), planted);

    EXPECT_EQ(utility().verifyComponents(m_stage), 1);
    EXPECT_TRUE(logged(CLogger::Error, "The verification failed. The components not verified are=[evil.kpak]."));
    // The planted file must also survive: the built-in list may neither overwrite it nor cause its
    // removal.
    EXPECT_EQ(readBytes(stage("kdpUnsignedComponents.sha512")), planted);
}

TEST_F(SecurityComponentsTest, MissingBuiltInListFailsThePackages)
{
    // No list is written to the resources here. Its absence has to count as a failure, not as a
    // list with nothing to check.
    writeBytes(stage("a.kpak"), "package");

    EXPECT_EQ(utility().verifyComponents(m_stage), 1);
    EXPECT_TRUE(logged(CLogger::Error, QString("The SHA512 file=[kdpUnsignedComponents.sha512] could not be copied to the "
                                               "stagingDirectory=[%1]. Verification will fail.")
                                           .arg(m_stage)));
}

TEST_F(SecurityComponentsTest, SignedPackageOfAnAcceptedKeyIsProved)
{
    writeKnownKeyFile();
    installAcceptedKeys();
    writeBytes(stage("tool.rpm"), "signed package");
    // Key 1, not key 0, so that a check looking only at the first accepted key would fail.
    m_rpm.addPackage("tool.rpm", key(1).keyId());

    EXPECT_EQ(utility().verifyComponents(m_stage), 0) << logText();
    EXPECT_TRUE(logged(CLogger::Info, "Checksig verification of tool.rpm has been completed successfully. Proceeding to "
                                      "Signer verification."));
    EXPECT_TRUE(logged(CLogger::Info, "Signer information for the component=[tool.rpm] verified."));
    // The "-qpi" output includes the package's description, which whoever builds the package can
    // fill freely. The signer must therefore not be taken from there.
    EXPECT_TRUE(rpmCallsStarting("-qpi").isEmpty());
}

// An unsigned package passes rpm's digest check; its description claims an accepted key.
TEST_F(SecurityComponentsTest, UnsignedPackageImitatingAnAcceptedKeyIsRefused)
{
    writeKnownKeyFile();
    installAcceptedKeys();
    writeBytes(stage("evil.rpm"), "unsigned package");
    // The empty signer means unsigned and true means the digests are good. The last argument is a
    // description worded like the signature line that rpm prints, naming key 0.
    m_rpm.addPackage("evil.rpm", QString(), true,
                     QString("Signature   : RSA/SHA256, Mon Jan  1 00:00:00 2024, Key ID %1").arg(key(0).keyId()));
    // One object serves all the calls below. verifySigner gets a bare file name, unlike
    // checksigOne and hasKnownKey with their full paths, so it is called after verifyComponents
    // has been given the directory.
    CSecurityUtilityLinux security = utility();

    EXPECT_EQ(security.verifyComponents(m_stage), 1);
    // The unproved package gets a second chance by checksum. No built-in list exists in this test,
    // so that fails as well.
    EXPECT_TRUE(logged(CLogger::Info, "1 components could not be verified through signature; verifying them using checksum"));
    EXPECT_TRUE(logged(CLogger::Error, "The verification failed. The components not verified are=[evil.rpm]."));
    EXPECT_EQ(security.verifySigner("evil.rpm"), 1);
    EXPECT_EQ(security.checksigOne(stage("evil.rpm")), 1);
    EXPECT_EQ(security.hasKnownKey(stage("evil.rpm")), 1);
    EXPECT_TRUE(logged(CLogger::Error, QString("RPM %1 key is unknown, rpm query output is [(none)]").arg(stage("evil.rpm"))));
}

// One combination of key ring and built-in list for a package signed by key 4, with the result
// verifyComponents must give.
struct SFallbackCase
{
    const char *name;
    bool keyInstalled; // the signer's key is in rpm's key ring
    bool listed;       // the built-in list holds the package
    int result;
};

class SecurityFallbackTest : public SecurityComponentsTest, public ::testing::WithParamInterface<SFallbackCase>
{
};

// Signed by the outsider's key: NOT OK while the key is missing, an unknown signer once installed;
// either way the list decides.
TEST_P(SecurityFallbackTest, UnprovedSignatureFallsBackToTheList)
{
    writeKnownKeyFile();
    installAcceptedKeys();
    // With the key installed, the signature itself checks and the package gets as far as the
    // signer comparison. Without it, the checksig step already fails.
    if (GetParam().keyInstalled)
        m_rpm.installKey(key(4).packageName());
    writeBytes(stage("other.rpm"), "package of another signer");
    m_rpm.addPackage("other.rpm", key(4).keyId());
    // The unlisted case writes an empty list rather than none, so the failure comes from the
    // missing entry and not from a missing file.
    writeBytes(resource("kdpUnsignedComponents.sha512"), GetParam().listed ? listOf({"other.rpm"}) : QByteArray());

    EXPECT_EQ(utility().verifyComponents(m_stage), GetParam().result) << logText();
    EXPECT_TRUE(logged(CLogger::Info, "1 components could not be verified through signature; verifying them using checksum"));
    // Compares two booleans, so the message must be present when the key is installed and absent
    // when it is not. In the second case the package never reaches the signer step.
    EXPECT_EQ(logged(CLogger::Warn, "Signer could not be verified for other.rpm"), GetParam().keyInstalled);
    EXPECT_EQ(logged(CLogger::Error, "Signer information for the component=[other.rpm] not available in the list of "
                                     "verified NVL public keys. Verification failed."),
              GetParam().keyInstalled);
}

// Covers all four combinations. The result follows the list alone: 0 when listed and 1 when not,
// whatever the key ring holds.
INSTANTIATE_TEST_SUITE_P(Signers, SecurityFallbackTest,
                         ::testing::Values(SFallbackCase{"NotOkListed", false, true, 0},
                                           SFallbackCase{"NotOkUnlisted", false, false, 1},
                                           SFallbackCase{"UnknownSignerListed", true, true, 0},
                                           SFallbackCase{"UnknownSignerUnlisted", true, false, 1}),
                         [](const ::testing::TestParamInfo<SFallbackCase> &info) { return info.param.name; });

TEST_F(SecurityComponentsTest, OnlyTheExactKeyPackageNamesTheSigner)
{
    writeKnownKeyFile();
    installAcceptedKeys();
    // Two decoys carry the short id of key 2: an ordinary package with the id in its name, and a
    // key package name with a wrong last part. Together with the real key package, a search for
    // the id alone would find three names.
    m_rpm.addInstalled(QString("tool-%1-1.0").arg(key(2).shortId));
    m_rpm.addInstalled(QString("gpg-pubkey-%1-xyz").arg(key(2).shortId));
    writeBytes(stage("tool.rpm"), "signed package");
    m_rpm.addPackage("tool.rpm", key(2).keyId());

    EXPECT_EQ(utility().verifyComponents(m_stage), 0) << logText();
}

TEST_F(SecurityComponentsTest, WithoutKnownKeyFileEverySignerCheckFails)
{
    // The keys are installed and the signature is good, so the missing known key file is the only
    // reason left to fail.
    installAcceptedKeys();
    writeBytes(stage("tool.rpm"), "signed package");
    m_rpm.addPackage("tool.rpm", key(0).keyId());

    EXPECT_EQ(utility().verifyComponents(m_stage), 1);
    EXPECT_TRUE(logged(CLogger::Info, "Reading Contents from GPG file:.GPGimportkeys failed"));
    EXPECT_TRUE(logged(CLogger::Error, "GPG key imported list was empty. Verification failed for [tool.rpm]"));
    // Reading the accepted names must not create the file as a side effect.
    EXPECT_FALSE(QFile::exists(knownKeyFile()));
}

TEST_F(SecurityComponentsTest, AcceptedNamesJoinAnExistingKnownKeyFileOnce)
{
    // Starts with a foreign entry that already ends in ";", so it can be seen that old content is
    // kept and new names go after it.
    writeKnownKeyFile("gpg-pubkey-0badc0de-5f000000;");
    CSecurityUtilityLinux security = utility();
    const QStringList first = security.readKnownKeys();
    // The second read finds the names written by the first. If it appended them again, the file
    // and the counts below would show each name twice.
    const QStringList second = security.readKnownKeys();

    QByteArray expected = "gpg-pubkey-0badc0de-5f000000;";
    for (int i = 0; i < 4; ++i)
        expected += key(i).packageName().toUtf8() + ";";
    EXPECT_EQ(readBytes(knownKeyFile()), expected);
    for (const QStringList &keys : {first, second}) {
        // 1 foreign name + 4 accepted names + 1 empty piece = 6.
        EXPECT_EQ(keys.size(), 6); // the empty piece after a last ";" stays
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(keys.count(key(i).packageName()), 1);
    }
}

TEST_F(SecurityComponentsTest, KeyFilesBeyondTheWholeFileLimitAreNotRead)
{
    // One byte over the limit, the smallest size that has to be refused.
    const qint64 size = CGlobal::kWholeFileLimit + 1;
    writeKnownKeyFile("gpg-pubkey-0badc0de-5f000000;");
    // Growing the file pads it with zero bytes and keeps its valid beginning. Only the size can
    // therefore be the reason for a refusal, and the same holds for big.pub below.
    ASSERT_TRUE(QFile::resize(knownKeyFile(), size));
    const QString keys = m_root.path() + "/keys";
    writeBytes(keys + "/big.pub", key(0).armored);
    ASSERT_TRUE(QFile::resize(keys + "/big.pub", size));
    CSecurityUtilityLinux security = utility();

    EXPECT_FALSE(security.appendKnownKey(key(0).packageName()));
    // The refused append must leave the file as it was, neither longer nor cut to the part that
    // was read.
    EXPECT_EQ(QFileInfo(knownKeyFile()).size(), size);
    EXPECT_EQ(security.importKeysFromDirectory(keys), 1);
    EXPECT_TRUE(logged(CLogger::Error, "Unable to read the key ID of the public key=[big.pub]. It will not be imported."));
    EXPECT_TRUE(rpmCallsStarting("--import").isEmpty());
    EXPECT_TRUE(logText().find(QString("The file %1/big.pub has %2 bytes").arg(keys).arg(size).toStdString())
                != std::string::npos);
}

TEST_F(SecurityComponentsTest, NoPackageLeavesAFileInTheStagingDirectory)
{
    writeKnownKeyFile();
    installAcceptedKeys();
    writeBytes(stage("a.kpak"), "package");
    writeBytes(stage("tool.rpm"), "signed package");
    writeBytes(stage("other.rpm"), "unsigned package");
    m_rpm.addPackage("tool.rpm", key(0).keyId());
    m_rpm.addPackage("other.rpm", QString());
    // Sends the three packages down three paths: a.kpak by its sum, tool.rpm by its signature, and
    // other.rpm by the list after its signature check fails.
    listInResources({"a.kpak", "other.rpm"});
    // Taken after everything is staged, so a difference later on can only come from the run
    // itself.
    const QStringList before = treeOf(m_stage);
    const QString workingDirectory = QDir::currentPath();

    EXPECT_EQ(utility().verifyComponents(m_stage), 0) << logText();
    EXPECT_EQ(treeOf(m_stage), before);
    // The working directory belongs to the whole process, so a change left behind would shift
    // relative paths for all other code.
    EXPECT_EQ(QDir::currentPath(), workingDirectory);
}

TEST_F(SecurityComponentsTest, AllAcceptedKeysInstalledImportsNothing)
{
    installAcceptedKeys();
    // Called directly and without a known key file: this step compares with the key ring and needs
    // no file when nothing is missing.
    EXPECT_EQ(utility().importKnownKeys(), 0);
    EXPECT_TRUE(logged(CLogger::Info, "All needed Keys are installed on the system, import not required."));
    EXPECT_TRUE(rpmCallsStarting("--import").isEmpty());
}

TEST_F(SecurityComponentsTest, MissingKeyIsImportedFromItsCopyWhichIsRemoved)
{
    for (int i = 0; i < 3; ++i)
        m_rpm.installKey(key(i).packageName());
    writeBytes(resource(key(3).signer().fileName()), key(3).armored);
    // The place of the temporary copy, which keeps the resource's file name. The import call is
    // compared with this exact path.
    const QString copy = CGlobal::tempDirectory().absolutePath() + "/" + key(3).signer().fileName();

    EXPECT_EQ(utility().importKnownKeys(), 0) << logText();
    EXPECT_TRUE(logged(CLogger::Info, QString("Keys [%1] are not installed on the system, will be imported.")
                                          .arg(key(3).signer().fileName())));
    // Compares the whole call list, so an import of a key already installed would fail here. The
    // outer parentheses keep the macro from splitting the braces at the comma.
    EXPECT_EQ(rpmCallsStarting("--import"), (QList<QStringList>{{"--import", copy}}));
    EXPECT_FALSE(QFile::exists(copy));
    EXPECT_TRUE(m_rpm.keyring().contains(key(3).packageName()));
}

TEST_F(SecurityComponentsTest, MissingKeyWithoutResourceImportsNothing)
{
    m_rpm.installKey(key(0).packageName());
    // Keys 1, 2 and 3 are missing but only key 1 has a resource. Its copy succeeds and the copy
    // for key 2 then fails, which gives a half-finished state to clean up.
    writeBytes(resource(key(1).signer().fileName()), key(1).armored);
    const QString copied = CGlobal::tempDirectory().absolutePath() + "/" + key(1).signer().fileName();

    EXPECT_EQ(utility().importKnownKeys(), 1);
    EXPECT_TRUE(logged(CLogger::Error, QString("Unable to copy source file [%1] to destnation [%2]")
                                           .arg(resource(key(2).signer().fileName()),
                                                CGlobal::tempDirectory().absolutePath() + "/" + key(2).signer().fileName())));
    // All or nothing: one key that cannot be copied stops the import of those that could, and the
    // copy already made is removed.
    EXPECT_TRUE(rpmCallsStarting("--import").isEmpty());
    EXPECT_FALSE(QFile::exists(copied));
}

TEST_F(SecurityComponentsTest, ChecksigOneNeedsAVerifiedSignature)
{
    // Only key 0 is in the ring. The signature by key 4 thus cannot be checked, while signed.rpm
    // and altered.rpm differ only in their digests.
    m_rpm.installKey(key(0).packageName());
    writeBytes(stage("signed.rpm"), "signed");
    writeBytes(stage("unsigned.rpm"), "unsigned");
    writeBytes(stage("altered.rpm"), "altered");
    writeBytes(stage("unknown.rpm"), "signer missing");
    m_rpm.addPackage("signed.rpm", key(0).keyId());
    m_rpm.addPackage("unsigned.rpm", QString());
    m_rpm.addPackage("altered.rpm", key(0).keyId(), false);
    m_rpm.addPackage("unknown.rpm", key(4).keyId());
    CSecurityUtilityLinux security = utility();

    EXPECT_EQ(security.checksigOne(stage("signed.rpm")), 0) << logText();
    EXPECT_EQ(security.checksigOne(stage("unsigned.rpm")), 1);
    // Good digests alone are not enough, since rpm reports "digests OK" for an unsigned package
    // too. Both %1 marks are filled by the single arg call.
    EXPECT_TRUE(logged(CLogger::Error, QString("RPM Checksig verification failed for rpm : [%1] with output [%1: digests OK]")
                                           .arg(stage("unsigned.rpm"))));
    EXPECT_EQ(security.checksigOne(stage("altered.rpm")), 1);
    EXPECT_EQ(security.checksigOne(stage("unknown.rpm")), 1);
}

// No key is installed here. hasKnownKey only compares the key id in the signature with the
// accepted ones, so it does not show that the signature is valid; that is the part of checksigOne.
TEST_F(SecurityComponentsTest, HasKnownKeyReadsTheSignatureTags)
{
    writeBytes(stage("signed.rpm"), "signed");
    writeBytes(stage("other.rpm"), "other signer");
    m_rpm.addPackage("signed.rpm", key(3).keyId());
    m_rpm.addPackage("other.rpm", key(4).keyId());
    CSecurityUtilityLinux security = utility();

    EXPECT_EQ(security.hasKnownKey(stage("signed.rpm")), 0) << logText();
    EXPECT_EQ(security.hasKnownKey(stage("other.rpm")), 1);
}

} // namespace
