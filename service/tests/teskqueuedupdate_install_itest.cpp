// The queued-update executor's install of an item the agent updates itself: the component's checks,
// its download from the simulator's repository, the agent's own package and the configuration file.
#include "teskqueuedupdate_itest_support.h"

#include "install_support.h"

#include "deploy/clearstagingdirectorycommandexecutor.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace queuedtest;

// The bundle's entry name inside a component zip; the signature entry and the verification error
// are named after it.
const char kBundle[] = "esxbundle_1.2.3.4-1OEM.700_77.zip";
// What the fake esxcli prints for a successful apply that needs no reboot, the default of
// answerHost().
const QByteArray kFinished = "Installation Result\n   Message: Operation finished successfully.\n"
                             "   Reboot Required: false\n   Components Installed: esxbundle_1.2.3.4\n";

// Makes inherited members public so that a test can install one item, or feed in an installer
// result, without walking a queue.
class CInstallingQueued : public CTESKQueuedUpdateExecutor
{
public:
    using CTESKQueuedUpdateExecutor::CTESKQueuedUpdateExecutor;
    using CTESKQueuedUpdateExecutor::finishInstall;
    using CTESKQueuedUpdateExecutor::installAgentItem;
};

// Runs the install of a single item against a simulated controller and fake host commands. A test
// offers a file in the repository, makes an executor with setStagingDirectory(), and calls
// install(), which returns the result code and leaves the state in the payload that sent() reads.
// Tests with an esxcli or firmware step call answerHost() first, so that the host's answers are in
// place before the executor is made.
class QueuedInstallTest : public QueuedTest
{
protected:
    // The library search goes through the host root: load before one is set.
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }
    // The component key the agent trusts, made once.
    static const CTestRsaKey &componentKey()
    {
        // The key refers to files in this directory, so the directory is static as well and
        // declared first, which makes it outlive the key.
        static QTemporaryDir directory;
        static const CTestRsaKey key = makeRsaKey(directory.path(), QStringLiteral("current"));
        return key;
    }
    void SetUp() override
    {
        QueuedTest::SetUp();
        const QString trusted = root.make(QStringLiteral("/opt/vyn/data/security")) + QStringLiteral("/NEWTESK5.pem");
        // QFile::copy() does not overwrite, so a file already at the trusted path would otherwise
        // keep its old key.
        QFile::remove(trusted);
        QFile::copy(componentKey().spki, trusted);
        repository = root.make(QStringLiteral("/repository"));
        sim->controller().info().setRepositoryDirectory(repository.toStdString());
        fakes->answer("ps", {}, "  100 vyn\n");
        setStagingDirectory();
    }
    void TearDown() override
    {
        // The executor holds raw pointers to the metadata and the adapter, so it goes before the
        // base class takes its fixture down.
        executor.reset();
        QueuedTest::TearDown();
    }
    // An executor that read its staging directory, as a walk over an empty queue does.
    void setStagingDirectory()
    {
        setSettings("OperationMode", "Online");
        // With no states queued, execute() has nothing to install and returns 0, leaving the
        // executor ready for direct calls.
        queue->setStates({});
        makeMetadata();
        const auto clear =
            QSharedPointer<CClearStagingDirectoryCommandExecutor>::create(false, true, metadata.get(), true, true);
        // A new executor also starts with its reboot and failure flags clear, which is why table
        // tests call this for each row. It takes the raw pointer of the metadata made just above,
        // so the order matters.
        executor = std::make_unique<CInstallingQueued>(false, true, metadata.get(), adapter.get(), clear, nullptr,
                                                       nullptr, false, false, QString());
        ASSERT_EQ(executor->execute(), 0);
    }
    // The claimed item's record with its component (null: none).
    static QSharedPointer<CHIntent> itemWith(const Json::Value &component)
    {
        Json::Value item;
        item["Filename"] = "comp.zip";
        if (!component.isNull())
            item["component"] = component;
        return recordOf(item);
    }
    // A component that the agent may update itself, with no parameters and no configuration. The
    // size is a fixed 10 whatever the offered file's length: the default content has 12 bytes and
    // is still downloaded.
    static Json::Value comp(const char *fileName, const char *name = "Component", const char *version = "1.0")
    {
        Json::Value c;
        c["filename"] = fileName;
        c["name"] = name;
        c["version"] = version;
        c["executionparameters"] = "";
        c["sizebytes"] = 10;
        c["configuration"] = "";
        c["updatableby"].append("RuntimeAgent");
        return c;
    }
    void offer(const QString &fileName, const QByteArray &bytes = QByteArray("not a bundle"))
    {
        // Opening for writing truncates, so a row can offer new content under a name used before.
        QFile file(repository + QLatin1Char('/') + fileName);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }
    // The entry's ".compsig" signature made by the key, for a zip.
    QPair<QByteArray, QByteArray> signatureOf(const QByteArray &name, const QByteArray &bytes, const CTestRsaKey &key)
    {
        // Signing works on files, so the bytes pass through a scratch file that each call
        // overwrites. The zip entry must hold exactly these bytes for the signature to match.
        const QString path = root.path() + QStringLiteral("/signed.bin");
        writeBytes(path, bytes);
        signFile(path, path + QStringLiteral(".compsig"), key);
        return {name + ".compsig", readBytes(path + QStringLiteral(".compsig"))};
    }
    // A component zip holding an esxcli bundle, its signature when signed.
    void offerBundle(const QString &fileName, bool isSigned = false)
    {
        QList<QPair<QByteArray, QByteArray>> entries{{kBundle, "bundle"}, {"metadata.zip", "metadata"}};
        if (isSigned)
            entries.append(signatureOf(kBundle, "bundle", componentKey()));
        offer(fileName, zipOf(entries));
    }
    // Fresh host fakes on ESXi 7.0.3 whose bundle check passes and whose component apply prints the output.
    void answerHost(const QByteArray &applyOutput = kFinished)
    {
        // Calls recorded so far go with the old fakes, so applies() counts from here. The ps
        // answer given in SetUp() has to be repeated for the new ones.
        freshFakes();
        fakes->answer("ps", {}, "  100 vyn\n");
        fakes->answer("vmware", {"-v"}, "VMware ESXi 7.0.3 build-2\n");
        // A header without rows: the list names no component.
        fakes->answer("esxcli", {"software", "sources", "component", "list", "-d", "*"}, "Name  Version\n");
        fakes->answer("esxcli", {"software", "component", "apply", "*"}, applyOutput);
    }
    QList<QStringList> applies() const
    {
        QList<QStringList> found;
        // esxcli is called for other work as well, such as the component list, so just the calls
        // that begin with the apply words count.
        for (const QStringList &call : fakes->calls("esxcli"))
            if (call.mid(0, 3) == QStringList({"software", "component", "apply"}))
                found << call;
        return found;
    }
    // The claim the walk left, then the install.
    int install(const Json::Value &component, int timeoutMs = 60000)
    {
        // The "!VYN!" log is a marker. An item refused before the installer runs keeps it, unless
        // the refusal writes its own cause, while an installer result replaces it. Clearing first
        // stops members of an earlier install from showing up in sent().
        executor->payload()->clear();
        executor->payload()->setString(QStringLiteral("State"), QStringLiteral("InProgress"));
        executor->payload()->setString(QStringLiteral("ResultLog"), QStringLiteral("!VYN!"));
        return executor->installAgentItem(itemWith(component), timeoutMs);
    }
    Json::Value sent() const { return jsonOf(executor->payload()); }
    // The complete payload expected. Comparing whole JSON values also fails on an extra member,
    // which checks of single keys would miss.
    static Json::Value body(const char *state, const char *resultLog, const char *messageId)
    {
        Json::Value b;
        b["State"] = state;
        b["ResultLog"] = resultLog;
        b["Result"]["MessageId"] = messageId;
        return b;
    }

    QString repository;
    std::unique_ptr<CInstallingQueued> executor;
};

