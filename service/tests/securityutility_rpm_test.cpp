// The package signer checks against the real rpm: a tiny package built with rpmbuild, signed with
// throw-away gpg keys by rpmsign. rpm's database and macros stay inside each test's root (HOME with
// an .rpmmacros naming %_dbpath), so that no key reaches the machine's database. The rpm fake is
// held against the same tool: it must refuse the query formats rpm refuses.
#include "securityutility_support.h"

#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// Sets an environment variable while it lives.
class CEnvironmentValue
{
public:
    // Keeps the name as a pointer without copying the text, so it has to outlive the object; the
    // callers pass string literals.
    CEnvironmentValue(const char *name, const QString &value) : m_name(name)
    {
        const char *old = std::getenv(name);
        // Remembers whether the variable existed at all, since one set to an empty text must be
        // restored and a missing one must be removed.
        m_had = old != nullptr;
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        m_old = old ? old : "";
        ::setenv(name, value.toLocal8Bit().constData(), 1);
    }
    ~CEnvironmentValue()
    {
        if (m_had)
            ::setenv(m_name, m_old.constData(), 1);
        else
            ::unsetenv(m_name);
    }
    // A copy would restore the variable a second time, and possibly after a later change to it.
    CEnvironmentValue(const CEnvironmentValue &) = delete;
    CEnvironmentValue &operator=(const CEnvironmentValue &) = delete;

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// A gpg key of the suite's key ring and the rpm key package it becomes.
struct CGpgKey
{
    QString email;
    // The last eight digits of the key id and the creation time, the two parts from which rpm
    // forms the key package's name.
    CSignerKey signer;
    QByteArray armored;
};

// What one suite shares: its HOME with the key ring and the macros of the build and the signing,
// two keys, and the staged packages "accepted.rpm", "stranger.rpm" (signed by those keys) and
// "unsigned.rpm".
class CSigningHome
{
public:
    // The initializers switch HOME and GNUPGHOME before the body runs, so gpg, rpmbuild and
    // rpmsign started below inherit the new values.
    CSigningHome()
        : m_home(m_dir.path() + "/home"), m_gnupg(m_dir.path() + "/gnupg"),
          m_homeValue("HOME", m_home), m_gnupgValue("GNUPGHOME", m_gnupg)
    {
        QDir().mkpath(m_home);
        QDir().mkpath(m_gnupg);
        // gpg warns about a home directory that others can access, so it is limited to its owner.
        QFile::setPermissions(m_gnupg, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // rpm reads this file through HOME. It sends the build output and the database into m_dir
        // and tells rpmsign which gpg and which key ring to use.
        writeBytes(m_home + "/.rpmmacros", QString("%_topdir %1/build\n%_dbpath %1/rpmdb\n%_gpg_path %2\n%__gpg %3\n")
                                               .arg(m_dir.path(), m_gnupg, QStandardPaths::findExecutable("gpg"))
                                               .toUtf8());
        accepted = makeKey("accepted@test.invalid");
        stranger = makeKey("stranger@test.invalid");
        const QString built = buildPackage();
        // The three packages are copies of one build, so they differ only in their signatures. The
        // third copy is left unsigned.
        for (const QString &name : QStringList{"accepted", "stranger", "unsigned"})
            QFile::copy(built, packages() + "/" + name + ".rpm");
        sign(packages() + "/accepted.rpm", accepted);
        sign(packages() + "/stranger.rpm", stranger);
    }
    // gpg starts an agent for this key ring that would outlive the tests. The members are
    // destroyed after this body, so GNUPGHOME still names the ring and the right agent is stopped.
    ~CSigningHome() { runOk("gpgconf", {"--kill", "gpg-agent"}); }
    CSigningHome(const CSigningHome &) = delete;
    CSigningHome &operator=(const CSigningHome &) = delete;

    QString packages() const { return m_dir.path() + "/packages"; }

    CGpgKey accepted;
    CGpgKey stranger;

private:
    CGpgKey makeKey(const QString &email)
    {
        // The parameters go to gpg's standard input. %no-protection makes a key without a
        // passphrase, so neither this step nor the signing asks for one.
        runOk("gpg", {"--batch", "--gen-key"}, QString(),
              QString("%no-protection\nKey-Type: RSA\nKey-Length: 2048\nName-Real: Test Signer\nName-Email: %1\n"
                      "Expire-Date: 0\n%commit\n")
                  .arg(email)
                  .toUtf8());
        // "pub:<validity>:<bits>:<algorithm>:<key id>:<created>:..."
        const QString listing = QString::fromUtf8(runOk("gpg", {"--batch", "--with-colons", "--list-keys", email}));
        // Takes what follows the first "pub:", so the fields count from the validity: index 3 is
        // the key id and index 4 the creation time.
        const QStringList fields = listing.section(QLatin1String("pub:"), 1).split(QLatin1Char(':'));
        EXPECT_GE(fields.size(), 5) << listing.toStdString();
        // rpm writes key ids in lower case and gpg lists them in upper case.
        const QString keyId = fields.value(3).toLower();
        // Turns decimal seconds into eight hexadecimal digits, padded with zeros: 1700000000
        // becomes "6553f100".
        const QString stamp = QString("%1").arg(fields.value(4).toUInt(), 8, 16, QLatin1Char('0'));
        return CGpgKey{email, CSignerKey{keyId.right(8), stamp}, runOk("gpg", {"--batch", "--armor", "--export", email})};
    }

    QString buildPackage()
    {
        // noarch fixes the output directory whatever the machine. The empty %files section is
        // needed, as rpmbuild writes no package without one.
        const QString spec = writeBytes(m_dir.path() + "/tiny.spec", "Name: tiny\nVersion: 1.0\nRelease: 1\nSummary: tiny\n"
                                                                     "License: none\nBuildArch: noarch\n"
                                                                     "%description\ntiny\n%files\n");
        runOk("rpmbuild", {"--quiet", "-bb", spec});
        QDir().mkpath(packages());
        // Follows from _topdir in the macros and from the name, version and release in the spec,
        // and has to change together with them.
        return m_dir.path() + "/build/RPMS/noarch/tiny-1.0-1.noarch.rpm";
    }

    static void sign(const QString &package, const CGpgKey &key)
    {
        // rpmsign selects the key by its e-mail address, which is unique in this key ring.
        runOk("rpmsign", {"--define", "_gpg_name " + key.email, "--addsign", package});
    }

    // The order of these members matters. The directory comes first because the paths are made
    // from it, and the variables come last so that they are restored before the directory is
    // deleted.
    QTemporaryDir m_dir;
    QString m_home;
    QString m_gnupg;
    CEnvironmentValue m_homeValue;
    CEnvironmentValue m_gnupgValue;
};

// Runs CSecurityUtilityLinux against the real rpm. The suite builds its keys and signed packages
// once, and each test copies the packages into its own root with a HOME and an rpm database of its
// own. A test can thus import keys without affecting the next one.
class RealRpmTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_home = new CSigningHome; }
    static void TearDownTestSuite()
    {
        delete s_home;
        s_home = nullptr;
    }

