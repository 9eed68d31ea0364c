// The service's tick with a scheduled deploy: the real STAGE and DEPLOY on the fake update manager
// and a baseline image in the simulator's virtual media, over ticks that the test clock and the
// controller's clock move between.
#include "commandexecutor_schedule_itest_support.h"
#include "stagecommandexecutor_itest_support.h"

#include "app/nvtoolsapplication.h"
#include "rest/zepinterface.h"

#include <QJsonArray>

namespace {

using namespace stagetest;
using namespace scheduletest;

class ApplicationSchedule : public StageRunTest
{
protected:
    void SetUp() override
    {
        StageRunTest::SetUp();
        CKdpImageOptions options;
        options.components = {{"a.kpak", 2048, 1, true}};
        makeImage(options, members({{"SaveLogs", false},
                                    {"UpdateSubOperationAllowed", "StageDeploy"},
                                    {"Schedule", scheduleMember(kScheduled, "StageImmediately")}}));
        metadata->setString(QStringLiteral("NVVYN"), QStringLiteral("Mode"), QStringLiteral("autodeploy"));
        writeRecord(kMXData, applianceMirror(QStringLiteral("Scheduled"), kImageUri));
        kol->setScenario(QJsonObject{{"version", "8.8.0"}});
        globalLogger() = nullptr; // the capture keeps its logger; the service's own takes over
        CGlobal::initGlobalLogger(QStringLiteral("vynservice"));
        app = std::make_unique<CNVTOOLSApplication>(argc, argv, false, true, false);
        app->jsonInterface()->setScheduleStatus(CZEPInterface::SchedulePending);
    }
    void TearDown() override
    {
        app.reset();
        CGlobal::destroyGlobalLogger();
        StageRunTest::TearDown();
    }
    void setControllerClock(qint64 secondsAfterSchedule)
    {
        service->putResource(clockResource(controllerTimeAt(secondsAfterSchedule)));
    }
    // One tick after the test clock has moved on that far.
    void tickAfter(qint64 milliseconds)
    {
        clock.offsetMs += milliseconds;
        app->pollOnce();
    }
    std::string scheduleStatusNow() const { return settingsNow()["Schedule"]["ScheduleStatus"].asString(); }
    int runsOf(const char *inputFile) const
    {
        int runs = 0;
        for (const QJsonObject &call : kol->records()) {
            for (const QJsonValue &arg : call.value("args").toArray())
                runs += arg.toString().endsWith(QLatin1String(inputFile));
        }
        return runs;
    }

    int argc = 1;
    char name[4] = "vyn";
    char *argv[2] = {name, nullptr};
    std::unique_ptr<CNVTOOLSApplication> app;
};

TEST_F(ApplicationSchedule, TheTickStagesAnHourAheadWaitsThenDeploysAtTheTime)
{
    setControllerClock(-3600);
    app->pollOnce();
    EXPECT_EQ(runsOf("stageinputfile.txt"), 1);
    EXPECT_EQ(runsOf("deployinputfile.txt"), 0);
    EXPECT_EQ(scheduleStatusNow(), "Waiting");
    EXPECT_EQ(settingsNow()["RequestStatus"], "Scheduled");

    setControllerClock(-1800);
    tickAfter(30 * 60 * 1000);
    EXPECT_EQ(runsOf("deployinputfile.txt"), 0) << "half an hour before the time";
    EXPECT_EQ(scheduleStatusNow(), "Waiting");

    setControllerClock(5 * 60);
    tickAfter(35 * 60 * 1000);
    EXPECT_EQ(runsOf("stageinputfile.txt"), 1);
    EXPECT_EQ(runsOf("deployinputfile.txt"), 1);
    EXPECT_EQ(scheduleStatusNow(), "Completed");
    EXPECT_EQ(app->metadataInterface()->getScheduleStatus(), CZEPInterface::ScheduleCompleted);
}

} // namespace