TEST_F(QueuedInstallTest, AnItemTheAgentCannotTakeEndsInExceptionBeforeAnyDownload)
{
    Json::Value uefi = comp("comp.zip");
    uefi["updatableby"] = Json::Value(Json::arrayValue);
    uefi["updatableby"].append("Uefi");
    struct Row
    {
        const char *name;
        Json::Value component;
        const char *messageId;
    };
    // The last three bad names look like plain file names, but the unpack directory is the name
    // without ".zip": "...zip" gives "..", ".zip" gives an empty name and "..zip" gives ".". Each
    // would unpack outside a directory of its own.
    const Row rows[] = {
        {"no component", Json::Value(), "UpdateBadParameter"},
        {"firmware only", uefi, "UpdateBadParameter"},
        {"a path as name", comp("../x.zip"), "UpdateBadParameter"},
        {"a bare dot dot", comp(".."), "UpdateBadParameter"},
        {"unpacked into the parent", comp("...zip"), "UpdateBadParameter"},
        {"unpacked into the staging directory", comp(".zip"), "UpdateBadParameter"},
        {"unpacked into the staging directory again", comp("..zip"), "UpdateBadParameter"},
        {"not in the repository", comp("missing.zip"), "UpdateRepositoryUnavailable"},
    };
    // These files do exist in the repository, so a refusal must come from the name. A missing file
    // would give UpdateRepositoryUnavailable instead.
    for (const char *name : {"...zip", ".zip", "..zip"})
        offerBundle(QLatin1String(name));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(install(r.component), 96);
        EXPECT_EQ(sent(), body("Exception", "!VYN!", r.messageId));
        // A refusal before the install marks the executor as having seen a failure; a failure
        // reported by the installer does not.
        EXPECT_TRUE(executor->isFailureSeen());
    }
    EXPECT_FALSE(QFile::exists(stagingPath + QStringLiteral("/missing.zip")));
    EXPECT_FALSE(QFile::exists(root.path() + QStringLiteral("/x.zip")));
    // Neither a download nor an unpacked directory may be left behind by the refused items.
    EXPECT_EQ(QDir(stagingPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    EXPECT_TRUE(applies().isEmpty());
}

TEST_F(QueuedInstallTest, AMissingStagingDirectoryIsNoDownload)
{
    QDir(stagingPath).removeRecursively();
    // The file is on offer, so the missing directory is what stops the download. The log names the
    // directory by its host path, without the test root.
    offer(QStringLiteral("comp.zip"));
    EXPECT_EQ(install(comp("comp.zip")), 96);
    EXPECT_EQ(sent(), body("Exception", "!VYN!", "UpdateRepositoryUnavailable"));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Component comp.zip could not be downloaded as staging directory "
                                                     "/opt/vyn/tmp/stagingdirectory does not exist.")));
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Downloading component comp.zip to staging directory failed")));
}