    // HOME already points into the test's root here, because m_homeValue is initialized before
    // this body runs.
    RealRpmTest()
    {
        QDir().mkpath(m_home);
        QDir().mkpath(m_db);
        // Replaces the suite's macros for this test, so rpm uses an empty database below m_root.
        // An rpm call made without this file would go to the machine's database.
        writeBytes(m_home + "/.rpmmacros", "%_dbpath " + m_db.toUtf8() + "\n");
        m_root.make("/opt/vyn/tmp");
        CGlobal::initTempDirectory();
        QDir().mkpath(m_stage);
        for (const QString &name : QStringList{"accepted.rpm", "stranger.rpm", "unsigned.rpm"})
            QFile::copy(s_home->packages() + "/" + name, stage(name));
        const CGpgKey &key = s_home->accepted;
        writeBytes(m_resources + "/" + key.signer.fileName(), key.armored);
        // An empty list, so no package can be proved by its sum and the results depend on the
        // signatures alone.
        writeBytes(m_resources + "/kdpUnsignedComponents.sha512", QByteArray());
        // The known key file has to exist, even if empty, because signer checks fail without it.
        writeBytes(m_root.path() + "/opt/vyn/.GPGimportkeys", QByteArray());
    }

    CSecurityUtilityLinux utility() const
    {
        // Accepts just one signer, so the stranger's key counts as unknown.
        return CSecurityUtilityLinux(CSecurityResources(m_resources, {s_home->accepted.signer}));
    }
    QString stage(const QString &name) const { return m_stage + "/" + name; }
    // The exit status is not looked at: with no key installed, rpm prints its "not installed"
    // sentence to standard output, and the tests compare that text.
    QString installedKeys() const
    {
        QProcess rpm;
        rpm.start("rpm", {"-q", "gpg-pubkey"});
        rpm.waitForFinished(-1);
        return QString::fromUtf8(rpm.readAllStandardOutput()).trimmed();
    }
    std::string logText() const { return m_log.entries().join("\n").toStdString(); }

