// The harness's check of invariant 4 on the versions of the record files a run wrote.
#include "harness.h"

#include <gtest/gtest.h>

namespace {

using Versions = QMap<QString, QList<QJsonObject>>;

// The mode defaults to one value, so a case that passes only stamps varies LastOperationTime
// alone.
QJsonObject operation(const char *time, const char *mode = "autostage")
{
    return QJsonObject{{"LastOperationTime", time}, {"Mode", mode}};
}

TEST(SweepInvariants, AMemberGoingBackToAnEarlierValueIsALossButAnEarlierClockStampIsNot)
{
    struct Case
    {
        const char *what;
        QList<QJsonObject> versions;
        // Expected findings, each written as the record's file name, a space and the member; empty
        // where no member counts as lost.
        QStringList returning;
    };
    const char *first = "2026-12-28T04:00:00Z";
    const char *second = "2026-12-28T04:00:01Z";
    // The stamp sequence first, second, first is accepted, while "None", first, "None" is
    // reported: a stamp may go back to an earlier time but not to its default. Mode has no such
    // allowance.
    const Case cases[] = {
        {"values that only move on", {operation("None"), operation(first), operation(second)}, {}},
        {"the controller's earlier stamp after a lost write", {operation(first), operation(second), operation(first)},
         {}},
        {"the stamp back at its default",
         {operation("None"), operation(first), operation("None")},
         {"CVYNData.json LastOperationTime"}},
        {"a setting back at its older value",
         {operation(first, "autostage"), operation(first, "ondemand"), operation(first, "autostage")},
         {"CVYNData.json Mode"}},
    };
    for (const Case &c : cases) {
        QMap<QString, QString> descriptions;
        // The key is a path, yet the expected entries carry only its last part, CVYNData.json.
        const Versions versions{{"/vital/CVYNData.json", c.versions}};
        const QSet<QString> found = sweep::returningMembers(versions, descriptions);
        EXPECT_EQ(found, QSet<QString>(c.returning.begin(), c.returning.end())) << c.what;
    }
}

} // namespace
