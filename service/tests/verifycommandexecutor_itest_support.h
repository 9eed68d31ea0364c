// Shared by VERIFY's tests: a request pending its reboot alike on the simulator and in the records,
// the host's boot time, the deployment's staging directory with the update manager's stand-in, the
// inventory the deployment left, the service in a chosen state, a scripted deregistration step,
// and executors built as the factory builds them.
#pragma once

#include "commandexecutor_itest_support.h"
#include "deploy_itest_support.h"
#include "stageddeployment.h"
#include "startstop_itest_support.h"

#include "kol/nvkoladapter.h"
#include "kol/verifycommandexecutor.h"
#include "platform/cryptointerfacelinux.h"

#include <QJsonArray>
#include <QJsonObject>

#include <memory>

namespace verifytest {

using namespace deploytest;

const QString kBootFormat = QStringLiteral("yyyyMMddhhmmss");
const QStringList kUptimeQuery{"system", "stats", "uptime", "get"};
const QStringList kComponents{"raid.kpak", "nic.kpak"};
// The host booted this long ago, unless a test says otherwise.
const int kUptimeSeconds = 600;

using startstoptest::CScriptedServiceManager;
using executortest::CScriptedStep;

class VerifyTest : public DeployTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }

    void SetUp() override
    {
        DeployTest::SetUp();
        m_kol = std::make_unique<CKolFake>(root.path());
        rootMembers["Mode"] = "AutoDeploy";
        rootMembers["Verify"] = "autoVerify";
        rootMembers["VYNCompName"] = "vyn.kpak";
        rootMembers["LastBootUptime"] = bootText(-3600);
        settingsMembers["RequestStatus"] = "InstalledPendingReboot";
        settingsMembers["SaveLogs"] = false;
        store();
        uptime(kUptimeSeconds);
        stage(true);
        inventory(kComponents);
        makeMetadata();
        serviceState(CNVToolsServiceManager::NotRunning);
        deregister = QSharedPointer<CScriptedStep>::create(0);
    }
    void TearDown() override
    {
        m_kol.reset();
        DeployTest::TearDown();
    }

    void serviceState(int state)
    {
        serviceManager = std::make_shared<CScriptedServiceManager>(std::deque<int>{state});
    }
    // The host booted that long ago, or its uptime query fails (new fakes: the first answer holds).
    void uptime(int seconds)
    {
        freshFakes();
        fakes->answer("esxcli", kUptimeQuery, QByteArray::number(qint64(seconds) * 1000000));
    }
    void uptimeUnreadable()
    {
        freshFakes();
        fakes->answer("esxcli", kUptimeQuery, QByteArray(), 1);
    }
    // The boot time of the host, moved by that many seconds, as LastBootUptime holds it.
    QString bootTextOf(int offsetSeconds) const { return bootTime().addSecs(offsetSeconds).toString(kBootFormat); }
    std::string bootText(int offsetSeconds) const { return bootTextOf(offsetSeconds).toStdString(); }
    QDateTime bootTime() const { return clock.now().addSecs(-kUptimeSeconds); }

    // The staging directory as the deployment of that build left it, every component staged.
    void stage(bool debranded)
    {
        QDir(stagingPath).removeRecursively();
        staged = std::make_unique<CStagedDeployment>(stagingPath, debranded, kComponents);
    }
    // The inventory of the deployment, in the local record and on the controller, each component
    // deployed and waiting for the reboot.
    void inventory(const QStringList &files)
    {
        Json::Value inventory(Json::objectValue);
        Json::Value list(Json::arrayValue);
        for (const QString &file : files) {
            Json::Value component;
            component["ComponentFileName"] = file.toStdString();
            component["ComponentName"] = "Driver " + file.toStdString();
            component["DeploymentResult"] = "SuccessRebootRequired";
            list.append(component);
        }
        inventory["ComponentInventory"] = list;
        inventory["NodeStatus"] = "SuccessRebootRequired";
        seed(kInventory, inventory);
        writeRecord(kSystemInventory, inventory);
    }
    // The deployment results of the stored inventory, by component file name.
    std::map<std::string, std::string> deploymentResults(const Json::Value &inventory) const
    {
        std::map<std::string, std::string> results;
        for (const Json::Value &component : inventory["ComponentInventory"])
            results[component["ComponentFileName"].asString()] = component["DeploymentResult"].asString();
        return results;
    }
    // A verify run of the stand-in: its exit code and the components it still names.
    void verifyRun(int exit, const QStringList &pending = {}, const QJsonObject &more = {})
    {
        QJsonArray components;
        for (const QString &file : pending)
            components.append(QJsonObject{{"filename", file}, {"name", "Driver"}, {"version", "2.0"},
                                          {"typeofcomponent", "Driver"}});
        QJsonObject run = more;
        run["exit"] = exit;
        run["components"] = components;
        m_kol->setScenario(QJsonObject{{"verify", run}});
    }
    // The stand-in's runs of the program other than its version query.
    QList<QJsonObject> verifyRuns() const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &call : m_kol->records(staged->programName())) {
            if (call.value("args").toArray() != QJsonArray{"-v"})
                found << call;
        }
        return found;
    }
    QList<QJsonObject> gatherlogsRuns() const { return m_kol->records("gatherlogs.sh"); }

    // On a new metadata interface, which reads the records as the test left them.
    std::unique_ptr<CVerifyCommandExecutor> make(bool deployStep = false, bool force = false)
    {
        makeMetadata();
        return std::make_unique<CVerifyCommandExecutor>(false, false, metadata.get(), deregister, serviceManager,
                                                        deployStep, force);
    }
    std::string localRoot(const char *key) const { return record(kVYNData)[key].asString(); }
    std::string localSettings(const char *key) const { return record(kVYNSettingsData)[key].asString(); }
    // The progress messages the run published, in order.
    QStringList progressMessages() const
    {
        QStringList found;
        for (const auto &request : requestsAt("PATCH", kSettings)) {
            const Json::Value body = parsed(request.body);
            for (const Json::Value &entry : body["AdditionalMessageIDs"]) {
                const QString id = QString::fromStdString(entry["MessageID"].asString());
                if (id.endsWith(QLatin1String("LaunchKOLVerify")) || id.endsWith(QLatin1String("VerifyStagedFiles")))
                    found << id.section(QLatin1Char('.'), -1);
            }
        }
        return found;
    }

    std::unique_ptr<CKolFake> m_kol;
    std::unique_ptr<CStagedDeployment> staged;
    std::shared_ptr<CScriptedServiceManager> serviceManager;
    QSharedPointer<CScriptedStep> deregister;
};

} // namespace verifytest
