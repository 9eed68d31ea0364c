// IMPORTCONFIG against the simulator: the gate, the file through the reader into SET's import form,
// the system inventory, and the round trip of an export through an import.
#include "exportconfig_itest_support.h"

#include "config/importconfigcommandexecutor.h"

namespace {

using namespace configtest;

const QString kFile = QStringLiteral("/imports/c.dat");

class ImportConfig : public ConfigFileTest
{
protected:
    void SetUp() override
    {
        ConfigFileTest::SetUp();
        root.make(QStringLiteral("/imports"));
        storeState("Idle");
    }
    void writeFile(const QString &path, const QByteArray &text) const
    {
        QFile file(root.path() + path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    QSharedPointer<CSetCommandExecutor> makeSet(const QSharedPointer<CCommandExecutor> &backupStep)
    {
        auto count = [this] { return total(); };
        registerStep = QSharedPointer<CRecordingStep>::create(count);
        deregisterStep = QSharedPointer<CRecordingStep>::create(count);
        return QSharedPointer<CSetCommandExecutor>::create(false, false, metadata.get(), HIntentList(), registerStep,
                                                           deregisterStep, backupStep,
                                                           QStringLiteral("/opt/vyn/bin/vyn"), true);
    }
    int import(const QString &path, bool everything = false, bool boot = false)
    {
        backup = QSharedPointer<CRecordingStep>::create([this] { return total(); });
        HIntentList parameters = fileParameter(path);
        if (everything)
            parameters << HSharedPtr::create(QStringLiteral("parameter"));
        CImportConfigCommandExecutor importer(false, false, metadata.get(), parameters, makeSet(backup), everything,
                                              boot);
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] { result = importer.execute(); }));
        return result;
    }
};

} // namespace

TEST_F(ImportConfig, GateFollowsTheStateTheSelfUpdateAndTheOperationMode)
{
    struct Row
    {
        const char *state;
        bool selfUpdate;
        const char *operationMode;
        bool boot;
        bool allowed;
    };
    const Row rows[] = {
        {"Staged", true, "Online", false, true},        {"scheduled", true, "Online", false, true},
        {"Installing", true, "Online", false, true},    {"Staged", false, "Online", false, false},
        {"Installing", false, "Online", false, false},  {"Idle", false, "Online", false, true},
        {"PENDING", false, "Online", false, true},      {"StageFailed", false, "Online", false, true},
        {"InstallFailed", false, "Online", false, true}, {"Activated", false, "Online", false, true},
        {"ActivateFailed", false, "Online", false, true}, {"InstalledPendingReboot", false, "Online", false, true},
        {"Staging", false, "Offline", false, true},     {"Staging", false, "Offline", true, false},
        {"Staging", false, "Online", false, false},     {"Activating", true, "Online", false, false},
    };
    writeFile(kFile, "# nothing\n");
    for (const Row &r : rows) {
        storeState(r.state);
        store(kVYNData, "IsSelfUpdate", r.selfUpdate);
        store(kVYNSettingsData, "OperationMode", r.operationMode);
        const int result = import(kFile, false, r.boot);
        EXPECT_EQ(result, r.allowed ? 0 : 1) << r.state << " " << r.selfUpdate << " " << r.boot;
        EXPECT_EQ(console.contains(QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed")
                                       .arg(QLatin1String(r.state))),
                  !r.allowed)
            << r.state;
    }
}

TEST_F(ImportConfig, CommentOnlyFileSucceedsAndRunsTheBackup)
{
    writeFile(kFile, "# only a comment\n\n// and another\n");

    EXPECT_EQ(import(kFile), 0);

    EXPECT_EQ(backup->runs, 1);
    EXPECT_EQ(console, "Importing configuration settings\n"
                       "Configuration settings imported successfully and will take effect during stage/deploy "
                       "operation\n");
    EXPECT_TRUE(logged(CLogger::Info, "Importing from config file " + kFile));
}

