// The schedule state chosen from the appliance's request, row by row, and when the two inputs that
// only some rows need are asked for.
#include "global/global.h"
#include "rest/scheduleimport.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

QString messageId(int code)
{
    QString id;
    CGlobal::getMessageId(code, id);
    return id;
}

struct Row
{
    const char *name;
    const char *state;
    const char *options;
    const char *stageMode;
    QStringList messageIds;
    bool selfUpdate;
    int expected;          // 0: unchanged
    int clockReads;
    int selfUpdateReads;
    const char *scheduled = "2026-03-01T10:00:00Z";
    const char *controller = "2026-03-01T12:00:00Z";
};

const char *kAuto = "StagedInAutoMode";
const char *kDeployAuto = "DeployedInAutoMode";
const char *kAlong = "StageAlongWithDeploy";
const char *kImmediately = "StageImmediately";
const char *kRetry = "StageImmediatelyAndRetryAtDeployTime";

std::vector<Row> rows()
{
    const QStringList missed{messageId(64)};
    const QStringList retry{messageId(71)};
    std::vector<Row> all = {
        {"pending along with deploy", "Pending", kAlong, "", {}, false, 4, 0, 0},
        {"pending otherwise", "pending", kRetry, "", {}, false, 2, 0, 0},
        {"staged auto along with deploy", "Staged", kAlong, kAuto, {}, false, 7, 1, 0},
        {"staging auto retry overdue", "Staging", kRetry, kAuto, {}, false, 7, 1, 0},
        {"staged auto retry not due", "Staged", kRetry, kAuto, {}, false, 6, 1, 0,
         "2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z"},
        {"staged auto retry 59 s", "Staged", kRetry, kAuto, {}, false, 6, 1, 0,
         "2026-03-01T11:59:01Z", "2026-03-01T12:00:00Z"},
        {"staged auto retry 60 s", "Staged", kRetry, kAuto, {}, false, 7, 1, 0,
         "2026-03-01T11:59:00Z", "2026-03-01T12:00:00Z"},
        {"staged auto retry unreadable clock", "Staged", kRetry, kAuto, {}, false, 6, 1, 0,
         "2026-03-01T10:00:00Z", ""},
        {"staged auto retry unreadable schedule", "Staged", kRetry, kAuto, {}, false, 6, 1, 0, "soon"},
        {"staged auto immediately", "STAGED", kImmediately, "stagedinautomode", {}, false, 6, 1, 0},
        {"staged by hand along with deploy", "Staged", kAlong, "", {}, false, 4, 0, 0},
        {"staging by hand otherwise", "Staging", kRetry, "", {}, false, 6, 0, 0},
        {"stage failed auto immediately", "StageFailed", kImmediately, kAuto, {}, false, 3, 0, 0},
        {"stage failed auto otherwise", "StageFailed", kAlong, kAuto, {}, false, 8, 0, 0},
        {"stage failed by hand", "StageFailed", kImmediately, "", {}, false, 0, 0, 0},
        {"scheduled missed", "Scheduled", kAlong, "", missed, false, 3, 0, 0},
        {"scheduled retry", "Scheduled", kAlong, "", retry, false, 5, 0, 0},
        {"scheduled missed in lower case", "Scheduled", kAlong, "", {messageId(64).toLower()}, false, 3, 0, 0},
        {"scheduled otherwise", "Scheduled", kAlong, "", {QStringLiteral("Other.1")}, false, 6, 0, 0},
        {"installing deployed auto", "Installing", kAlong, kDeployAuto, {}, false, 7, 0, 0},
        {"installing self update", "Installing", kAlong, "", {}, true, 7, 0, 1},
        {"installing otherwise", "Installing", kAlong, kAuto, {}, false, 0, 0, 1},
        {"scheduled failed", "ScheduleFailed", kAlong, kAuto, missed, true, 3, 0, 0},
        {"activation failed is no agent state", "ActivationFailed", kAlong, kDeployAuto, {}, true, 1, 0, 0},
        {"uninitialized", "Uninitialized", kAlong, "", {}, false, 1, 0, 0},
        {"empty", "", "", "", {}, false, 1, 0, 0},
    };
    for (const char *state : {"InstallFailed", "InstalledPendingReboot", "Activating", "Activated", "ActivateFailed"}) {
        const std::vector<Row> deployEnd = {
            {"deploy end, deployed auto", state, kAlong, kDeployAuto, missed, false, 8, 0, 0},
            {"deploy end, self update", state, kAlong, kAuto, missed, true, 8, 0, 1},
            {"deploy end, missed", state, kAlong, "", missed, false, 3, 0, 1},
            {"deploy end, retry", state, kAlong, "", retry, false, 5, 0, 1},
            {"deploy end, along with deploy", state, kAlong, "", {}, false, 4, 0, 1},
            {"deploy end, otherwise", state, kImmediately, "", {}, false, 6, 0, 1},
        };
        all.insert(all.end(), deployEnd.begin(), deployEnd.end());
    }
    return all;
}

TEST(ScheduleImport, EveryRowOfTheRuleTable)
{
    for (const Row &row : rows()) {
        int clockReads = 0;
        int selfUpdateReads = 0;
        const CApplianceSchedule schedule{row.state, row.options, row.scheduled, row.stageMode, row.messageIds};
        const int state = importedScheduleState(
            schedule,
            [&] {
                ++selfUpdateReads;
                return row.selfUpdate;
            },
            [&] {
                ++clockReads;
                return QString::fromLatin1(row.controller);
            });
        EXPECT_EQ(state, row.expected) << row.name << " / " << row.state;
        EXPECT_EQ(clockReads, row.clockReads) << row.name << " / " << row.state;
        EXPECT_EQ(selfUpdateReads, row.selfUpdateReads) << row.name << " / " << row.state;
    }
}

TEST(ScheduleImport, MissingSelfUpdateFlagThrowsOnlyWhereItIsRead)
{
    const auto missing = []() -> bool { throw std::runtime_error("IsSelfUpdate missing"); };
    const auto clock = [] { return QStringLiteral("2026-03-01T12:00:00Z"); };
    CApplianceSchedule schedule{"Installing", kAlong, "2026-03-01T10:00:00Z", "", {}};
    EXPECT_THROW(importedScheduleState(schedule, missing, clock), std::runtime_error);
    schedule.state = "Activated";
    EXPECT_THROW(importedScheduleState(schedule, missing, clock), std::runtime_error);
    schedule.stageMode = kDeployAuto;
    EXPECT_EQ(importedScheduleState(schedule, missing, clock), 8);
    schedule.state = "Staged";
    EXPECT_EQ(importedScheduleState(schedule, missing, clock), 4);
}

} // namespace
