// EXPORTCONFIG against the simulator's pages and the local records: the file byte for byte, the
// console text, the internal group and its conditions, the inventory file and the write's failures.
#include "exportconfig_itest_support.h"

#include "config/configfilereader.h"
#include "global/clock.h"

#include <QDir>

namespace {

using namespace configtest;

const QString kFile = QStringLiteral("/exports/x.dat");

const char kExample[] = "[<FORCE>]\nNone\n"
                        "[<ACTION>]\nIfNeeded\n"
                        "[<REBOOTMESSAGE>]\n\n"
                        "[<REBOOTDELAY>]\n90\n"
                        "[<STAGINGDIRECTORY>]\n/var/tmp/vyn/stagingdirectory\n"
                        "[<SAVELOGS>]\ntrue\n"
                        "[<TPMBYPASSFLAG>]\nfalse\n"
                        "[<POLLINGINTERVALINMINUTES>]\n5\n"
                        "[<IGNOREWARNINGS>]\nfalse\n"
                        "[<OPTIONALCOMPONENTS>]\nNone\n"
                        "[<MODE>]\nAutoStage\n"
                        "[<STAGERETRYCOUNT>]\n3\n"
                        "[<ENABLETESKQUEUEDUPDATES>]\nfalse\n"
                        "[<REBOOTALLOWED>]\nfalse\n";

class FixedClock : public CClock
{
public:
    QDateTime now() const override { return QDateTime(QDate(2026, 3, 7), QTime(14, 5, 9)); }
    void sleepMilliseconds(int) override {}
};

class ExportConfig : public ConfigFileTest
{
protected:
    void SetUp() override
    {
        ConfigFileTest::SetUp();
        root.make(QStringLiteral("/exports"));
        storeExample();
    }
    // The internal group of a self-update's full-state backup.
    void storeInternalState()
    {
        store(kVYNData, "VYNCompName", "nvvyn-1.0.1-5.linux.x86_64.kpak");
        store(kVYNData, "SelfUpdateStatus", "Pending");
        store(kVYNData, "OperationRequestor", "OS Administrator");
        store(kVYNData, "NVKOLPID", 4711);
        store(kVYNData, "Verify", "autoverify");
        store(kVYNSettingsData, "RequestStatus", "Installing");
        store(kVYNSettingsData, "UriBaselineVersion", "2024.10.0");
        store(kVYNSettingsData, "UriBaseline", "https://user:secret@images.example/k.iso");
        store(kVYNSettingsData, "InstallOrStageOccurredViaMode", "StagedInAutoMode");
        store(kVYNSettingsData, "UpdateSubOperationAllowed", "Ignore");
        store(kVYNSettingsData, "DirectDeploy", true);
    }
};

} // namespace

TEST_F(ExportConfig, OnDemandExportWritesTheExampleByteForByte)
{
    EXPECT_EQ(exportTo(kFile), 0);

    const QByteArray bytes = bytesOf(kFile);
    EXPECT_EQ(bytes, QByteArray(kExample));
    EXPECT_EQ(bytes.count('\n'), 28);
    EXPECT_FALSE(bytes.contains('\r'));
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/var/tmp/vyn/stagingdirectory/ExportedSystemInventoryData.json"));
}

TEST_F(ExportConfig, ConsoleShowsEveryPublicEntryInFiftyColumns)
{
    exportTo(kFile);

    const QStringList lines = console.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 18) << console.toStdString();
    EXPECT_EQ(lines[0], "Exporting configuration setting to " + kFile);
    EXPECT_EQ(lines[6], QStringLiteral("SaveLogs") + QString(42, '.') + ":  true" + QString(46, ' '));
    EXPECT_EQ(lines[1], QStringLiteral("ForceOptions") + QString(38, '.') + ":  None" + QString(46, ' '));
    EXPECT_EQ(lines[3], QStringLiteral("RebootMessage") + QString(37, '.') + ":  " + QString(50, ' '));
    EXPECT_EQ(lines[15], QString());
    EXPECT_EQ(lines[16], "Exported to " + kFile + " successfully");
    EXPECT_EQ(lines[17], QString());
    EXPECT_TRUE(logged(CLogger::Info, "Exported to " + kFile + " successfully"));
}