TEST_F(QueuedInstallTest, OnlyAZipAppliesAndTheAgentsOwnPackageMustBeNewer)
{
    // The suffix is matched with its case, so "x.ZIP" is refused. The check follows the download,
    // which is why the file is in the staging directory afterwards.
    offer(QStringLiteral("x.ZIP"));
    EXPECT_EQ(install(comp("x.ZIP")), 96);
    EXPECT_EQ(sent(), body("Exception", "!VYN!", "UpdateInvalidOS"));
    EXPECT_TRUE(QFile::exists(stagingPath + QStringLiteral("/x.ZIP")));

    // Neither version counts as newer, so a fourth part such as ".7" does not make an update. The
    // double space and the tab in the name still match the agent's own package.
    for (const char *version : {"2024.01.00", "2024.01.00.7"}) {
        offer(QStringLiteral("own.zip"));
        EXPECT_EQ(install(comp("own.zip", "Klar  Update\tTools", version)), 0) << version;
        EXPECT_EQ(sent(), body("Complete", "Component (own.zip) is already up to date. skipping the update",
                               "AlreadyUpToDate"));
    }
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Self Update is detected")));

    // A newer package that carries no installable file: the installer's 96 ends it, the flag cleared.
    setRoot("IsSelfUpdate", false);
    // The name contains ".zip" without ending in it, and the content is no zip, so the item passes
    // the suffix check and fails in the installer.
    offer(QStringLiteral("own.a.zip.bin"));
    EXPECT_EQ(install(comp("own.a.zip.bin", "Klar Update Tools", "2024.02.0")), 96);
    EXPECT_EQ(sent()["State"], "Exception");
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Setting isselfupdate flag to false as VYN component went into "
                                                     "exception state")));
    // The flag was false before the call as well, so it is the log line above that shows the
    // clearing took place.
    EXPECT_FALSE(metadata->getBool(QStringLiteral("NVVYN"), QStringLiteral("IsSelfUpdate")));
}

