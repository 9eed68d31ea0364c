// The service's tick with a scheduled deploy: the real STAGE and DEPLOY on the fake update manager
// and a baseline image in the simulator's virtual media, over ticks that the test clock and the
// controller's clock move between.
#include "commandexecutor_schedule_run_itest_support.h"

#include "app/nvtoolsapplication.h"

namespace {

using namespace scheduleruntest;

class ApplicationSchedule : public ScheduleRun
{
protected:
    void SetUp() override
    {
        ScheduleRun::SetUp();
        globalLogger() = nullptr; // the capture keeps its logger; the service's own takes over
        CGlobal::initGlobalLogger(QStringLiteral("vynservice"));
        app = std::make_unique<CNVTOOLSApplication>(argc, argv, false, true, false);
        app->jsonInterface()->setScheduleStatus(CZEPInterface::SchedulePending);
    }
    void TearDown() override
    {
        app.reset();
        CGlobal::destroyGlobalLogger();
        ScheduleRun::TearDown();
    }
    // One tick after the test clock has moved on that far.
    void tickAfter(qint64 milliseconds)
    {
        clock.offsetMs += milliseconds;
        app->pollOnce();
    }

    int argc = 1;
    char name[4] = "vyn";
    char *argv[2] = {name, nullptr};
    std::unique_ptr<CNVTOOLSApplication> app;
};

TEST_F(ApplicationSchedule, TheTickStagesAnHourAheadWaitsThenDeploysAtTheTime)
{
    setClock(-3600);
    app->pollOnce();
    EXPECT_EQ(stageRuns(), 1);
    EXPECT_EQ(deployRuns(), 0);
    EXPECT_EQ(scheduleStatusNow(), "Waiting");
    EXPECT_EQ(settingsNow()["RequestStatus"], "Scheduled");

    setClock(-1800);
    tickAfter(30 * 60 * 1000);
    EXPECT_EQ(deployRuns(), 0) << "half an hour before the time";
    EXPECT_EQ(scheduleStatusNow(), "Waiting");

    setClock(5 * 60);
    tickAfter(35 * 60 * 1000);
    EXPECT_EQ(stageRuns(), 1);
    EXPECT_EQ(deployRuns(), 1);
    EXPECT_EQ(scheduleStatusNow(), "Completed");
    EXPECT_EQ(app->metadataInterface()->getScheduleStatus(), CZEPInterface::ScheduleCompleted);
}

} // namespace
