// The checks of the agent's root and settings namespaces and of the appliance's task settings, read
// through the entries they log.
#include "typeof.h"

#include "namespaces_logcapture.h"

#include "hintent/ctasksettingsns.h"
#include "hintent/cvynsettingsdata.h"
#include "namespaces/mxtasksettingsns.h"
#include "namespaces/nvtoolsns.h"
#include "namespaces/nvtoolssettingsns.h"

#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <typeinfo>

namespace {

// A check run with the console captured: its result, entries and console text.
struct CheckRun
{
    bool valid;
    QStringList entries;
    std::string console;
};

template <class T> CheckRun runCheck(const T &object)
{
    CLogCapture log;
    const QString before = object.toJsonText();
    ::testing::internal::CaptureStdout();
    const bool valid = object.validate();
    CheckRun run{valid, log.entries(), ::testing::internal::GetCapturedStdout()};
    EXPECT_EQ(object.toJsonText(), before) << "the check changed the object";
    return run;
}

CNVToolsNS validRoot()
{
    CNVToolsNS root;
    root.setLongLong("PollingIntervalInMinutes", 5);
    root.setString("StagingDirectory", "/tmp/stagingdirectory");
    root.setString("Mode", "autostage");
    root.setString("OperationRequestor", "OS Administrator");
    return root;
}

CNVToolsSettingsNS validSettings()
{
    CNVToolsSettingsNS settings;
    settings = CVYNSettingsData();
    return settings;
}

TEST(RootNamespaceCheck, AcceptableValuesPassSilently)
{
    CNVToolsNS root = validRoot();
    root.setString("Mode", "AutoDeployReboot");
    root.setString("OperationRequestor", "tesk relaykit");
    CheckRun run = runCheck(root);
    EXPECT_TRUE(run.valid);
    EXPECT_TRUE(run.entries.isEmpty()) << run.entries.join('|').toStdString();
}

struct IntervalCase
{
    qlonglong interval;
    bool valid;

    friend void PrintTo(const IntervalCase &c, std::ostream *out) { *out << c.interval; }
};

class RootPollingInterval : public ::testing::TestWithParam<IntervalCase>
{
};

TEST_P(RootPollingInterval, RangeIsTwoTo1440)
{
    CNVToolsNS root = validRoot();
    root.setLongLong("PollingIntervalInMinutes", GetParam().interval);
    CheckRun run = runCheck(root);
    EXPECT_EQ(run.valid, GetParam().valid);
    if (GetParam().valid)
        EXPECT_TRUE(run.entries.isEmpty());
    else
        EXPECT_EQ(run.entries, QStringList{QStringLiteral("[INFO] PollingIntervalInMinutes value %1 is invalid")
                                               .arg(GetParam().interval)});
}

// 4294967298 would read as 2 if it were cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(Boundaries, RootPollingInterval,
                         ::testing::Values(IntervalCase{1, false}, IntervalCase{2, true}, IntervalCase{1440, true},
                                           IntervalCase{1441, false}, IntervalCase{0, false}, IntervalCase{-2, false},
                                           IntervalCase{4294967298LL, false}));

TEST(RootNamespaceCheck, EmptyObjectReportsEveryMissingMember)
{
    CheckRun run = runCheck(CNVToolsNS());
    EXPECT_FALSE(run.valid);
    EXPECT_EQ(run.entries, (QStringList{"[INFO] Unable to find polling interval in vyn settings namespace",
                                        "[INFO] Unable to find Staging directory in vyn settings namespace",
                                        "[INFO] Unable to find mode in vyn namespace",
                                        "[ERROR] Unable to find OperationRequestor in nvvyn namespace"}));
    EXPECT_EQ(run.console, "");
}

