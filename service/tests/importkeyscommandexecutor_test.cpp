// IMPORTKEYS: the key directory taken from the parameters, the refusals, and the security
// utility's import through the rpm fake and the real tar, its result passed on.
#include "securityutility_support.h"

#include "app/command.h"
#include "config/importkeyscommandexecutor.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "state/jsonInterface.h"
#include "state/vynmetadatainterface.h"

#include "consoleoutput.h"

namespace {

// The tests compare these texts exactly, with a newline added for the console and without one for
// the log, so changing a message in the executor means changing it here too.
const char kSucceeded[] = "The Import of the public keys has been successfully done.";
const char kFailed[] = "The Import of public keys has failed. Check Logs for more details.";
const char kInstalling[] = "The Import of public keys has failed since the status is Installing.";
const char kBadCommand[] = "The Import of public keys has failed. The command was not structured correctly.";

// Fixture for whole executor runs: key files are laid out below the test root, run() executes over
// them, and the recorded rpm calls and the modelled keyring show what was imported.
class ImportKeys : public CSecurityTest
{
protected:
    static void SetUpTestSuite()
    {
        CSecurityTest::SetUpTestSuite();
        // One key serves the whole suite, because the tests read its armored text and package name
        // and never change it.
        s_key = new CTestPgpKey(makePgpKey(0x61000011u));
    }
    static void TearDownTestSuite()
    {
        delete s_key;
        // With --gtest_repeat the suite is set up again in the same process, so the pointer must
        // not keep the address of a deleted key.
        s_key = nullptr;
    }

    ImportKeys() { m_root.make("/opt/vyn/vital"); }

    // The directory, named as the command line names it, holding one key file.
    QString keyDirectory(const QString &name) const
    {
        // The file lies below the test root but the returned name leaves the root out, so the
        // executor has to add it. "/keys/first" stands for <root>/keys/first/signer.pub.
        writeBytes(m_root.path() + name + "/signer.pub", s_key->armored);
        return name;
    }
    // Builds one entry of the parameter list. A null string gives an entry whose value is empty,
    // which the tests use for a parameter that names no directory.
    static HSharedPtr parameter(const QString &value)
    {
        HSharedPtr object(new CHIntent);
        object->setString(QStringLiteral("parameter_name"), QStringLiteral("IMPORTKEYS"));
        object->setString(QStringLiteral("parameter_value"), value);
        return object;
    }
    void setRequestStatus(const QByteArray &status) const
    {
        // The status goes into the JSON text unescaped, so it must not contain quotes or
        // backslashes.
        writeBytes(m_root.path() + "/opt/vyn/vital/CVYNSettingsData.json", "{\"RequestStatus\": \"" + status + "\"}");
    }
    // One run; what it printed.
    QByteArray run(const HIntentList &parameters, int &result, bool service = false, bool silent = false)
    {
        // Each run gets a new executor, so nothing inside it carries over when a test runs several
        // in a row. The metadata, the rpm model and the log belong to the fixture and do carry
        // over.
        CImportKeysCommandExecutor executor(service, silent, &m_metadata, &m_zep,
                                            QSharedPointer<CSecurityUtilityLinux>::create(
                                                CSecurityResources(m_resources, m_accepted)),
                                            parameters);
        // The return value is the captured output, so the executor's own result leaves through the
        // reference parameter.
        return standardOutputOf([&] { result = executor.execute(); });
    }
    QStringList importedPaths() const
    {
        QStringList paths;
        // Other rpm calls are skipped. Everything after "--import" is kept, so one call naming two
        // files would give two paths.
        for (const QStringList &call : m_fakes.calls("rpm"))
            if (call.value(0) == "--import")
                paths << call.mid(1);
        return paths;
    }

