// Shared by the scheduled deploy's runs with the real STAGE and DEPLOY steps: the fake update manager,
// a baseline image in the simulator's virtual media, a pending schedule an hour ahead, and the
// controller's clock that the test moves.
#pragma once

#include "commandexecutor_schedule_itest_support.h"
#include "stagecommandexecutor_itest_support.h"

#include "deploy/installcommandexecutor.h"
#include "deploy/schedulecommandexecutor.h"
#include "rest/zepinterface.h"

#include <QJsonArray>

namespace scheduleruntest {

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

} // namespace scheduleruntest