    static CSigningHome *s_home;
    CTestRoot m_root;
    CLogCapture m_log;
    QString m_home = m_root.path() + "/home";
    QString m_db = m_root.path() + "/rpmdb";
    QString m_stage = m_root.path() + "/stage";
    QString m_resources = m_root.path() + "/resources";
    // Declared after m_home, whose value it needs. Its destructor puts back the suite's HOME,
    // under which the keys and packages were made.
    CEnvironmentValue m_homeValue{"HOME", m_home};
};

CSigningHome *RealRpmTest::s_home = nullptr;

TEST_F(RealRpmTest, AcceptedKeyIsImportedIntoTheTestDatabaseAndItsPackageProved)
{
    // Shows that the database starts empty, so the key found after the import was put there by the
    // import.
    EXPECT_EQ(installedKeys(), "package gpg-pubkey is not installed");
    CSecurityUtilityLinux security = utility();
    EXPECT_EQ(security.importKnownKeys(), 0) << logText();
    // The real rpm must form the same package name as CSignerKey does, since installed keys are
    // recognized by that name.
    EXPECT_EQ(installedKeys(), s_home->accepted.signer.packageName());
    // The database file has appeared inside the test's root, which shows that the macros took
    // effect.
    EXPECT_TRUE(QFileInfo::exists(m_db + "/rpmdb.sqlite"));

    EXPECT_EQ(security.checksigOne(stage("accepted.rpm")), 0) << logText();
    EXPECT_EQ(security.hasKnownKey(stage("accepted.rpm")), 0) << logText();
    // Either of these would make the whole run return 1, so only the accepted package stays for
    // the run that has to succeed.
    QDir(m_stage).remove("stranger.rpm");
    QDir(m_stage).remove("unsigned.rpm");
    EXPECT_EQ(security.verifyComponents(m_stage), 0) << logText();
    EXPECT_EQ(security.verifySigner("accepted.rpm"), 0) << logText();
}

TEST_F(RealRpmTest, UnsignedPackageAndAStrangersPackageAreRefused)
{
    CSecurityUtilityLinux security = utility();
    // A hard stop: without the imported key, the refusals below would happen for the wrong reason.
    ASSERT_EQ(security.importKnownKeys(), 0) << logText();
    ASSERT_EQ(security.verifyComponents(m_stage), 1);
    for (const QString &name : QStringList{"stranger.rpm", "unsigned.rpm"}) {
        // The stranger's package is signed with a key that is not in the database and the other
        // has no signature, yet all three checks must refuse both.
        EXPECT_EQ(security.checksigOne(stage(name)), 1) << name.toStdString();
        EXPECT_EQ(security.hasKnownKey(stage(name)), 1) << name.toStdString();
        EXPECT_EQ(security.verifySigner(name), 1) << name.toStdString();
    }
    // The failed run as a whole does not taint the good package, whose own signer check still
    // gives 0.
    EXPECT_EQ(security.verifySigner("accepted.rpm"), 0) << logText();
}

// Without the import the signature does not check, though its key id is an accepted one.
TEST_F(RealRpmTest, SignatureOfAKeyMissingFromTheDatabaseDoesNotCheck)
{
    CSecurityUtilityLinux security = utility();
    EXPECT_EQ(security.checksigOne(stage("accepted.rpm")), 1);
    // The two checks answer different questions. This one reads the key id from the signature and
    // finds it accepted, while checksigOne needs the key itself to verify the signature. Neither
    // can stand in for the other.
    EXPECT_EQ(security.hasKnownKey(stage("accepted.rpm")), 0) << logText();
    EXPECT_EQ(installedKeys(), "package gpg-pubkey is not installed");
}

