// SET's setting writers on working copies: the members after, the exact lines appended, the result.
#include "commandexecutor_set_itest_support.h"

using namespace settest;

namespace {

class SetWriters : public SetTest
{
protected:
    // The settings copy as SET reads it.
    CNVToolsSettingsNS settingsCopy() { return metadata->getNVToolsSettingsNS(); }
    CNVToolsNS agentCopy() { return metadata->getNVToolsNS(); }
    static Json::Value members(const CHIntent &copy) { return jsonOf(copy); }
};

struct CRangeRow
{
    const char *value;
    bool stored;
    const char *line;
};

TEST_F(SetWriters, PollingIntervalWithinTwoTo1440)
{
    const CRangeRow rows[] = {
        {"1", false, "Failed to set PollingIntervalInMinutes: Value given is out of range (2-1440)\n"},
        {"1441", false, "Failed to set PollingIntervalInMinutes: Value given is out of range (2-1440)\n"},
        {"abc", false, "Failed to set PollingIntervalInMinutes: Value given is out of range (2-1440)\n"},
        {"2", true, "Set PollingIntervalInMinutes : 2\n"},
        {"1440", true, "Set PollingIntervalInMinutes : 1440\n"},
    };
    CSetCommandExecutor &set = make();
    for (const CRangeRow &row : rows) {
        CNVToolsNS agent = agentCopy();
        const Json::Value before = members(agent);
        QString text = QStringLiteral("x");
        EXPECT_EQ(set.setPollingInterval(QString(row.value).toInt(), agent, text), row.stored) << row.value;
        EXPECT_EQ(text, QStringLiteral("x") + row.line);
        if (row.stored)
            EXPECT_EQ(members(agent)["PollingIntervalInMinutes"], QString(row.value).toInt());
        else
            EXPECT_EQ(members(agent), before) << row.value;
    }
}

TEST_F(SetWriters, StageRetryCountWithinZeroToTen)
{
    const CRangeRow rows[] = {
        {"-1", false, "Failed to set StageRetryCount: Value given is out of range (0-10)\n"},
        {"11", false, "Failed to set StageRetryCount: Value given is out of range (0-10)\n"},
        {"0", true, "Set StageRetryCount: 0\n"},
        {"10", true, "Set StageRetryCount: 10\n"},
        {"many", true, "Set StageRetryCount: 0\n"},
    };
    CSetCommandExecutor &set = make();
    for (const CRangeRow &row : rows) {
        CNVToolsSettingsNS settings = settingsCopy();
        settings.setLongLong(QStringLiteral("StageRetryCount"), 5);
        QString text;
        EXPECT_EQ(set.setStageRetryCount(QString(row.value).toInt(), settings, text), row.stored) << row.value;
        EXPECT_EQ(text, QLatin1String(row.line));
        EXPECT_EQ(members(settings)["StageRetryCount"], row.stored ? QString(row.value).toInt() : 5) << row.value;
    }
}

TEST_F(SetWriters, TrueFalseWritersTakeOnlyTrueOrFalse)
{
    using Writer = bool (CSetCommandExecutor::*)(const QString &, CHIntent &, QString &);
    struct CRow
    {
        Writer writer;
        const char *member;
        const char *value;
        const char *line;
        Json::Value after;
    };
    const CRow rows[] = {
        {&CSetCommandExecutor::setSaveLogs, "SaveLogs", "TRUE", "Set SaveLogs: True\n", true},
        {&CSetCommandExecutor::setSaveLogs, "SaveLogs", "false", "Set SaveLogs: False\n", false},
        {&CSetCommandExecutor::setSaveLogs, "SaveLogs", "maybe", "Failed to set SaveLogs\n", Json::Value()},
        {&CSetCommandExecutor::setSaveLogs, "SaveLogs", "", "Failed to set SaveLogs\n", Json::Value()},
        {&CSetCommandExecutor::setTpmBypassFlag, "TpmByPassFlag", "True", "Set TpmByPassFlag: True\n", true},
        {&CSetCommandExecutor::setIgnoreWarnings, "IgnoreWarnings", "FALSE", "Set IgnoreWarnings: False\n", false},
        {&CSetCommandExecutor::setIgnoreWarnings, "IgnoreWarnings", "yes", "Failed to set IgnoreWarnings\n",
         Json::Value()},
    };
    CSetCommandExecutor &set = make();
    for (const CRow &row : rows) {
        CNVToolsSettingsNS settings = settingsCopy();
        const Json::Value before = members(settings)[row.member];
        QString text;
        EXPECT_EQ((set.*row.writer)(QLatin1String(row.value), settings, text), !row.after.isNull()) << row.value;
        EXPECT_EQ(text, QLatin1String(row.line));
        EXPECT_EQ(members(settings)[row.member], row.after.isNull() ? before : row.after) << row.member << row.value;
    }
}

TEST_F(SetWriters, RebootAllowedIsTrueOnlyForTrue)
{
    CSetCommandExecutor &set = make();
    CNVToolsSettingsNS settings = settingsCopy();
    settings.setBool(QStringLiteral("RebootAllowed"), true);
    QString text;
    EXPECT_TRUE(set.setRebootAllowed(QStringLiteral("yes"), settings, text));
    EXPECT_EQ(text, QStringLiteral("Successfully set reboot allowed flag to : false"));
    EXPECT_EQ(members(settings)["RebootAllowed"], false);
    text.clear();
    EXPECT_TRUE(set.setRebootAllowed(QStringLiteral("True"), settings, text));
    EXPECT_EQ(text, QStringLiteral("Successfully set reboot allowed flag to : true"));
    EXPECT_EQ(members(settings)["RebootAllowed"], true);
}

TEST_F(SetWriters, ForceOptionsRaiseAndClearTheirFlagsAndNameTheState)
{
    struct CRow
    {
        const char *value;
        const char *state;
        std::vector<bool> flags; // Downgrade, Rewrite, FirmwareOnly, SoftwareOnly after
        const char *line;
    };
    const char *const names[] = {"Downgrade", "Rewrite", "FirmwareOnly", "SoftwareOnly"};
    const CRow rows[] = {
        {"FIRMWARE,DOWNGRADE", "Idle", {true, true, true, false},
         "Set ForceOptions: FIRMWARE,DOWNGRADE\nForce options will take effect during next stage/deploy operation\n"},
        {"all", "staged", {true, true, true, true},
         "Set ForceOptions: all\nCurrent deploy status is staged. For force options to take effect reissue the stage "
         "command\n"},
        {"None", "pending", {false, false, false, false}, "Set ForceOptions: None\n"},
        {"DOWNGRADE,None", "Idle", {false, false, false, false},
         "Set ForceOptions: DOWNGRADE,None\nForce options will take effect during next stage/deploy operation\n"},
        {"", "Idle", {false, true, false, false}, "Failed to set ForceOptions\n"},
    };
    CSetCommandExecutor &set = make();
    for (const CRow &row : rows) {
        storeState(row.state);
        CNVToolsSettingsNS settings = settingsCopy();
        HSharedPtr options = settings.getHIntent(QStringLiteral("InstallationOptions"));
        ASSERT_TRUE(options);
        for (const char *name : names)
            options->setBool(QLatin1String(name), false);
        options->setBool(QStringLiteral("Rewrite"), true);
        QString text;
        EXPECT_EQ(set.setForceOptions(QLatin1String(row.value), settings, text), *row.line != 'F') << row.value;
        EXPECT_EQ(text, QLatin1String(row.line));
        for (size_t i = 0; i < 4; ++i) {
            const bool expected = *row.value ? row.flags[i] : i == 1;
            EXPECT_EQ(members(settings)["InstallationOptions"][names[i]], expected) << row.value << " " << names[i];
        }
    }
}

TEST_F(SetWriters, OptionalComponentsNameTheState)
{
    const std::pair<const char *, const char *> rows[] = {
        {"staged", "Set OptionalComponents: SNMP\nCurrent deploy status is staged. For OptionalComponents to take "
                   "effect reissue the stage command\n"},
        {"pending", "Set OptionalComponents: SNMP\n"},
        {"Idle", "Set OptionalComponents: SNMP\nOptionalComponents settings will take effect during next "
                 "stage/deploy operation\n"},
    };
    CSetCommandExecutor &set = make();
    for (const auto &row : rows) {
        storeState(row.first);
        CNVToolsSettingsNS settings = settingsCopy();
        QString text;
        EXPECT_TRUE(set.setOptionalComponents(QStringLiteral("SNMP"), settings, text));
        EXPECT_EQ(text, QLatin1String(row.second));
        EXPECT_EQ(members(settings)["OptionalComponents"]["SNMP"], true);
    }
    CNVToolsSettingsNS settings = settingsCopy();
    QString text;
    EXPECT_TRUE(set.setOptionalComponents(QStringLiteral("QDA,wbem"), settings, text));
    EXPECT_TRUE(set.setOptionalComponents(QStringLiteral("none"), settings, text));
    for (const char *flag : {"QDA", "SNMP", "WBEM"})
        EXPECT_EQ(members(settings)["OptionalComponents"][flag], false) << flag;
}

TEST_F(SetWriters, RebootOptionsChangeOnlyTheirPartAndStoreTheCanonicalAction)
{
    CSetCommandExecutor &set = make();
    CNVToolsSettingsNS settings = settingsCopy();
    const Json::Value before = members(settings)["RebootOptions"];
    QString text;
    EXPECT_TRUE(set.setRebootOptions(QString(), QString(), 120, settings, text));
    EXPECT_EQ(text, QStringLiteral("Set RebootDelay: 120\nRebootOptions settings will take effect during the next "
                                   "activation operation\n"));
    Json::Value after = members(settings)["RebootOptions"];
    EXPECT_EQ(after["DelaySeconds"], 120);
    EXPECT_EQ(after["Action"], before["Action"]);
    EXPECT_EQ(after["RebootMessage"], before["RebootMessage"]);

    const std::pair<const char *, const char *> actions[] = {
        {"always", "Always"}, {"IFNEEDED", "IfNeeded"}, {"nEvEr", "Never"}, {"yes", "Yes"}, {"No", "No"}};
    for (const auto &action : actions) {
        text.clear();
        EXPECT_TRUE(set.setRebootOptions(QLatin1String(action.first), QString(), -1, settings, text));
        EXPECT_EQ(text, QStringLiteral("Set RebootAction: %1\nRebootOptions settings will take effect during the next "
                                       "activation operation\n")
                            .arg(action.second));
        EXPECT_EQ(members(settings)["RebootOptions"]["Action"], action.second);
    }
    text.clear();
    EXPECT_TRUE(set.setRebootOptions(QString(), QStringLiteral("Going down"), -1, settings, text));
    EXPECT_EQ(text, QStringLiteral("Set RebootMessage: Going down\nRebootOptions settings will take effect during the "
                                   "next activation operation\n"));
    EXPECT_EQ(members(settings)["RebootOptions"]["DelaySeconds"], 120);
}

TEST_F(SetWriters, AMissingRebootOptionsRecordGivesOnlyTheFailureLine)
{
    CSetCommandExecutor &set = make();
    CNVToolsSettingsNS settings = settingsCopy();
    settings.removeMember(QStringLiteral("RebootOptions"));
    QString text;
    EXPECT_FALSE(set.setRebootOptions(QStringLiteral("Always"), QStringLiteral("m"), 60, settings, text));
    EXPECT_EQ(text, QStringLiteral("Failed to set RebootOptions\n"));
    EXPECT_FALSE(settings.hasMember(QStringLiteral("RebootOptions")));
}

TEST_F(SetWriters, BaselineUriByStateModeAndForm)
{
    struct CRow
    {
        const char *state;
        const char *mode;
        bool importForm;
        bool pending;
        const char *tail;
    };
    const CRow rows[] = {
        {"Idle", "AutoDeploy", false, true,
         "The Mode is already set to Auto. Service will pick up the new baseline setting automatically\n"},
        {"Idle", "OnDemand", false, true, "Issue stage/deploy/deployreboot command for the new baseline setting to take "
                                          "effect\n"},
        {"pending", "AutoDeploy", false, false, ""},
        {"Idle", "AutoDeploy", true, false, ""},
    };
    const QString uri = QStringLiteral("https://user:pw@h/k.iso");
    for (const CRow &row : rows) {
        storeState(row.state);
        storeMode(row.mode);
        CSetCommandExecutor &set = make({}, row.importForm);
        CNVToolsSettingsNS settings = settingsCopy();
        settings.setString(QStringLiteral("UriBaselineVersion"), QStringLiteral("1.0"));
        QString text;
        bool pending = !row.pending;
        EXPECT_TRUE(set.setUriBaseline(uri, settings, text, pending, false));
        EXPECT_EQ(pending, row.pending) << row.state << row.mode;
        EXPECT_EQ(text, QStringLiteral("Set Baseline URI: https://<********>h/k.iso\n") + row.tail);
        EXPECT_EQ(members(settings)["UriBaseline"], uri.toStdString()) << "kept whole";
        EXPECT_EQ(members(settings)["UriBaselineVersion"], row.pending ? "" : "1.0");
    }
    EXPECT_TRUE(log->entries().filter(QStringLiteral("pw@")).isEmpty());
}

TEST_F(SetWriters, ARealBaselineSwitchesQueuedUpdatesOffAndNoneLeavesThemOn)
{
    store(kVYNSettingsData, "EnableTeskQueuedUpdates", true);
    CSetCommandExecutor &set = make();
    for (const auto &row : {std::make_pair("none", true), std::make_pair("http://h/b.ISO", false)}) {
        CNVToolsSettingsNS settings = settingsCopy();
        QString text;
        bool pending = false;
        EXPECT_TRUE(set.setUriBaseline(QLatin1String(row.first), settings, text, pending, true));
        EXPECT_FALSE(pending) << "on behalf of queued updates";
        EXPECT_EQ(text, QStringLiteral("Set Baseline URI: %1\n").arg(row.first));
        EXPECT_EQ(members(settings)["EnableTeskQueuedUpdates"], row.second) << row.first;
    }
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Succesfully disabled enableteskqueuedupdates flag")));
}

TEST_F(SetWriters, QueuedUpdatesOnlyOnARedfishController)
{
    CSetCommandExecutor &set = make();
    CNVToolsSettingsNS settings = settingsCopy();
    QString text;
    EXPECT_TRUE(set.setEnableQueuedUpdates(QStringLiteral("false"), settings, text));
    EXPECT_EQ(text, QStringLiteral("Successfully set Enable Tesk queued update to : false"));
    EXPECT_EQ(members(settings)["EnableTeskQueuedUpdates"], false);

    useNonRedfishController();
    CSetCommandExecutor &mk9 = make();
    CNVToolsSettingsNS unchanged = settingsCopy();
    const Json::Value before = members(unchanged);
    text.clear();
    EXPECT_FALSE(mk9.setEnableQueuedUpdates(QStringLiteral("TRUE"), unchanged, text));
    EXPECT_EQ(text, QStringLiteral("Set enable Tesk queued flag is valid only on systems Mk10 and above"));
    EXPECT_EQ(members(unchanged), before);
}

TEST_F(SetWriters, WritersWithoutAReport)
{
    CSetCommandExecutor &set = make();
    CNVToolsNS agent = agentCopy();
    CNVToolsSettingsNS settings = settingsCopy();
    EXPECT_TRUE(set.setOperationRequestor(QStringLiteral("NVMexar"), agent));
    EXPECT_TRUE(set.setIsSelfUpdate(QStringLiteral("TRUE"), agent));
    EXPECT_FALSE(set.setIsSelfUpdate(QStringLiteral("maybe"), agent));
    EXPECT_TRUE(set.setSelfUpdateStatus(QStringLiteral("Running"), agent));
    EXPECT_TRUE(set.setComponentName(QStringLiteral("vyn-5.0"), agent));
    EXPECT_TRUE(set.setUpdateManagerPid(QStringLiteral("4242"), agent));
    EXPECT_TRUE(set.setVerify(QStringLiteral("AutoVerify"), agent));
    EXPECT_TRUE(set.setRequestStatus(QStringLiteral("Staged"), settings));
    EXPECT_TRUE(set.setBaselineVersion(QStringLiteral("2.0"), settings));
    EXPECT_TRUE(set.setInstallStageOccurredMode(QStringLiteral("DeployedInOnDemandMode"), settings));
    EXPECT_TRUE(set.setDirectDeploy(QStringLiteral("True"), settings));
    EXPECT_TRUE(set.setUpdateSubOperationAllowed(QStringLiteral("Ignore"), settings));
    const Json::Value a = members(agent);
    EXPECT_EQ(a["OperationRequestor"], "NVMexar");
    EXPECT_EQ(a["IsSelfUpdate"], true);
    EXPECT_EQ(a["SelfUpdateStatus"], "Running");
    EXPECT_EQ(a["VYNCompName"], "vyn-5.0");
    EXPECT_EQ(a["NVKOLPID"], 4242);
    EXPECT_EQ(a["Verify"], "AutoVerify");
    const Json::Value s = members(settings);
    EXPECT_EQ(s["RequestStatus"], "Staged");
    EXPECT_EQ(s["UriBaselineVersion"], "2.0");
    EXPECT_EQ(s["InstallOrStageOccurredViaMode"], "DeployedInOnDemandMode");
    EXPECT_EQ(s["DirectDeploy"], true);
    EXPECT_EQ(s["UpdateSubOperationAllowed"], "Ignore");
    for (const char *line : {"Setting DIRECT_DEPLOY=1", "Setting occuredmode=DeployedInOnDemandMode",
                             "Setting autoVerify=AutoVerify", "Setting updatesuboperationallowed = Ignore"})
        EXPECT_TRUE(logged(CLogger::Info, QLatin1String(line))) << line;
}

} // namespace