TEST(RootNamespaceCheck, RefusedValuesGoThroughTheSettingsCheckFirst)
{
    CNVToolsNS root = validRoot();
    root.setString("StagingDirectory", "");
    root.setString("Mode", "manual");
    root.setString("OperationRequestor", "OS-Administrator");
    CheckRun run = runCheck(root);
    EXPECT_FALSE(run.valid);
    EXPECT_EQ(run.entries,
              (QStringList{"[INFO] Invalid options: Staging directory path cannot be empty",
                           "[INFO] Staging directory value  is invalid",
                           "[INFO] Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or "
                           "AutoDeployReboot",
                           "[INFO] Mode value manual is invalid", "[ERROR] OperationRequestor value OS-Administrator is invalid"}));
    EXPECT_EQ(run.console, "Invalid options: Staging directory path cannot be empty\nInvalid options: Supported values "
                           "are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot\n");
}

TEST(RootNamespaceCheck, MembersOfAnotherTypeAreReadOrMissing)
{
    CNVToolsNS root = validRoot();
    root.removeMember("PollingIntervalInMinutes");
    root.setString("PollingIntervalInMinutes", "60");
    root.removeMember("Mode");
    CHIntent nested(QStringLiteral("Mode"));
    root.setHIntent("Mode", &nested);
    CheckRun run = runCheck(root);
    EXPECT_FALSE(run.valid);
    EXPECT_EQ(run.entries, QStringList{"[INFO] Unable to find mode in vyn namespace"});
}

TEST(RootNamespaceCheck, EntriesNameTheCheckSourceFile)
{
    CNVToolsNS root = validRoot();
    root.setLongLong("PollingIntervalInMinutes", 1);
    root.setString("Mode", "manual");
    CLogCapture log;
    ::testing::internal::CaptureStdout();
    root.validate();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.sources(), (QStringList{"nvtoolsns.cpp", "command.cpp", "nvtoolsns.cpp"}));
}

TEST(SettingsNamespaceCheck, DefaultSettingsPass)
{
    CNVToolsSettingsNS settings = validSettings();
    EXPECT_EQ(settings.className(), "CVYNSettingsData");
    CheckRun run = runCheck(settings);
    EXPECT_TRUE(run.valid);
    EXPECT_TRUE(run.entries.isEmpty()) << run.entries.join('|').toStdString();
}

TEST(SettingsNamespaceCheck, AssignedControllerReadKeepsItsMembersAndClass)
{
    HSharedPtr read = CHIntent::fromJson(R"({"UriBaseline":"None","RequestStatus":"Idle"})");
    ASSERT_TRUE(read);
    CNVToolsSettingsNS settings;
    settings = *read;
    EXPECT_EQ(settings.className(), "anonymous");
    EXPECT_EQ(settings.memberNames().size(), 2);
}

struct SettingCase
{
    const char *name;
    const char *holder; // "" for the settings object itself, else the nested reboot options
    const char *member;
    QVariant value;
    QStringList entries; // empty when the value passes

    friend void PrintTo(const SettingCase &c, std::ostream *out) { *out << c.name; }
};

class SettingsValues : public ::testing::TestWithParam<SettingCase>
{
};

void setMember(CHIntent &object, const char *member, const QVariant &value)
{
    if (value.userType() == QMetaType::QString)
        object.setString(member, value.toString());
    else
        object.setLongLong(member, value.toLongLong());
}

TEST_P(SettingsValues, BoundariesAndWords)
{
    const SettingCase &c = GetParam();
    CNVToolsSettingsNS settings = validSettings();
    if (*c.holder) {
        HSharedPtr options = settings.getHIntent(c.holder);
        ASSERT_TRUE(options);
        setMember(*options, c.member, c.value);
    } else {
        setMember(settings, c.member, c.value);
    }
    CheckRun run = runCheck(settings);
    EXPECT_EQ(run.valid, c.entries.isEmpty());
    EXPECT_EQ(run.entries, c.entries);
}

const QString k257(257, 'r');

