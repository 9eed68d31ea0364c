// The scheduled deploy with the real STAGE and DEPLOY steps on the fake update manager and a
// baseline image in the simulator's virtual media, over runs that the controller's clock moves
// between.
#include "commandexecutor_schedule_itest_support.h"
#include "stagecommandexecutor_itest_support.h"

#include "deploy/installcommandexecutor.h"
#include "deploy/schedulecommandexecutor.h"
#include "rest/zepinterface.h"

#include <QJsonArray>

namespace {

using namespace stagetest;
using namespace scheduletest;

class ScheduleRun : public StageRunTest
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
        json->setScheduleStatus(CZEPInterface::SchedulePending);
        kol->setScenario(QJsonObject{{"version", "8.8.0"}});
        auto stage = QSharedPointer<CStageCommandExecutor>::create(
            true, false, adapter.get(), metadata.get(), step, QSharedPointer<CSecurityUtilityLinux>::create(), false,
            false);
        verify = QSharedPointer<CScriptedStep>::create(34);
        auto other = QSharedPointer<CScriptedStep>::create(34);
        auto deploy = QSharedPointer<CInstallCommandExecutor>::create(
            true, false, metadata.get(), adapter.get(), zep.get(), stage, other, other, verify,
            QSharedPointer<CSecurityUtilityLinux>::create(), false, false);
        schedule = std::make_unique<CScheduleCommandExecutor>(true, false, metadata.get(), stage, deploy, false);
    }
    void TearDown() override
    {
        schedule.reset();
        StageRunTest::TearDown();
    }
    void setClock(qint64 secondsAfterSchedule)
    {
        service->putResource(clockResource(controllerTimeAt(secondsAfterSchedule)));
    }
    std::string scheduleStatusNow() const { return settingsNow()["Schedule"]["ScheduleStatus"].asString(); }
    // The update manager's runs of an operation, by the input file it was given.
    int runsOf(const char *inputFile) const
    {
        int runs = 0;
        for (const QJsonObject &call : kol->records()) {
            for (const QJsonValue &arg : call.value("args").toArray())
                runs += arg.toString().endsWith(QLatin1String(inputFile));
        }
        return runs;
    }
    int stageRuns() const { return runsOf("stageinputfile.txt"); }
    int deployRuns() const { return runsOf("deployinputfile.txt"); }

    QSharedPointer<CScriptedStep> verify;
    std::unique_ptr<CScheduleCommandExecutor> schedule;
};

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
