// The scheduled deploy with the real STAGE and DEPLOY steps on the fake update manager and a
// baseline image in the simulator's virtual media, over runs that the controller's clock moves
// between.
#include "commandexecutor_schedule_run_itest_support.h"

namespace {

using namespace scheduleruntest;

TEST_F(ScheduleRun, StagesAnHourAheadThenDeploysOnceTheClockHasPassedTheTime)
{
    setClock(-3600);
    EXPECT_EQ(schedule->execute(), 34);
    EXPECT_EQ(settingsNow()["RequestStatus"], "Scheduled") << "what a stage leaves while its schedule waits";
    EXPECT_EQ(stageRuns(), 1);
    EXPECT_EQ(metadata->getScheduleStatus(), CZEPInterface::ScheduleWaitingForDeploy);
    EXPECT_EQ(scheduleStatusNow(), "Waiting");
    EXPECT_EQ(deployRuns(), 0);
    EXPECT_TRUE(QFileInfo::exists(staging + "/a.kpak"));

    setClock(5 * 60);
    const int deployed = schedule->execute();
    EXPECT_EQ(stageRuns(), 1);
    EXPECT_EQ(deployRuns(), 1);
    EXPECT_EQ(verify->runs, 1) << "no reboot needed: the verify step";
    EXPECT_EQ(metadata->getScheduleStatus(), CZEPInterface::ScheduleCompleted);
    EXPECT_EQ(scheduleStatusNow(), "Completed");
    EXPECT_EQ(deployed, 34);
    EXPECT_EQ(settingsNow()["RequestStatus"], "Activated") << "as the deploy leaves it: installed, no reboot needed";
}

TEST_F(ScheduleRun, AnOnDemandDeployInBetweenGivesTheScheduleUp)
{
    setClock(-3600);
    ASSERT_EQ(schedule->execute(), 34);
    // An on-demand deploy changed the appliance's request before the time.
    writeRecord(kMXData, applianceMirror(QStringLiteral("Installing"), kImageUri));
    const Json::Value before = settingsNow()["RequestStatus"];
    setClock(-1800);
    EXPECT_EQ(schedule->execute(), 1);
    EXPECT_EQ(metadata->getScheduleStatus(), CZEPInterface::ScheduleCouldNotHonor);
    EXPECT_EQ(scheduleStatusNow(), "Missed");
    EXPECT_EQ(settingsNow()["RequestStatus"], before);
    EXPECT_EQ(settingsNow()["AdditionalMessageIDs"][0]["MessageID"], idOf("ScheduleMissed"));
    EXPECT_EQ(deployRuns(), 0);
}

} // namespace