INSTANTIATE_TEST_SUITE_P(
    Rules, SettingsValues,
    ::testing::Values(
        SettingCase{"Delay59", "RebootOptions", "DelaySeconds", 59, {"[INFO] Reboot delay value 59 is invalid"}},
        SettingCase{"Delay60", "RebootOptions", "DelaySeconds", 60, {}},
        SettingCase{"Delay3600", "RebootOptions", "DelaySeconds", 3600, {}},
        SettingCase{"Delay3601", "RebootOptions", "DelaySeconds", 3601, {"[INFO] Reboot delay value 3601 is invalid"}},
        SettingCase{"DelayBeyond32Bits", "RebootOptions", "DelaySeconds", 4294967356LL,
                    {"[INFO] Reboot delay value 4294967356 is invalid"}},
        SettingCase{"Message256", "RebootOptions", "RebootMessage", QString(256, 'r'), {}},
        SettingCase{"Message257",
                    "RebootOptions",
                    "RebootMessage",
                    k257,
                    {"[INFO] Invalid options: Maximum allowed length for rebootmessage is 256 characters",
                     "[INFO] Reboot message value " + k257 + " is invalid"}},
        SettingCase{"ActionLowerCase", "RebootOptions", "Action", "ifneeded", {}},
        SettingCase{"ActionYesCapitals", "RebootOptions", "Action", "YES", {}},
        SettingCase{"ActionUnknown", "RebootOptions", "Action", "Later", {"[INFO] Reboot action value Later is invalid"}},
        SettingCase{"StatusStagedCapitals", "", "RequestStatus", "STAGED", {}},
        SettingCase{"StatusStagedLowerCase", "", "RequestStatus", "staged", {}},
        SettingCase{"StatusIdleCapitals", "", "RequestStatus", "IDLE", {}},
        SettingCase{"StatusMisspelt", "", "RequestStatus", "StageFialed",
                    {"[INFO] Request Status value StageFialed is invalid"}},
        SettingCase{"StatusUnknown", "", "RequestStatus", "Done", {"[INFO] Request Status value Done is invalid"}},
        SettingCase{"OperationOffline", "", "OperationMode", "offline", {}},
        SettingCase{"OperationUnknown", "", "OperationMode", "Remote", {"[INFO] Operation Mode value Remote is invalid"}},
        SettingCase{"BaselineNone", "", "UriBaseline", "NONE", {}},
        SettingCase{"BaselineHttpsCapitals", "", "UriBaseline", "HTTPS://host/kdp.ISO", {}},
        SettingCase{"BaselineFtp",
                    "",
                    "UriBaseline",
                    "ftp://host/kdp.iso",
                    {"[INFO] Invalid options: Baselineuri value must start with http/https and end with .iso",
                     "[INFO] Baseline uri value ftp://host/kdp.iso is invalid"}},
        SettingCase{"BaselineMaskedInTheEntry",
                    "",
                    "UriBaseline",
                    "https://admin:s3cr@t@host/kdp.img",
                    {"[INFO] Invalid options: Baselineuri value must start with http/https and end with .iso",
                     "[INFO] the masked uri is : https://<********>host/kdp.img",
                     "[INFO] Baseline uri value https://<********>host/kdp.img is invalid"}},
        SettingCase{"AdditionalBaselineMasked",
                    "",
                    "AdditionalBaseline",
                    "http://user:pw@host/extra.zip",
                    {"[INFO] Invalid options: Baselineuri value must start with http/https and end with .iso",
                     "[INFO] the masked uri is : http://<********>host/extra.zip",
                     "[INFO] Additional Baseline uri value http://<********>host/extra.zip is invalid"}}),
    [](const ::testing::TestParamInfo<SettingCase> &info) { return std::string(info.param.name); });

TEST(SettingsNamespaceCheck, MaskingLeavesTheObjectUnmasked)
{
    CNVToolsSettingsNS settings = validSettings();
    settings.setString("UriBaseline", "https://admin:secret@host/kdp.img");
    CheckRun run = runCheck(settings);
    EXPECT_FALSE(run.valid);
    EXPECT_FALSE(run.entries.join('|').contains("secret"));
    bool ok = false;
    EXPECT_EQ(settings.getString("UriBaseline", ok), "https://admin:secret@host/kdp.img");
}