TEST_F(ImportConfig, InternalKeywordsPassTheReaderAndApplyInASelfUpdate)
{
    writeFile(kFile, "[<REQUESTSTATUS>]\nPending\n");
    EXPECT_EQ(import(kFile), 15) << "SET takes agent states only in a self-update";
    EXPECT_FALSE(console.contains("Error while reading config file"));

    writeFile(kFile, "[<isselfupdate>]\ntrue\n[<REQUESTSTATUS>]\nPending\n");
    EXPECT_EQ(import(kFile), 0);
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"].asString(), "Pending");
    EXPECT_EQ(controllerSettings()["RequestStatus"].asString(), "Pending");
}

TEST_F(ImportConfig, UnreadableFilesApplyNothing)
{
    struct Row
    {
        const char *text;
        const char *reason;
    };
    const Row rows[] = {{"[<SAVELOGS>]\nfalse\n[<FOO>]\nx\n", "Parameter name FOO is invalid"},
                        {"[<SAVELOGS>]\nfalse\n[<POLLINGINTERVALINMINUTES>]\n9999\n",
                         "Parameter value 9999 for parameter POLLINGINTERVALINMINUTES is invalid"}};
    store(kVYNSettingsData, "SaveLogs", true);
    for (const Row &r : rows) {
        writeFile(kFile, r.text);
        const size_t requests = total();
        EXPECT_EQ(import(kFile), 1);
        EXPECT_TRUE(console.contains("Error while reading config file " + kFile)) << console.toStdString();
        EXPECT_TRUE(logged(CLogger::Info, r.reason));
        EXPECT_EQ(total(), requests) << "nothing reaches the controller";
        EXPECT_TRUE(record(kVYNSettingsData)["SaveLogs"].asBool());
        EXPECT_EQ(backup->runs, 0);
    }
    EXPECT_EQ(import(QStringLiteral("/imports/missing.dat")), 1);
    EXPECT_TRUE(console.contains("Config file /imports/missing.dat does not exist in KDP"));
}

TEST_F(ImportConfig, CertificateEntryMakesSetRefuse)
{
    writeFile(kFile, "[<TESKUSERNAME>]\nadmin\n[<TESKCERTIFICATE>]\n/c.pem\n");

    EXPECT_EQ(import(kFile), 15);

    EXPECT_TRUE(console.contains("Failed to import configuration settings"));
    EXPECT_TRUE(logged(CLogger::Error, "Failed to import configuration settings"));
}

TEST_F(ImportConfig, ImportEverythingRestoresTheInventoryWithoutItsOwnLinksAlsoWhenTheFileIsMissing)
{
    root.make(QStringLiteral("/var/tmp/vyn/stagingdirectory"));
    store(kVYNData, "StagingDirectory", "/var/tmp/vyn/stagingdirectory");
    writeFile("/var/tmp/vyn/stagingdirectory/ExportedSystemInventoryData.json",
              "{\"@odata.id\":\"/redfish/v1/x\",\"@odata.context\":\"c\",\"Type\":\"t\",\"NodeStatus\":\"four\","
              "\"ComponentInventory\":[]}");

    EXPECT_EQ(import(QStringLiteral("/imports/missing.dat"), true), 1);

    const Json::Value inventory = record(kSystemInventory);
    EXPECT_EQ(inventory["NodeStatus"].asString(), "four");
    for (const char *member : {"@odata.id", "@odata.context", "Type"})
        EXPECT_FALSE(inventory.isMember(member)) << member;
    EXPECT_TRUE(logged(CLogger::Info, "Successfully imported system inventory name space content"));

    QFile::remove(root.path() + "/var/tmp/vyn/stagingdirectory/ExportedSystemInventoryData.json");
    EXPECT_EQ(import(QStringLiteral("/imports/missing.dat"), true), 1);
    EXPECT_TRUE(logged(CLogger::Error, "File /var/tmp/vyn/stagingdirectory/ExportedSystemInventoryData.json does not "
                                       "exists"));
    EXPECT_TRUE(logged(CLogger::Error, "Failed to import system inventory name space content"));
}

