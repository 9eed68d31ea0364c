// The settings value check of the four keywords that the namespace checks use.
#include "namespaces_logcapture.h"

#include "app/command.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

const char *const kModeMessage =
    "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot";
const char *const kStagingMessage = "Invalid options: Staging directory path cannot be empty";
const char *const kRebootMessage = "Invalid options: Maximum allowed length for rebootmessage is 256 characters";
const char *const kBaselineMessage = "Invalid options: Baselineuri value must start with http/https and end with .iso";

struct ValueCase
{
    const char *name;
    int keyword;
    QString value;
    const char *refusal; // null when the value is accepted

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
        EXPECT_EQ(value, c.value);
        if (c.refusal) {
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
        ValueCase{"InternalKeyword", KeywordOperationRequestor, "", nullptr},
        ValueCase{"IndexZero", 0, "anything", nullptr},
        ValueCase{"IndexAboveTheTable", 30, "anything", nullptr},
        ValueCase{"NegativeIndex", -1, "", nullptr}),
    [](const ::testing::TestParamInfo<ValueCase> &info) { return std::string(info.param.name); });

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
