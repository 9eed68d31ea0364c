// Shared by the deploy executor's tests: the metadata interface against the simulator with the root
// and Settings alike on the controller and in the records, the host fakes (no update manager in
// the process list), the update manager's stand-in staged from a fake image, scripted steps, a
// clock that moves only by the sleeps, and the working directory inside the test's root.
#pragma once

#include "commandexecutor_itest_support.h"
#include "kdpimage.h"

#include "config/exportconfigcommandexecutor.h"
#include "deploy/installcommandexecutor.h"
#include "global/global.h"
#include "kol/nvkoladapter.h"
#include "platform/securityutilitylinux.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>

namespace installtest {

using namespace executortest;

// The single-package signature check, scripted.
class CScriptedSecurity : public CSecurityUtilityLinux
{
public:
    int checksigOne(const QString &packagePath) override
    {
        checked << packagePath;
        return result;
    }
    int result = 0;
    QStringList checked;
};

class InstallTest : public UpdateManagerTest
{
protected:
    // The update manager's input file is encrypted.
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }
    void SetUp() override
    {
        UpdateManagerTest::SetUp();
        m_savedDirectory = QDir::currentPath();
        workDirectory = root.make(QStringLiteral("/work"));
        QDir::setCurrent(workDirectory);
        prepare();
    }
    void TearDown() override
    {
        executor.reset();
        QDir::setCurrent(m_savedDirectory);
        UpdateManagerTest::TearDown();
    }

    // The fakes answer the host's uptime too.
    void resetFakes(bool updateManagerRuns = false) override
    {
        UpdateManagerTest::resetFakes(updateManagerRuns);
        fakes->answer("esxcli", {"system", "stats", "uptime", "get"}, QByteArray::number(qint64(3600) * 1000000));
    }
    // The root and Settings as a deploy expects them, with these members changed, alike on the
    // controller and in the records; a new metadata interface and executor.
    void prepare(const Json::Value &rootMembers = Json::Value(), const Json::Value &settingsMembers = Json::Value())
    {
        executor.reset();
        seedRequest(members({{"OperationMode", "Online"},
                             {"RequestStatus", "Staged"},
                             {"MessageID", "Success"},
                             {"UpdateSubOperationAllowed", "Deploy"},
                             {"UriBaselineVersion", "2024.10.0"}}),
                    rootMembers, settingsMembers);
        stage = QSharedPointer<CScriptedStep>::create(34);
        reboot = QSharedPointer<CScriptedStep>::create(34);
        registerStep = QSharedPointer<CScriptedStep>::create(0);
        verify = QSharedPointer<CScriptedStep>::create(34);
        security = QSharedPointer<CScriptedSecurity>::create();
        makeExecutor(false, false);
    }
    CInstallCommandExecutor &makeExecutor(bool rebootAfterDeploy, bool bootEnvironment, bool runningAsService = false)
    {
        executor = std::make_unique<CInstallCommandExecutor>(runningAsService, false, metadata.get(), adapter.get(),
                                                             zep.get(), stage, reboot, registerStep, verify, security,
                                                             rebootAfterDeploy, bootEnvironment);
        return *executor;
    }
    // The update manager's stand-in in the staging directory, with the image's components.
    void stageUpdateManager(const CKdpImageOptions &options = CKdpImageOptions(), const QString &version = "8.8.0")
    {
        QDir(staging).removeRecursively();
        QFile::remove(root.path() + QStringLiteral("/kolcalls.log"));
        CKdpImageOptions o = options;
        o.packageFolder = QFileInfo(kStagingDirectory).fileName();
        CKdpImage(QFileInfo(kStagingDirectory).path(), kdpTestKey(), o);
        scenario(QJsonObject{{"version", version}});
    }
    void scenario(const QJsonObject &value) { kol->setScenario(value); }

    int run() { return runShown(*executor); }
    bool shown(const QString &line) const { return console.split(QLatin1Char('\n')).contains(line); }
    Json::Value rootNow() const { return service->resource(kRoot); }
    Json::Value inventoryNow() const { return service->resource(kInventory); }
    int installRuns() const
    {
        int runs = 0;
        for (const QJsonObject &call : kol->records())
            runs += call.value("args").toArray().contains(QStringLiteral("-inputfileenc")) ? 1 : 0;
        return runs;
    }
    int gatherRuns() const { return kol->records(QStringLiteral("gatherlogs.sh")).size(); }
    CTestThreadClock clock{QDateTime(QDate(2024, 5, 1), QTime(10, 0))};
    QSharedPointer<CScriptedStep> stage, reboot, registerStep, verify;
    QSharedPointer<CScriptedSecurity> security;
    std::unique_ptr<CInstallCommandExecutor> executor;
    QString workDirectory;

private:
    QString m_savedDirectory;
};

} // namespace installtest