// Every setting the file carries comes back, but the masked baseline URI, which keeps the stored one.
TEST_F(ImportConfig, ExportedSettingsComeBackThroughTheImport)
{
    // Each member as exported, and as changed before the import.
    struct Member
    {
        const QString &cls;
        const char *name;
        Json::Value exported;
        Json::Value changed;
    };
    const auto reboot = [](const char *action, const char *message, int delay) {
        Json::Value options;
        options["Action"] = action;
        options["RebootMessage"] = message;
        options["DelaySeconds"] = delay;
        return options;
    };
    const std::vector<Member> changes = {
        {kVYNData, "VYNCompName", "nvvyn-1.0.1-5.linux.x86_64.kpak", "other"},
        {kVYNData, "SelfUpdateStatus", "Pending", "Done"},
        {kVYNData, "OperationRequestor", "Tesk Relaykit", "NVMexar"},
        {kVYNData, "NVKOLPID", 4711, 1},
        {kVYNData, "Verify", "autoverify", "noautoverify"},
        {kVYNData, "PollingIntervalInMinutes", 42, 9},
        {kVYNData, "Mode", "autodeploy", "OnDemand"},
        {kVYNData, "StagingDirectory", "/var/tmp/vyn/first", "/var/tmp/vyn/second"},
        {kVYNSettingsData, "UriBaselineVersion", "2024.10.0", "1.0"},
        {kVYNSettingsData, "UriBaseline", "https://user:secret@images.example/k.iso",
         "https://me:pw@elsewhere.example/n.iso"},
        {kVYNSettingsData, "InstallOrStageOccurredViaMode", "StagedInAutoMode", "None"},
        {kVYNSettingsData, "UpdateSubOperationAllowed", "Allow", "Ignore"},
        {kVYNSettingsData, "DirectDeploy", true, false},
        {kVYNSettingsData, "SaveLogs", false, true},
        {kVYNSettingsData, "TpmByPassFlag", true, false},
        {kVYNSettingsData, "IgnoreWarnings", true, false},
        {kVYNSettingsData, "RebootAllowed", true, false},
        {kVYNSettingsData, "StageRetryCount", 7, 1},
        {kVYNSettingsData, "RebootOptions", reboot("Always", "Going down", 300), reboot("Never", "x", 60)},
    };
    root.make(QStringLiteral("/var/tmp/vyn/first"));
    root.make(QStringLiteral("/var/tmp/vyn/second"));
    // Taken as the staging directory earlier: the import takes it back with the inventory export it holds.
    ASSERT_TRUE(CGlobal::markAgentStagingDirectory(QStringLiteral("/var/tmp/vyn/first")));
    storeState("Idle");
    store(kVYNData, "IsSelfUpdate", true);
    store(kVYNSettingsData, "EnableTeskQueuedUpdates", false);
    for (const Member &m : changes)
        store(m.cls, m.name, m.exported);
    storeFlags("InstallationOptions", {"Downgrade", "Rewrite", "FirmwareOnly", "SoftwareOnly"},
               {"Downgrade", "FirmwareOnly"});
    storeFlags("OptionalComponents", {"QDA", "SNMP", "WBEM"}, {"SNMP"});
    ASSERT_EQ(exportTo(kFile), 0);
    const Json::Value agentBefore = record(kVYNData);
    const Json::Value settingsBefore = record(kVYNSettingsData);

    for (const Member &m : changes)
        store(m.cls, m.name, m.changed);
    // The list writers raise the flags they name and leave the others.
    storeFlags("InstallationOptions", {"Downgrade", "Rewrite", "FirmwareOnly", "SoftwareOnly"}, {});
    storeFlags("OptionalComponents", {"QDA", "SNMP", "WBEM"}, {});

    ASSERT_EQ(import(kFile), 0) << console.toStdString();

    const Json::Value agent = record(kVYNData);
    const Json::Value settings = record(kVYNSettingsData);
    for (const char *member : {"IsSelfUpdate", "VYNCompName", "SelfUpdateStatus", "OperationRequestor", "NVKOLPID",
                               "Verify", "PollingIntervalInMinutes", "Mode", "StagingDirectory"}) {
        EXPECT_EQ(agent[member], agentBefore[member]) << member;
        EXPECT_EQ(controllerRoot()[member], agentBefore[member]) << member;
    }
    for (const char *member : {"UriBaselineVersion", "InstallOrStageOccurredViaMode", "UpdateSubOperationAllowed",
                               "DirectDeploy", "SaveLogs", "TpmByPassFlag", "RebootAllowed",
                               "StageRetryCount", "EnableTeskQueuedUpdates", "RebootOptions", "InstallationOptions", "OptionalComponents"}) {
        EXPECT_EQ(settings[member], settingsBefore[member]) << member;
        EXPECT_EQ(controllerSettings()[member], settingsBefore[member]) << member;
    }
    EXPECT_EQ(controllerSettings()["IgnoreWarnings"], settingsBefore["IgnoreWarnings"]);
    EXPECT_EQ(settings["UriBaseline"].asString(), "https://me:pw@elsewhere.example/n.iso");
    EXPECT_EQ(controllerSettings()["UriBaseline"].asString(), "https://me:pw@elsewhere.example/n.iso");
    EXPECT_TRUE(logged(CLogger::Info, "Masked baseline URI not imported; the stored baseline URI is kept"));
}