TEST_F(QueuedInstallTest, TheConfigurationFileStaysInsideTheStagingDirectory)
{
    const auto config = [](const QString &name) {
        Json::Value c;
        c["Type"] = "file";
        c["FileName"] = name.toStdString();
        c["Content"] = "k=v";
        return recordOf(c);
    };
    // The cfg directory does not exist yet; writing the file creates it.
    EXPECT_TRUE(executor->writeComponentConfiguration(config(QStringLiteral("cfg/comp.ini"))));
    QFile written(stagingPath + QStringLiteral("/cfg/comp.ini"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("k=v"));

    const QString outside = root.make(QStringLiteral("/outside"));
    QFile::link(outside, stagingPath + QStringLiteral("/link"));
    // One name for each way out or unclear form: an absolute path, a parent step, a "." part, a
    // directory link that leads outside, and a backslash. The link case needs a look at the file
    // system, since its text alone is a plain relative path.
    for (const QString &name : {QStringLiteral("/etc/comp.ini"), QStringLiteral("../x"), QStringLiteral("a/./b"),
                                QStringLiteral("link/comp.ini"), QStringLiteral("a\\b")}) {
        EXPECT_FALSE(executor->writeComponentConfiguration(config(name))) << name.toStdString();
        EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Component configuration file name %1 is not a relative path "
                                                          "inside the staging directory")
                                               .arg(name)));
    }
    EXPECT_FALSE(QFile::exists(outside + QStringLiteral("/comp.ini")));
    // A null record is refused with false.
    EXPECT_FALSE(executor->writeComponentConfiguration(nullptr));

    // A link in place of the file itself is replaced, not followed.
    writeBytes(outside + QStringLiteral("/target.ini"), "old");
    QFile::link(outside + QStringLiteral("/target.ini"), stagingPath + QStringLiteral("/placed.ini"));
    EXPECT_TRUE(executor->writeComponentConfiguration(config(QStringLiteral("placed.ini"))));
    EXPECT_FALSE(QFileInfo(stagingPath + QStringLiteral("/placed.ini")).isSymLink());
    EXPECT_EQ(readBytes(stagingPath + QStringLiteral("/placed.ini")), QByteArray("k=v"));
    // The old content proves that the write did not go through the link.
    EXPECT_EQ(readBytes(outside + QStringLiteral("/target.ini")), QByteArray("old"));
}