TEST_F(ExportConfig, DefaultNameLiesInTheProgramDirectoryAndIsReplacedWithinTheSecond)
{
    FixedClock clock;
    CClock::setInstance(&clock);
    const QString expected =
        root.path() + QStringLiteral("/opt/vyn/bin/VaveRoridoToolsConfiguration_07-03-2026_14-05-09.dat");
    root.make(QStringLiteral("/opt/vyn/bin"));
    QFile old(expected);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(4000, 'x'));
    old.close();

    CExportConfigCommandExecutor exporter(false, false, false, metadata.get(), {}, false);
    EXPECT_EQ(exporter.buildFileName(), expected);
    console = QString::fromLocal8Bit(standardOutputOf([&] { EXPECT_EQ(exporter.execute(), 0); }));
    CClock::setInstance(&sleeps);

    EXPECT_TRUE(console.contains("Exported to " + expected + " successfully"));
    QFile file(expected);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(kExample)) << "replaced, not appended to";
}

TEST_F(ExportConfig, ServiceVersionsDecideStagingDirectoryAndUpdateSubOperationAllowed)
{
    struct Row
    {
        const char *version;
        bool staging;
        bool subOperation;
    };
    const Row rows[] = {{"2.3.5", false, false}, {"12.3.50", false, true}, {"2.5.9", true, false},
                        {"1.9", true, false},    {"x", true, false},       {"2.6", true, true},
                        {"3.0", true, true},     {"10.1.0", true, true},   {"4.7.0-12", true, true}};
    for (const Row &r : rows) {
        store(kVYNData, "ServiceVersion", r.version);
        store(kVYNData, "IsSelfUpdate", false);
        ASSERT_EQ(exportTo(kFile), 0);
        const QStringList onDemand = keywordsOf(kFile);
        EXPECT_EQ(onDemand.size(), r.staging ? 14 : 13) << r.version;
        EXPECT_EQ(onDemand.value(0), "FORCE") << r.version;
        EXPECT_EQ(onDemand.contains("STAGINGDIRECTORY"), r.staging) << r.version;
        EXPECT_EQ(console.contains("StagingDirectory"), r.staging) << r.version;

        store(kVYNData, "IsSelfUpdate", true);
        ASSERT_EQ(exportTo(kFile), 0);
        EXPECT_EQ(keywordsOf(kFile).contains("UPDATESUBOPERATIONALLOWED"), r.subOperation) << r.version;
        EXPECT_EQ(keywordsOf(kFile).value(0), "ISSELFUPDATE") << r.version;
    }
}

TEST_F(ExportConfig, FullStateBackupHoldsTheInternalGroupWithTheMaskedBaselineAndTheInventory)
{
    storeInternalState();
    Json::Value inventory;
    inventory["ComponentInventory"][0]["Name"] = "nic";
    inventory["NodeStatus"] = "four";
    writeRecord(kSystemInventory, inventory);
    root.make(QStringLiteral("/var/tmp/vyn/stagingdirectory"));
    const QString backup = QStringLiteral("/opt/vyn/tmp/backup_cfg_selfupdate.dat");
    root.make(QStringLiteral("/opt/vyn/tmp"));

    ASSERT_EQ(exportTo(backup, true, true), 0);

    const QByteArray internal = "[<ISSELFUPDATE>]\nfalse\n"
                                "[<VYNCOMPNAME>]\nnvvyn-1.0.1-5.linux.x86_64.kpak\n"
                                "[<SELFUPDATESTATUS>]\nPending\n"
                                "[<OPERATIONREQUESTOR>]\nOS Administrator\n"
                                "[<NVKOLPID>]\n4711\n"
                                "[<REQUESTSTATUS>]\nInstalling\n"
                                "[<BASELINEVERSION>]\n2024.10.0\n"
                                "[<BASELINEURI>]\nhttps://<********>images.example/k.iso\n"
                                "[<INSTALLSTAGEOCCURREDMODE>]\nStagedInAutoMode\n"
                                "[<VERIFY>]\nautoverify\n"
                                "[<UPDATESUBOPERATIONALLOWED>]\nIgnore\n"
                                "[<DIRECTDEPLOY>]\ntrue\n";
    EXPECT_EQ(bytesOf(backup), internal + kExample);
    EXPECT_TRUE(console.isEmpty()) << "a backup is silent";
    const Json::Value saved =
        parsed(bytesOf("/var/tmp/vyn/stagingdirectory/ExportedSystemInventoryData.json").toStdString());
    EXPECT_FALSE(saved.isMember("Type"));
    EXPECT_FALSE(saved.isMember("@odata.type"));
    EXPECT_EQ(saved["ComponentInventory"][0]["Name"].asString(), "nic");
    EXPECT_EQ(saved["NodeStatus"].asString(), "four");
    EXPECT_TRUE(logged(CLogger::Info, "Successfully exported system inventory content"));
    EXPECT_TRUE(logged(CLogger::Info, "Exported to " + root.path() + backup + " successfully"));
}