    static CTestPgpKey *s_key;
    // The order of these members matters: the later ones take the addresses of the adapter, the
    // interface and the JSON reader, which must be constructed before them and destroyed after
    // them.
    CRpmModel m_rpm{m_root.path() + "/rpmdb/keyring"};
    CZEPAdapter m_adapter{QString(), false, true};
    CZEPInterface m_zep{&m_adapter, false, false};
    CJsonInterface m_json{false, true, &m_adapter};
    CVYNMetadataInterface m_metadata{&m_zep, &m_json};
};

CTestPgpKey *ImportKeys::s_key = nullptr;

// Three entries are given and the last is empty. The second directory wins, so a later value
// replaces an earlier one, but an empty value does not.
TEST_F(ImportKeys, TheLastDirectoryGivenIsTheOneImported)
{
    const QString first = keyDirectory("/keys/first");
    const QString second = keyDirectory("/keys/second");
    // Starting at 1 makes sure that the 0 expected below was written by the run.
    int result = 1;
    EXPECT_EQ(run({parameter(first), parameter(second), parameter(QString())}, result), QByteArray(kSucceeded) + "\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(importedPaths(), QStringList{m_root.path() + second + "/signer.pub"});
    EXPECT_EQ(m_rpm.keyring(), QStringList{s_key->packageName()});
}

TEST_F(ImportKeys, AKeyArchiveIsOpenedAndEachNewKeyImported)
{
    const QString directory = m_root.path() + keyDirectory("/archive");
    // The bare name "signer.pub" keeps directories out of the archive, so unpacking it in the key
    // directory puts the file straight there.
    runOk("tar", {"-czf", directory + "/signers.tar.gz", "signer.pub"}, directory);
    // With the plain file gone, the import path expected below can exist only if the archive was
    // unpacked.
    QFile::remove(directory + "/signer.pub");
    int result = 1;
    EXPECT_EQ(run({parameter("/archive")}, result), QByteArray(kSucceeded) + "\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(importedPaths(), QStringList{directory + "/signer.pub"});
}

TEST_F(ImportKeys, RefusedWithoutADirectoryOrWhileInstalling)
{
    struct Case
    {
        QByteArray status;
        HIntentList parameters;
        QByteArray console;
    };
    // The directory really holds a key, so the first row is refused for the status and not for
    // lack of files.
    const QString keys = keyDirectory("/keys");
    // Lower-case "installing" counts as well, and that refusal prints the bad-command line after
    // its own. The second row shows the same two lines without parameters; the third has a
    // harmless status and an empty directory, leaving just the bad-command line.
    const Case cases[] = {
        {"installing", {parameter(keys)}, QByteArray(kInstalling) + "\n" + kBadCommand + "\n"},
        {"Installing", {}, QByteArray(kInstalling) + "\n" + kBadCommand + "\n"},
        {"Staging", {parameter(QString())}, QByteArray(kBadCommand) + "\n"},
    };
    for (const Case &c : cases) {
        setRequestStatus(c.status);
        int result = 0;
        EXPECT_EQ(run(c.parameters, result), c.console) << c.status.constData();
        EXPECT_EQ(result, 1);
    }
    // Checked once after the loop, since the recorded calls cover the three rows together.
    EXPECT_TRUE(m_fakes.calls("rpm").isEmpty()) << "no key imported";
    EXPECT_TRUE(logged(CLogger::Info, kInstalling));
    EXPECT_TRUE(logged(CLogger::Info, kBadCommand));
}

TEST_F(ImportKeys, TheUtilitysResultIsPassedOn)
{
    struct Case
    {
        const char *name;
        // Run inside the loop and not while the table is built, so the key installed for the last
        // row is not yet there for the rows before it.
        std::function<QString()> prepare;
        int result;
    };
    const Case cases[] = {
        {"no key file",
         [this] {
             writeBytes(m_root.path() + "/empty/readme.txt", "no keys");
             return QStringLiteral("/empty");
         },
         1},
        {"rpm --import fails",
         [this] {
             m_rpm.failImports();
             return keyDirectory("/refused");
         },
         1},
        {"all keys known",
         [this] {
             m_rpm.installKey(s_key->packageName());
             // The key is entered in the known-key file, its name closed by a semicolon, as well
             // as in the keyring. With nothing new to import, the run still counts as a success.
             writeBytes(knownKeyFile(), (s_key->packageName() + ";").toUtf8());
             return keyDirectory("/known");
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects -1, so a result left unset would fail.
        int result = -1;
        const QString directory = c.prepare();
        EXPECT_EQ(run({parameter(directory)}, result), QByteArray(c.result == 0 ? kSucceeded : kFailed) + "\n");
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(m_rpm.keyring(), QStringList{s_key->packageName()}) << "only the key installed by the test";
}

TEST_F(ImportKeys, ServiceAndSilentRunsPrintNothingAndLogTheSameLines)
{
    const QString keys = keyDirectory("/keys");
    // The passes are service without silent, then silent without service, so either flag alone has
    // to keep the console empty.
    for (const bool service : {true, false}) {
        int result = 1;
        EXPECT_EQ(run({parameter(keys)}, result, service, !service), QByteArray());
        EXPECT_EQ(result, 0);
    }
    // One entry for each of the two runs: suppressing the console must not suppress the log.
    EXPECT_EQ(m_log.messagesOf(CLogger::Info).count(kSucceeded), 2);
}

TEST(ImportKeysCheck, ADirectoryWithABlankCannotBeGiven)
{
    CTestRoot root;
    root.make("/keys/with blank");
    // Plain, backslash-escaped and quoted forms are all refused. The directory exists, so its
    // absence cannot be the reason.
    for (const char *text : {"dir=/keys/with blank", "dir=/keys/with\\ blank", "dir=\"/keys/with blank\""}) {
        CCommand command(CommandImportKeys, QStringLiteral("IMPORTKEYS"), QLatin1String(text), nullptr);
        EXPECT_FALSE(command.validateParameters()) << text;
    }
    CCommand command(CommandImportKeys, QStringLiteral("IMPORTKEYS"), QStringLiteral("dir=/keys"), nullptr);
    EXPECT_TRUE(command.validateParameters()) << "the folder above it";
}

} // namespace