TEST_F(QueuedInstallTest, AFaultyConfigurationIsLoggedAndTheComponentInstalledAnyway)
{
    // The component carries its configuration as Base64 text, so the JSON is encoded before it is
    // set.
    const auto encoded = [](const char *text) { return QByteArray(text).toBase64().toStdString(); };
    struct Row
    {
        const char *name;
        std::string configuration;
        const char *error; // null: none
    };
    // A type other than file and text that is not JSON each cost the configuration alone: the
    // error is logged, no file is written, and the apply still runs with Success.
    const Row rows[] = {
        {"a file", encoded(R"({"Type":"file","FileName":"cfg/comp.ini","Content":"k=v"})"), nullptr},
        {"a registry value", encoded(R"({"Type":"Registry","FileName":"cfg/reg.ini","Content":"k=v"})"),
         "Only file variable type is supported for component configuration"},
        {"no JSON", encoded("k=v"), "Component configuration data can not be converted to JSON data"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        answerHost();
        offerBundle(QStringLiteral("comp.zip"));
        setStagingDirectory();
        // The first row writes this file, and a leftover would spoil the later rows' check that
        // nothing was written.
        QFile::remove(stagingPath + QStringLiteral("/cfg/comp.ini"));
        Json::Value c = comp("comp.zip");
        c["configuration"] = r.configuration;
        EXPECT_EQ(install(c), 0);
        EXPECT_EQ(sent()["Result"]["MessageId"], "Success");
        EXPECT_EQ(applies().size(), 1);
        if (r.error) {
            EXPECT_TRUE(logged(CLogger::Error, QLatin1String(r.error)));
            EXPECT_FALSE(QFile::exists(stagingPath + QStringLiteral("/cfg/comp.ini")));
        } else {
            EXPECT_EQ(readBytes(stagingPath + QStringLiteral("/cfg/comp.ini")), QByteArray("k=v"));
        }
        EXPECT_FALSE(QFile::exists(stagingPath + QStringLiteral("/cfg/reg.ini")));
    }
}

// Confined to the staging directory, a configuration that names another place reaches no component:
// the item is refused before the install, the own package's flag cleared.
TEST_F(QueuedInstallTest, AConfigurationThatCannotBePlacedRefusesTheItem)
{
    struct Row
    {
        const char *fileName;
        const char *componentName;
    };
    // The last row uses the agent's own name, so the refusal also has to leave the self-update
    // flag false.
    const Row rows[] = {
        {"/etc/comp.ini", "Component"}, {"../comp.ini", "Component"}, {"/etc/own.ini", "Klar Update Tools"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fileName);
        answerHost();
        offerBundle(QStringLiteral("comp.zip"));
        setStagingDirectory();
        setRoot("IsSelfUpdate", false);
        // The version is newer than the agent's, so the own package is not passed over as up to
        // date before its configuration is looked at.
        Json::Value c = comp("comp.zip", r.componentName, "2024.02.0");
        // "File" with a capital is accepted like "file" elsewhere, so it is the name and not the
        // type that is refused.
        const std::string configuration =
            std::string(R"({"Type":"File","FileName":")") + r.fileName + R"(","Content":"k=v"})";
        c["configuration"] = QByteArray::fromStdString(configuration).toBase64().toStdString();
        EXPECT_EQ(install(c), 96);
        const QString cause = QStringLiteral("Component configuration file name %1 is not a relative path inside the "
                                             "staging directory")
                                  .arg(QLatin1String(r.fileName));
        // Here the cause takes the place of the "!VYN!" marker, so the result log tells which name
        // was refused.
        EXPECT_EQ(sent(), body("Exception", cause.toUtf8().constData(), "UpdateBadParameter"));
        EXPECT_TRUE(applies().isEmpty());
        EXPECT_TRUE(executor->isFailureSeen());
        EXPECT_FALSE(metadata->getBool(QStringLiteral("NVVYN"), QStringLiteral("IsSelfUpdate")));
    }
    EXPECT_FALSE(QFile::exists(root.path() + QStringLiteral("/etc/comp.ini")));
    EXPECT_FALSE(QFile::exists(root.path() + QStringLiteral("/comp.ini")));
}

// A failure of the installer carries an identifier and a result log that names its cause.
TEST_F(QueuedInstallTest, AnInstallerRefusalNamesItsCause)
{
    answerHost();
    // The default content is not a zip, so the download succeeds and the installer is the one to
    // fail. Its log gives the real staging path, test root included.
    offer(QStringLiteral("comp.zip"));
    setStagingDirectory();
    EXPECT_EQ(install(comp("comp.zip")), 96);
    EXPECT_EQ(sent()["State"], "Exception");
    EXPECT_EQ(sent()["Result"]["MessageId"], "UpdateInvalidFile");
    EXPECT_EQ(sent()["ResultLog"], "Failed to get the bundle zip from the component comp.zip located at "
                                       + stagingPath.toStdString() + "\n");

    // A firmware bundle whose carrier esxcli installed but whose program is missing: not esxcli's "Success".
    answerHost();
    // The fake reports the carrier's apply as finished, yet the program that should do the
    // flashing is not there. The item must therefore fail, although esxcli succeeded.
    offer(QStringLiteral("fw.zip"), zipOf({{"nic_2.1.0_VMw.zip", "carrier"}}));
    setStagingDirectory();
    EXPECT_EQ(install(comp("fw.zip")), 96);
    EXPECT_EQ(sent()["State"], "Exception");
    EXPECT_EQ(sent()["Result"]["MessageId"], "UpdateFailed");
    EXPECT_NE(sent()["ResultLog"].asString().find("Firmware program "), std::string::npos) << sent();
    EXPECT_NE(sent()["ResultLog"].asString().find("/Execute_Component is missing"), std::string::npos) << sent();
}

// Whatever its parameters say, the agent's own package installs only with the signature of the
// component key; another component is not checked.
TEST_F(QueuedInstallTest, TheAgentsOwnPackageIsCheckedByItsSignatureWhateverItsParameters)
{
    struct Row
    {
        const char *name;
        const char *componentName;
        bool isSigned;
        int result;
        const char *state;
        const char *messageId;
        bool selfUpdate;
    };
    // The first two rows differ just in the signature and the last two just in the component name,
    // so each condition is tested alone.
    const Row rows[] = {
        {"own, signed", "Klar Update Tools", true, 0, "Complete", "Success", true},
        {"own, unsigned", "Klar Update Tools", false, 96, "Exception", "UpdateFailed", false},
        {"another, unsigned", "Component", false, 0, "Complete", "Success", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        answerHost();
        setRoot("IsSelfUpdate", false);
        offerBundle(QStringLiteral("own.zip"), r.isSigned);
        setStagingDirectory();
        Json::Value c = comp("own.zip", r.componentName, "2024.02.0");
        // All rows ask for the check to be skipped. For the own package this does not lift the
        // agent's own verification, though the parameter still reaches esxcli when the install
        // goes ahead.
        c["executionparameters"] = "--no-sig-check";
        EXPECT_EQ(install(c), r.result);
        EXPECT_EQ(sent()["State"], r.state);
        EXPECT_EQ(sent()["Result"]["MessageId"], r.messageId);
        // After a successful own update the flag stays true; the failed one clears it.
        EXPECT_EQ(metadata->getBool(QStringLiteral("NVVYN"), QStringLiteral("IsSelfUpdate")), r.selfUpdate);
        EXPECT_EQ(applies().size(), r.result == 0 ? 1 : 0);
        // value(0) gives an empty list when there was no apply, so the refused row compares false
        // with false instead of reading past the end.
        EXPECT_EQ(applies().value(0).contains("--no-sig-check"), r.result == 0);
        EXPECT_FALSE(executor->isFailureSeen());
    }
    // The error names the bundle inside the zip, not own.zip, because the signature belongs to the
    // bundle.
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Signature verification of component %1 failed").arg(kBundle)));
}

// A signed firmware package runs in place; its exit status names the result.
TEST_F(QueuedInstallTest, AFirmwarePackagesExitStatusBecomesTheItemsResult)
{
    struct Row
    {
        int status;
        int result;
        const char *state;
        const char *messageId;
        bool rebootNeeded;
    };
    // Statuses 0, 1 and 3 complete the item and are returned as they are: 1 asks for a reboot and
    // 3 means nothing was newer. Status 4 stands for a failure and comes back as 96.
    const Row rows[] = {
        {0, 0, "Complete", "Success", false},
        {1, 1, "Complete", "SystemResetRequired", true},
        {3, 3, "Complete", "AlreadyUpToDate", false},
        {4, 96, "Exception", "UpdateFailed", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.status);
        answerHost();
        // The script logs its arguments, so finding "flashed -s -f" in the result log shows both
        // how the package was started and that its log was read back.
        const QByteArray script = "#!/bin/sh\necho \"flashed $*\" >> \"$VYN_ROOT/var/rmz/Component.log\"\nexit "
                                  + QByteArray::number(r.status) + "\n";
        // The exit status is part of the script, so its bytes differ in each row and the signature
        // has to be made anew.
        offer(QStringLiteral("fw.zip"),
              zipOf({{"cp1.vmexe64", script}, signatureOf("cp1.vmexe64", script, componentKey())}));
        setStagingDirectory();
        EXPECT_EQ(install(comp("fw.zip")), r.result);
        EXPECT_EQ(sent()["State"], r.state);
        EXPECT_EQ(sent()["Result"]["MessageId"], r.messageId);
        EXPECT_TRUE(sent()["ResultLog"].asString().find("flashed -s -f") != std::string::npos) << sent();
        EXPECT_EQ(executor->isRebootNeeded(), r.rebootNeeded);
        EXPECT_FALSE(executor->isFailureSeen());
    }
}

// A package that exists with its execute bit but cannot be started has flashed nothing.
TEST_F(QueuedInstallTest, AFirmwarePackageThatCannotStartEndsTheItemWithoutAReboot)
{
    answerHost();
    // The kernel finds no interpreter, so the start itself fails. The "exit 1" is there because
    // status 1 means a reboot: mistaking the failed start for a run that ended with 1 would show
    // in the last check.
    const QByteArray script = "#!/nonexistent/interpreter\nexit 1\n";
    offer(QStringLiteral("fw.zip"),
          zipOf({{"cp1.vmexe64", script}, signatureOf("cp1.vmexe64", script, componentKey())}));
    setStagingDirectory();
    EXPECT_EQ(install(comp("fw.zip")), 96);
    EXPECT_EQ(sent()["State"], "Exception");
    EXPECT_EQ(sent()["Result"]["MessageId"], "UpdateFailed");
    EXPECT_NE(sent()["ResultLog"].asString().find("cp1.vmexe64 could not be started"), std::string::npos) << sent();
    EXPECT_FALSE(executor->isRebootNeeded());
}

// The item's time-out reaches the installs through the installer: a hung esxcli install of a
// bundle or of a firmware bundle's carrier is killed when it passes, on a clock that moves once it runs.
TEST_F(QueuedInstallTest, TheItemsTimeOutBoundsTheEsxcliInstalls)
{
    // The bundle is applied for its own sake, the carrier as the first step of a firmware install;
    // both go through esxcli and need the limit.
    const std::pair<const char *, QByteArray> rows[] = {
        {"bundle", zipOf({{kBundle, "bundle"}, {"metadata.zip", "metadata"}})},
        {"firmware bundle", zipOf({{"nic_2.1.0_VMw.zip", "carrier"}})},
    };
    for (const auto &[name, zip] : rows) {
        SCOPED_TRACE(name);
        answerHost();
        const QString started = root.path() + QStringLiteral("/apply.pid");
        // The file tells the clock that the install is running, so one left by the first row would
        // set the clock going too early in the second.
        QFile::remove(started);
        const QString script = fakes->binDir() + QStringLiteral("/esxcli");
        // Removing first makes the write create a new file instead of changing what a link in its
        // place points to.
        QFile::remove(script);
        // Arguments two and three being "component apply" makes the script start a long sleep,
        // record its process id and wait. Other calls are passed to the usual fake under the same
        // program name, so the bundle checks before the apply still get their answers.
        writeBytes(script, "#!/bin/bash\nif [ \"$2 $3\" = \"component apply\" ]; then\n  sleep 30 &\n  echo $! > '"
                               + started.toUtf8()
                               + "'\n  wait\nfi\nexec -a \"$0\" " VYN_FAKES_DIR "/vynhostfake \"$@\"\n");
        // A newly written file has no execute bit, and without it the script could not be started.
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        offer(QStringLiteral("comp.zip"), zip);
        setStagingDirectory();
        // Time stands still until the process id is written, so the limit cannot pass during the
        // earlier checks. The test then need not wait two real minutes.
        CSteppingClock clock(30000, [&] { return QFile::exists(started); });
        // The 120000 milliseconds given here come back as "120 seconds" in the result log.
        EXPECT_EQ(install(comp("comp.zip"), 120000), 96);
        EXPECT_EQ(sent()["State"], "Exception") << sent();
        EXPECT_EQ(sent()["Result"]["MessageId"], "UpdateFailed");
        EXPECT_NE(sent()["ResultLog"].asString().find("did not finish within 120 seconds"), std::string::npos)
            << sent();
    }
}

// Identifiers no test-made installer gives: only a system reset asks for the reboot, and an
// identifier that names a failure ends the item whatever the outcome.
TEST_F(QueuedInstallTest, TheInstallersIdentifierDecidesTheStateAndTheReboot)
{
    struct Row
    {
        int outcome;
        const char *messageId;
        int result;
        const char *state;
        bool rebootNeeded;
    };
    // A device reset completes without a reboot, while a system reset asks for one. In the third
    // row the outcome is 0, but the identifier names a failure, so the result becomes 96.
    const Row rows[] = {
        {0, "DeviceResetRequired", 0, "Complete", false},
        {0, "SystemResetRequired", 0, "Complete", true},
        {0, "UpdateDependencyFailure", 96, "Exception", false},
        {96, "UpdateFailed", 96, "Exception", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.messageId);
        // The reboot flag set by the second row would otherwise still be there in the third.
        setStagingDirectory();
        EXPECT_EQ(executor->finishInstall(QStringLiteral("comp.zip"), QStringLiteral("Component"), r.outcome,
                                          QStringLiteral("log"), QLatin1String(r.messageId)),
                  r.result);
        EXPECT_EQ(sent(), body(r.state, "log", r.messageId));
        EXPECT_EQ(executor->isRebootNeeded(), r.rebootNeeded);
        EXPECT_FALSE(executor->isFailureSeen());
    }
}

TEST_F(QueuedInstallTest, TheInstallersOutcomeBecomesTheItemsStateAndAFailureItNamesIsAnException)
{
    // Differs from the plain success in "Reboot Required: true" alone, so that line must be what
    // selects SystemResetRequired.
    const QByteArray reboot = "Installation Result\n   Message: Operation finished successfully.\n"
                              "   Reboot Required: true\n   Components Installed: esxbundle_1.2.3.4\n";
    // The fake prints this for every apply, so trying again meets the same failure.
    const QByteArray dependency = "[DependencyError]\n esxbundle is community supported, below the host's level.\n"
                                  " Change the host acceptance level to install it.\n";
    struct Row
    {
        const char *name;
        QByteArray output;
        int result;
        const char *state;
        const char *messageId;
        bool rebootNeeded;
    };
    // A bundle that needs a reboot still returns 0, unlike a firmware package, which returns its
    // own status 1; the reboot is carried by the identifier and the flag.
    const Row rows[] = {
        {"success", kFinished, 0, "Complete", "Success", false},
        {"reboot required", reboot, 0, "Complete", "SystemResetRequired", true},
        {"dependency failure twice", dependency, 96, "Exception", "UpdateDependencyFailure", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        answerHost(r.output);
        offerBundle(QStringLiteral("comp.zip"));
        setStagingDirectory();
        Json::Value c = comp("comp.zip");
        // The two spaces between the parameters must appear unchanged in the log line checked
        // below.
        c["executionparameters"] = "--a  --b";
        EXPECT_EQ(install(c), r.result);
        EXPECT_EQ(sent()["State"], r.state);
        EXPECT_EQ(sent()["Result"]["MessageId"], r.messageId);
        EXPECT_EQ(executor->isRebootNeeded(), r.rebootNeeded);
        EXPECT_FALSE(executor->isFailureSeen());
        EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Deploying component (comp.zip) with parameters (--a  --b)")));
    }
}

} // namespace
