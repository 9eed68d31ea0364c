// The settings keywords, their tables and the checks and normalisation of their values.
#include "namespaces_logcapture.h"

#include "app/command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace {

const char *const kModeMessage =
    "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot";
const char *const kStagingMessage = "Invalid options: Staging directory path cannot be empty";
const char *const kRebootMessage = "Invalid options: Maximum allowed length for rebootmessage is 256 characters";
const char *const kBaselineMessage = "Invalid options: Baselineuri value must start with http/https and end with .iso";
const char *const kPollingRange = "Invalid options: Value given is out of range (2-1440)";
const char *const kRetryRange = "Invalid options: Value given is out of range (0-10)";
const char *const kDelayRange = "Invalid options: Value given is out of range (60-3600)";
const char *const kForceMessage =
    "Invalid options: Supported values are DOWNGRADE, REWRITE, FIRMWARE, SOFTWARE, ALL or None";
const char *const kComponentsMessage = "Invalid options: Supported values are SNMP, QDA, WBEM, or None";
const char *const kTrueFalseMessage = "Invalid options: Supported values are true or false";
const char *const kActionMessage =
    "Invalid options: Supported values for rebootaction are Always, Never or IfNeeded";
const char *const kSilent = ""; // refused without a message

struct ValueCase
{
    const char *name;
    int keyword;
    QString value;
    const char *refusal;              // null when the value is accepted
    const char *normalised = nullptr; // the value after an accepted check, when it changes

    friend void PrintTo(const ValueCase &c, std::ostream *out) { *out << c.name; }
};

class SettingValueCheck : public ::testing::TestWithParam<ValueCase>
{
};