// How rpm, or the fake, answers one query format for a signed package: the output with every
// signature text replaced by "<signature>", or "refused" with rpm's message.
QString queryAnswer(const QString &program, const QStringList &arguments,
                    const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    // Set for the child only, so the fake's variables do not leak into the calls of the real rpm.
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForFinished(-1);
    // rpm warns of a signature whose key it lacks before it reads the format.
    for (const QString &line : QString::fromUtf8(process.readAllStandardError()).split('\n')) {
        // Returns rpm's message as well, so the fake has to refuse with the same wording and not
        // merely fail.
        if (line.startsWith("error: incorrect format:"))
            return "refused " + line;
    }
    // The signing date and part of the key id differ between the fake and rpm, so the signature
    // text is masked. What is left to compare is the layout that the format produces around it.
    static const QRegularExpression signature(QStringLiteral("RSA/SHA[0-9]+, [^,]+, Key ID [0-9a-f]{16}"));
    return QString::fromUtf8(process.readAllStandardOutput()).replace(signature, QStringLiteral("<signature>"));
}

TEST_F(RealRpmTest, FakeAnswersTheQueryFormatsAsRpmDoes)
{
    const QString package = stage("accepted.rpm");
    const QString model = m_root.path() + "/scenario.json";
    // Describes the same package to the fake. The signer is eight filler digits plus the eight of
    // the short id, which makes the 16 digits that the masking pattern requires.
    writeBytes(model, QJsonDocument(QJsonObject{{"rpmdb", QJsonObject{{"keyring", m_root.path() + "/keyring"},
                                                                       {"packages", QJsonObject{{"accepted.rpm",
                                                                                                 QJsonObject{{"signer", "00112233" + s_home->accepted.signer.shortId}}}}}}}})
                          .toJson());
    QProcessEnvironment fakeEnvironment = QProcessEnvironment::systemEnvironment();
    fakeEnvironment.insert("VYN_FAKE_SCENARIO", model);
    fakeEnvironment.insert("VYN_FAKE_LOG", m_root.path() + "/fakecalls.log");
    // The first format tries four signature tags in turn and ends in "(none)". The others are
    // small variations, many of them malformed: an unknown tag, a missing brace, a branch left
    // out. A doubled backslash passes the two characters on for rpm to interpret, while a single
    // one is already a real newline.
    const QStringList formats{
        "%|DSAHEADER?{%{DSAHEADER:pgpsig}}:{%|RSAHEADER?{%{RSAHEADER:pgpsig}}:{%|SIGGPG?{%{SIGGPG:pgpsig}}:"
        "{%|SIGPGP?{%{SIGPGP:pgpsig}}:{(none)}|}|}|}|\n",
        "%{RSAHEADER:pgpsig}\\n", "%{rsaheader:pgpsig}|%{SIGPGP:pgpsig}\n", "%|SIGGPG?{yes}:{no}|%%\\t\n",
        "%|NOSUCHTAG?{yes}|\n", "pgpsig\n", "%{RSAHEADER:pgpsigx}\n", "%{NOSUCHTAG:pgpsig}\n", "%{RSAHEADER:pgpsig",
        "%|RSAHEADER?{x}:{y}\n", "%|RSAHEADER{x}|\n", "%|RSAHEADER?x|\n", "%|RSAHEADER?{x}:y|\n", "%{}\n", "a}b\n",
        "%x\n"};
    for (const QString &format : formats) {
        const QStringList arguments{"-qp", "--qf", format, package};
        // No expected text is stored: the installed rpm supplies the answer at run time, and the
        // fake has to give the same one. The format is printed on failure to show which one
        // differs.
        EXPECT_EQ(queryAnswer(QString(VYN_FAKES_DIR) + "/rpm", arguments, fakeEnvironment), queryAnswer("rpm", arguments))
            << format.toStdString();
    }
}

} // namespace