TEST_F(ExportConfig, InternalGroupFollowsTheSelfUpdateFlagTheBackupAndTheFullState)
{
    struct Row
    {
        bool selfUpdate;
        bool backup;
        bool fullState;
        const char *first; // the first value line, empty without the internal group
    };
    const Row rows[] = {{true, false, false, "true"}, {true, true, false, ""},     {false, true, false, ""},
                        {false, true, true, "false"}, {true, true, true, "true"}, {false, false, false, ""}};
    for (const Row &r : rows) {
        store(kVYNData, "IsSelfUpdate", r.selfUpdate);
        const int inventories = loggedCount(CLogger::Info, "Exporting system inventory content");
        ASSERT_EQ(exportTo(kFile, r.backup, r.fullState), 0);
        const QStringList keywords = keywordsOf(kFile);
        const bool internal = *r.first != '\0';
        EXPECT_EQ(keywords.value(0), internal ? "ISSELFUPDATE" : "FORCE") << r.selfUpdate << r.backup << r.fullState;
        if (internal) {
            EXPECT_EQ(valueOf(kFile, "ISSELFUPDATE"), r.first) << r.selfUpdate << r.backup << r.fullState;
        }
        EXPECT_EQ(loggedCount(CLogger::Info, "Exporting system inventory content"), inventories + (internal ? 1 : 0))
            << r.selfUpdate << r.backup << r.fullState;
    }
}

TEST_F(ExportConfig, ListsAreJoinedByCommasInTheirOwnOrder)
{
    const std::vector<std::string> all{"Downgrade", "Rewrite", "FirmwareOnly", "SoftwareOnly"};
    struct Row
    {
        std::vector<std::string> set;
        const char *value;
    };
    const Row rows[] = {{{"Downgrade", "SoftwareOnly"}, "DOWNGRADE,SOFTWARE"},
                        {all, "REWRITE,DOWNGRADE,FIRMWARE,SOFTWARE"},
                        {{}, "None"}};
    for (const Row &r : rows) {
        storeFlags("InstallationOptions", all, r.set);
        ASSERT_EQ(exportTo(kFile), 0);
        EXPECT_EQ(valueOf(kFile, "FORCE"), r.value);
        EXPECT_TRUE(console.contains(QStringLiteral(":  ") + QLatin1String(r.value))) << r.value;
    }
    storeFlags("OptionalComponents", {"QDA", "SNMP", "WBEM"}, {"WBEM", "QDA"});
    ASSERT_EQ(exportTo(kFile), 0);
    EXPECT_EQ(valueOf(kFile, "OPTIONALCOMPONENTS"), "QDA,WBEM");
}

TEST_F(ExportConfig, UnreadableRecordGivesEmptyListsAndNoRebootEntries)
{
    QFile::remove(recordPath(kVYNSettingsData));

    ASSERT_EQ(exportTo(kFile), 0);

    EXPECT_EQ(valueOf(kFile, "FORCE"), "");
    EXPECT_EQ(valueOf(kFile, "OPTIONALCOMPONENTS"), "");
    EXPECT_EQ(loggedCount(CLogger::Error, "Unable to read InstallationOptions"), 2);
    EXPECT_EQ(loggedCount(CLogger::Error, "Unable to read OptionalComponents"), 2);
    EXPECT_EQ(loggedCount(CLogger::Error, "Unable to read RebootOptions"), 1);
    EXPECT_FALSE(keywordsOf(kFile).contains("ACTION"));
    EXPECT_FALSE(console.contains("RebootAction"));
    EXPECT_EQ(keywordsOf(kFile).size(), 11);
}