TEST_P(SettingValueCheck, AcceptsOrRefusesWithItsMessage)
{
    const ValueCase &c = GetParam();
    for (bool quiet : {false, true}) {
        CLogCapture log;
        QString value = c.value;
        ::testing::internal::CaptureStdout();
        const bool accepted = validateSettingValue(c.keyword, value, quiet);
        const std::string console = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(accepted, c.refusal == nullptr) << quiet;
        EXPECT_EQ(value, c.normalised ? QString(c.normalised) : c.value);
        if (c.refusal && *c.refusal) {
            EXPECT_EQ(log.entries(), QStringList{QStringLiteral("[INFO] ") + c.refusal});
            EXPECT_EQ(console, quiet ? std::string() : std::string(c.refusal) + "\n");
        } else {
            EXPECT_TRUE(log.entries().isEmpty());
            EXPECT_EQ(console, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keywords, SettingValueCheck,
    ::testing::Values(
        ValueCase{"ModeAutoStage", KeywordMode, "AutoStage", nullptr},
        ValueCase{"ModeLowerCase", KeywordMode, "autodeploy", nullptr},
        ValueCase{"ModeDeployReboot", KeywordMode, "AUTODEPLOYREBOOT", nullptr},
        ValueCase{"ModeOnDemand", KeywordMode, "ondemand", nullptr},
        ValueCase{"ModeUnknown", KeywordMode, "manual", kModeMessage},
        ValueCase{"ModeEmpty", KeywordMode, "", kModeMessage},
        ValueCase{"StagingPath", KeywordStagingDirectory, "/tmp/stagingdirectory", nullptr},
        ValueCase{"StagingBlank", KeywordStagingDirectory, " ", nullptr},
        ValueCase{"StagingEmpty", KeywordStagingDirectory, "", kStagingMessage},
        ValueCase{"Reboot256", KeywordRebootMessage, QString(256, 'm'), nullptr},
        ValueCase{"Reboot257", KeywordRebootMessage, QString(257, 'm'), kRebootMessage},
        ValueCase{"RebootEmpty", KeywordRebootMessage, "", nullptr},
        ValueCase{"BaselineNone", KeywordBaselineUri, "nONe", nullptr},
        ValueCase{"BaselineHttp", KeywordBaselineUri, "http://host/kdp.iso", nullptr},
        ValueCase{"BaselineCapitals", KeywordBaselineUri, "HTTPS://host/KDP.ISO", nullptr},
        ValueCase{"BaselineFtp", KeywordBaselineUri, "ftp://host/kdp.iso", kBaselineMessage},
        ValueCase{"BaselineImg", KeywordBaselineUri, "http://host/kdp.img", kBaselineMessage},
        ValueCase{"BaselineEmpty", KeywordBaselineUri, "", kBaselineMessage},
        ValueCase{"BaselineNoneInside", KeywordBaselineUri, "Nonesuch", kBaselineMessage},
        ValueCase{"Polling1", KeywordPollingIntervalInMinutes, "1", kPollingRange},
        ValueCase{"Polling2", KeywordPollingIntervalInMinutes, "2", nullptr},
        ValueCase{"Polling1440", KeywordPollingIntervalInMinutes, "1440", nullptr},
        ValueCase{"Polling1441", KeywordPollingIntervalInMinutes, "1441", kPollingRange},
        ValueCase{"PollingNotANumber", KeywordPollingIntervalInMinutes, "often", kPollingRange},
        ValueCase{"PollingBeyond32Bits", KeywordPollingIntervalInMinutes, "4294967301", kPollingRange},
        ValueCase{"RetryNotANumberReadsAsZero", KeywordStageRetryCount, "twice", nullptr},
        ValueCase{"RetryMinusOne", KeywordStageRetryCount, "-1", kRetryRange},
        ValueCase{"Retry10", KeywordStageRetryCount, "10", nullptr},
        ValueCase{"Retry11", KeywordStageRetryCount, "11", kRetryRange},
        ValueCase{"Delay59", KeywordRebootDelay, "59", kDelayRange},
        ValueCase{"Delay60", KeywordRebootDelay, "60", nullptr},
        ValueCase{"Delay3600", KeywordRebootDelay, "3600", nullptr},
        ValueCase{"Delay3601", KeywordRebootDelay, "3601", kDelayRange},
        ValueCase{"ForceWithAll", KeywordForce, "firmware,all", nullptr, "ALL"},
        ValueCase{"ForceTwoKinds", KeywordForce, "software,firmware", nullptr},
        ValueCase{"ForceNone", KeywordForce, "none", nullptr},
        ValueCase{"ForceTrailingComma", KeywordForce, "software,", kForceMessage},
        ValueCase{"ForceBlankAfterComma", KeywordForce, "software, firmware", kForceMessage},
        ValueCase{"ForceUnknownBeforeAll", KeywordForce, "all,newest", kForceMessage},
        ValueCase{"ForceEmpty", KeywordForce, "", kForceMessage},
        ValueCase{"ComponentsTwo", KeywordOptionalComponents, "snmp,wbem", nullptr},
        ValueCase{"ComponentsNone", KeywordOptionalComponents, "None", nullptr},
        ValueCase{"ComponentsDoubleComma", KeywordOptionalComponents, "snmp,,qda", kComponentsMessage},
        ValueCase{"ComponentsEmpty", KeywordOptionalComponents, "", kComponentsMessage},
        ValueCase{"IgnoreWarningsTrue", KeywordIgnoreWarnings, "True", nullptr},
        ValueCase{"SaveLogsYes", KeywordSaveLogs, "yes", kTrueFalseMessage},
        ValueCase{"TpmBypassFalse", KeywordTpmBypassFlag, "FALSE", nullptr},
        ValueCase{"QueuedUpdatesEmpty", KeywordEnableTeskQueuedUpdates, "", kTrueFalseMessage},
        ValueCase{"RebootAllowedYes", KeywordRebootAllowed, "yes", nullptr, "True"},
        ValueCase{"RebootAllowedNo", KeywordRebootAllowed, "No", nullptr, "False"},
        ValueCase{"RebootAllowedTrue", KeywordRebootAllowed, "true", nullptr},
        ValueCase{"RebootAllowedMaybe", KeywordRebootAllowed, "maybe", kTrueFalseMessage},
        ValueCase{"ActionYes", KeywordAction, "yes", nullptr},
        ValueCase{"ActionNo", KeywordAction, "NO", nullptr},
        ValueCase{"ActionIfNeeded", KeywordAction, "IfNeeded", nullptr},
        ValueCase{"ActionLater", KeywordAction, "later", kActionMessage},
        ValueCase{"OccurredModeEmpty", KeywordInstallStageOccurredMode, "", nullptr},
        ValueCase{"OccurredModeNone", KeywordInstallStageOccurredMode, "None", nullptr},
        ValueCase{"OccurredModeStaged", KeywordInstallStageOccurredMode, "stagedinautoteskqueuedmode", nullptr},
        ValueCase{"OccurredModeOther", KeywordInstallStageOccurredMode, "StagedByHand", kSilent},
        ValueCase{"PasswordEmpty", KeywordTeskPassword, "", nullptr},
        ValueCase{"UserNameAnything", KeywordTeskUserName, "a b=c", nullptr},
        ValueCase{"CertificateEmpty", KeywordTeskCertificate, "", nullptr},
        ValueCase{"InternalKeyword", KeywordOperationRequestor, "", nullptr},
        ValueCase{"IndexZero", 0, "anything", nullptr},
        ValueCase{"IndexAboveTheTable", 30, "anything", nullptr},
        ValueCase{"NegativeIndex", -1, "", nullptr}),
    [](const ::testing::TestParamInfo<ValueCase> &info) { return std::string(info.param.name); });

TEST(SettingsKeywords, NumberedOneToTwentyNineInTwoTables)
{
    SettingsKeywordTable publicTable{{"STALE", 99}};
    SettingsKeywordTable internalTable;
    initSettingsKeywordTables(publicTable, internalTable);
    EXPECT_EQ(publicTable.size(), 19);
    EXPECT_EQ(internalTable.size(), 10);
    QList<int> indices = publicTable.values() + internalTable.values();
    std::sort(indices.begin(), indices.end());
    for (int i = 0; i < indices.size(); ++i)
        EXPECT_EQ(indices.at(i), i + 1);
    EXPECT_EQ(publicTable.value("MODE"), KeywordMode);
    EXPECT_EQ(publicTable.value("INSTALLSTAGEOCCURREDMODE"), KeywordInstallStageOccurredMode);
    EXPECT_EQ(internalTable.value("DIRECTDEPLOY"), KeywordDirectDeploy);
    EXPECT_EQ(internalTable.value("VERIFY"), KeywordVerify);
}

TEST(SettingsKeywords, InternalKeywordAnswersAllowOnlyForAgentStates)
{
    struct Case
    {
        int keyword;
        bool internal;
    };
    for (const Case &c : {Case{KeywordTpmBypassFlag, false}, Case{KeywordOperationRequestor, true},
                          Case{KeywordVerify, true}, Case{KeywordDirectDeploy, false},
                          Case{KeywordUpdateSubOperationAllowed, false}}) {
        EXPECT_EQ(isInternalSettingKeyword(c.keyword, "value", true), c.internal) << c.keyword;
        EXPECT_FALSE(isInternalSettingKeyword(c.keyword, "value", false)) << c.keyword;
    }
}

TEST(PrintAndLogMessage, PrintsUnlessQuietAndAlwaysLogs)
{
    CLogCapture log;
    ::testing::internal::CaptureStdout();
    printAndLogMessage("shown", false);
    printAndLogMessage("hidden", true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "shown\n");
    EXPECT_EQ(log.entries(), (QStringList{"[INFO] shown", "[INFO] hidden"}));
    EXPECT_EQ(log.sources(), (QStringList{"command.cpp", "command.cpp"}));
}

} // namespace