TEST(SettingsNamespaceCheck, MissingRebootOptionsSkipTheirRulesButNotTheFlag)
{
    CNVToolsSettingsNS settings = validSettings();
    settings.removeMember("RebootOptions");
    CheckRun run = runCheck(settings);
    EXPECT_FALSE(run.valid);
    EXPECT_EQ(run.entries, QStringList{"[INFO] Unable to find reboot options in vyn settings namespace"});

    settings.removeMember("RebootAllowed");
    run = runCheck(settings);
    EXPECT_EQ(run.entries, (QStringList{"[INFO] Unable to find reboot options in vyn settings namespace",
                                        "[INFO] Unable to find reboot allowed flag in vyn settings namespace"}));
}

TEST(SettingsNamespaceCheck, MissingRebootAllowedAloneFails)
{
    CNVToolsSettingsNS settings = validSettings();
    settings.removeMember("RebootAllowed");
    CheckRun run = runCheck(settings);
    EXPECT_FALSE(run.valid);
    EXPECT_EQ(run.entries, QStringList{"[INFO] Unable to find reboot allowed flag in vyn settings namespace"});
}

TEST(SettingsNamespaceCheck, EmptyRebootOptionsReportTheirThreeMembers)
{
    CNVToolsSettingsNS settings = validSettings();
    CHIntent empty(QStringLiteral("RebootOptions"));
    settings.removeMember("RebootOptions");
    settings.setHIntent("RebootOptions", &empty);
    CheckRun run = runCheck(settings);
    EXPECT_FALSE(run.valid);
    EXPECT_EQ(run.entries, (QStringList{"[INFO] Unable to find reboot delay in vyn settings namespace",
                                        "[INFO] Unable to find reboot message in vyn settings namespace",
                                        "[INFO] Unable to find reboot action in vyn settings namespace"}));
}

TEST(SettingsNamespaceCheck, EmptyObjectReportsEveryMissingMember)
{
    CheckRun run = runCheck(CNVToolsSettingsNS());
    EXPECT_FALSE(run.valid);
    EXPECT_EQ(run.entries, (QStringList{"[INFO] Unable to find Baseline uri in vyn settings namespace",
                                        "[INFO] Unable to find Additional Baseline uri in vyn settings namespace",
                                        "[INFO] Unable to find request status in vyn settings namespace",
                                        "[INFO] Unable to find Operation Mode in vyn settings namespace",
                                        "[INFO] Unable to find reboot options in vyn settings namespace",
                                        "[INFO] Unable to find reboot allowed flag in vyn settings namespace"}));
}

CMXTaskSettingsNS taskSettings(const char *json)
{
    HSharedPtr read = CHIntent::fromJson(QString::fromUtf8(json));
    EXPECT_TRUE(read) << json;
    CMXTaskSettingsNS settings;
    if (read)
        settings = *read;
    return settings;
}

// One task of each kind the check tells apart, in this order.
const char *const kMixedTasks = R"({"TaskSettings":[
  {"Properties":{"BaselineSettings":{"Type":"BIOS","ProgramName":"","Order":3},"TaskResults":{"TaskState":"Pending"}}},
  {"Properties":{"BaselineSettings":{"Type":"firmware"},"TaskResults":{"TaskState":"Running"}}},
  {"Properties":{"BaselineSettings":{"Type":"storage","ProgramName":"raid"},"TaskResults":{"TaskState":"Idle"}}},
  {"Name":"no properties"},
  {"Properties":{"TaskResults":{"TaskState":"Idle"}}},
  {"Properties":{"BaselineSettings":{"ProgramName":"x"},"TaskResults":{"TaskState":"Idle"}}},
  {"Properties":{"BaselineSettings":{"Type":"nic"}}},
  {"Properties":{"BaselineSettings":{"Type":"nic"},"TaskResults":{"Result":"none"}}},
  {"Properties":{"BaselineSettings":{"Type":"nic"},"TaskResults":{"TaskState":"pending"}}},
  {"Properties":{"BaselineSettings":{"Type":"Bios","ProgramName":""},"TaskResults":{"TaskState":"Failed"}}},
  {"Properties":{"BaselineSettings":{"Type":"bios","ProgramName":"setup","Order":"2"},"TaskResults":{"TaskState":"Activated"}}}
]})";