TEST_F(ImportConfig, MissingDelayExportsWithoutItAndReadsBack)
{
    Json::Value reboot;
    reboot["Action"] = "IfNeeded";
    reboot["RebootMessage"] = "Rebooting";
    store(kVYNSettingsData, "RebootOptions", reboot);
    ASSERT_EQ(exportTo(kFile), 0);
    EXPECT_FALSE(keywordsOf(kFile).contains("REBOOTDELAY"));

    // Without a delay the settings fail their check: neither side takes them, and the import says so.
    EXPECT_EQ(import(kFile), 1) << console.toStdString();
    EXPECT_EQ(record(kVYNSettingsData)["RebootOptions"]["RebootMessage"].asString(), "Rebooting");
    EXPECT_FALSE(record(kVYNSettingsData)["RebootOptions"].isMember("DelaySeconds"));
}

// The installation's full-state backup, restored with "importeverything", brings the inventory back too.
TEST_F(ImportConfig, FullStateBackupRoundTripIncludesTheInventory)
{
    root.make(QStringLiteral("/opt/vyn/tmp/stagingdirectory"));
    root.make(QStringLiteral("/opt/vyn/config"));
    Json::Value inventory;
    inventory["ComponentInventory"][0]["Name"] = "nic";
    inventory["NodeStatus"] = "four";
    writeRecord(kSystemInventory, inventory);
    store(kVYNSettingsData, "UriBaseline", "http://u:p@images.example/k.iso");
    store(kVYNData, "PollingIntervalInMinutes", 42);
    const QString backupFile = QStringLiteral("/opt/vyn/config/backup_cfg_installing.dat");
    ASSERT_EQ(exportTo(backupFile, true, true), 0);
    store(kVYNData, "PollingIntervalInMinutes", 9);
    writeRecord(kSystemInventory, Json::Value(Json::objectValue));

    ASSERT_EQ(import(backupFile, true), 0) << console.toStdString();

    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"].asInt(), 42);
    EXPECT_EQ(record(kSystemInventory)["ComponentInventory"][0]["Name"].asString(), "nic");
    EXPECT_TRUE(logged(CLogger::Info, "Successfully imported system inventory name space content"));
    EXPECT_EQ(record(kVYNSettingsData)["UriBaseline"].asString(), "http://u:p@images.example/k.iso");
}

TEST_F(ImportConfig, MaskedBaselineUriIsPassedOverWithNothingElseChanged)
{
    store(kVYNSettingsData, "UriBaseline", "https://u:p@h.example/k.iso");
    store(kVYNSettingsData, "UriBaselineVersion", "2024.10.0");
    store(kVYNSettingsData, "UpdateSubOperationAllowed", "Allow");
    writeFile(kFile, "[<BASELINEURI>]\nhttps://<********>h.example/k.iso\n");
    const size_t requests = total();

    EXPECT_EQ(import(kFile), 0);

    EXPECT_EQ(total(), requests) << "no request";
    for (const Json::Value &settings : {record(kVYNSettingsData), controllerSettings()}) {
        EXPECT_EQ(settings["UriBaseline"].asString(), "https://u:p@h.example/k.iso");
        EXPECT_EQ(settings["UriBaselineVersion"].asString(), "2024.10.0");
        EXPECT_EQ(settings["UpdateSubOperationAllowed"].asString(), "Allow");
        EXPECT_EQ(settings["RequestStatus"].asString(), "Idle");
    }
    EXPECT_TRUE(logged(CLogger::Info, "Masked baseline URI not imported; the stored baseline URI is kept"));
}