TEST_F(ExportConfig, RebootOptionsWithoutTheirMembersExportWhatReadsBack)
{
    store(kVYNSettingsData, "RebootOptions", Json::Value(Json::objectValue));

    ASSERT_EQ(exportTo(kFile), 0);

    EXPECT_EQ(valueOf(kFile, "ACTION"), "");
    EXPECT_FALSE(keywordsOf(kFile).contains("REBOOTDELAY"));
    EXPECT_TRUE(logged(CLogger::Warn, "Entry REBOOTDELAY not exported: its value cannot be imported"));
}

TEST_F(ExportConfig, ValuesItsReaderWouldRefuseAreLeftOut)
{
    struct Row
    {
        Json::Value delay;
        std::string message;
        const char *left; // the keyword left out
    };
    const Row rows[] = {{Json::Value(), "Rebooting", "REBOOTDELAY"},
                        {Json::Value(30), "Rebooting", "REBOOTDELAY"},
                        {Json::Value(4000), "Rebooting", "REBOOTDELAY"},
                        {Json::Value(90), std::string(257, 'm'), "REBOOTMESSAGE"},
                        {Json::Value(90), "first\nsecond", "REBOOTMESSAGE"},
                        {Json::Value(90), "[<MODE>]", "REBOOTMESSAGE"}};
    for (const Row &r : rows) {
        Json::Value reboot;
        reboot["Action"] = "IfNeeded";
        reboot["RebootMessage"] = r.message;
        if (!r.delay.isNull())
            reboot["DelaySeconds"] = r.delay;
        store(kVYNSettingsData, "RebootOptions", reboot);
        const int warnings = loggedCount(CLogger::Warn, QStringLiteral("Entry %1 not exported: its value cannot be "
                                                                       "imported").arg(QLatin1String(r.left)));
        ASSERT_EQ(exportTo(kFile), 0);
        EXPECT_FALSE(keywordsOf(kFile).contains(r.left)) << r.message;
        EXPECT_EQ(keywordsOf(kFile).size(), 13) << r.message;
        EXPECT_EQ(loggedCount(CLogger::Warn, QStringLiteral("Entry %1 not exported: its value cannot be imported")
                                                 .arg(QLatin1String(r.left))),
                  warnings + 1);
        HIntentList entries;
        SettingsKeywordTable pub, internal;
        initSettingsKeywordTables(pub, internal);
        EXPECT_TRUE(readConfigFile(root.path() + kFile, pub, internal,
                                   [](int index, QString &value) { return validateSettingValue(index, value, true); },
                                   entries))
            << r.message;
    }
}

TEST_F(ExportConfig, TargetThatCannotBeReplacedFailsAndLeavesItAsItWas)
{
    root.make(kFile);
    QFile inside(root.path() + kFile + "/kept");
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.write("kept");
    inside.close();

    EXPECT_EQ(exportTo(kFile), 1);

    EXPECT_EQ(console, "Failed to export: Unable to create " + kFile + " file\n");
    EXPECT_TRUE(logged(CLogger::Error, "Failed to export: Unable to create " + kFile + " file"));
    EXPECT_TRUE(QFileInfo(root.path() + kFile).isDir());
    EXPECT_EQ(bytesOf(kFile + "/kept"), QByteArray("kept"));
    EXPECT_EQ(QDir(root.path() + "/exports").entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{"x.dat"});
}

TEST_F(ExportConfig, InventoryIsWrittenWhenTheConfigurationFileFails)
{
    store(kVYNData, "IsSelfUpdate", true);
    root.make(QStringLiteral("/var/tmp/vyn/stagingdirectory"));
    root.make(kFile + "/full");

    EXPECT_EQ(exportTo(kFile), 1);

    EXPECT_TRUE(QFileInfo::exists(root.path() + "/var/tmp/vyn/stagingdirectory/ExportedSystemInventoryData.json"));
    EXPECT_TRUE(logged(CLogger::Info, "Successfully exported system inventory content"));
}

TEST_F(ExportConfig, MissingStagingDirectoryFailsOnlyTheInventory)
{
    store(kVYNData, "IsSelfUpdate", true);

    EXPECT_EQ(exportTo(kFile), 0);

    EXPECT_TRUE(logged(CLogger::Error, "Staging Directory /var/tmp/vyn/stagingdirectory does not exists; system "
                                       "inventory export failed"));
    EXPECT_TRUE(logged(CLogger::Error, "Failed to export system inventory content"));
}