TEST(TaskSettingsCheck, MixedTaskListChecksEveryTask)
{
    CheckRun run = runCheck(taskSettings(kMixedTasks));
    EXPECT_FALSE(run.valid);
    const QString ns = QStringLiteral(" read from nvserversettings/tasksettings namespace is invalid");
    EXPECT_EQ(run.entries,
              (QStringList{"[ERROR] Error in ProgramName value " + ns, "[ERROR] Error in Order value -3276890" + ns,
                           "[WARN] Unable to read Properties from nvserversettings/tasksettings namespace",
                           "[WARN] Unable to read BaselineSettings from nvserversettings/tasksettings namespace",
                           "[WARN] Unable to read TaskResults from nvserversettings/tasksettings namespace",
                           "[WARN] Unable to read TaskSate from nvserversettings/tasksettings namespace",
                           "[ERROR] TaskSate value pending" + ns, "[ERROR] Error in ProgramName value " + ns,
                           "[ERROR] Error in Order value -3276890" + ns}));
}

TEST(TaskSettingsCheck, PassingTasksAndEmptyListPass)
{
    EXPECT_TRUE(runCheck(taskSettings(R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"nic"},
        "TaskResults":{"TaskState":"Pending"}}},{"Properties":{"BaselineSettings":{"Type":"STORAGE",
        "ProgramName":"p","Order":1},"TaskResults":{"TaskState":"Idle"}}}]})"))
                    .valid);
    CMXTaskSettingsNS empty;
    empty.setHIntentList("TaskSettings", HIntentList());
    CheckRun run = runCheck(empty);
    EXPECT_TRUE(run.valid);
    EXPECT_TRUE(run.entries.isEmpty());
}

TEST(TaskSettingsCheck, FirstTaskFailingFailsTheList)
{
    CheckRun run = runCheck(taskSettings(R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"nic"},
        "TaskResults":{"TaskState":"Done"}}},{"Properties":{"BaselineSettings":{"Type":"nic"},
        "TaskResults":{"TaskState":"Pending"}}}]})"));
    EXPECT_FALSE(run.valid);
    EXPECT_EQ(run.entries.size(), 1);
}

TEST(TaskSettingsCheck, WithoutTaskListOneWarning)
{
    const QStringList warning{"[WARN] Unable to read TaskSettings from nvserversettings/tasksettings namespace"};
    CheckRun run = runCheck(CMXTaskSettingsNS());
    EXPECT_FALSE(run.valid);
    EXPECT_EQ(run.entries, warning);
    CMXTaskSettingsNS text;
    text.setString("TaskSettings", "none");
    run = runCheck(text);
    EXPECT_FALSE(run.valid);
    EXPECT_EQ(run.entries, warning);
}

TEST(TaskSettingsCheck, CloneCopiesTheTasksDeeply)
{
    CMXTaskSettingsNS settings = taskSettings(kMixedTasks);
    std::unique_ptr<CHIntent> copy(settings.clone());
    EXPECT_EQ(typeOf(copy), typeid(CMXTaskSettingsNS));
    bool ok = false;
    HSharedPtr copiedTask = copy->getHIntentListItem("TaskSettings", 0, ok);
    HSharedPtr task = settings.getHIntentListItem("TaskSettings", 0, ok);
    ASSERT_TRUE(copiedTask && task);
    EXPECT_NE(copiedTask, task);
    copiedTask->setString("Marker", "copy only");
    EXPECT_FALSE(task->hasMember("Marker"));
}

TEST(OwnTaskSettingsCheck, AcceptsAnything)
{
    EXPECT_TRUE(CTaskSettingsNS().validate());
}

TEST(NamespaceCreate, GivesAnEmptyObjectOfTheSameClass)
{
    CNVToolsNS root = validRoot();
    std::unique_ptr<CHIntent> fresh(root.create());
    EXPECT_EQ(typeOf(fresh), typeid(CNVToolsNS));
    EXPECT_EQ(fresh->className(), "CNVToolsNS");
    EXPECT_TRUE(fresh->memberNames().isEmpty());
    EXPECT_EQ(fresh->toJsonText(), "{}");
}

} // namespace
