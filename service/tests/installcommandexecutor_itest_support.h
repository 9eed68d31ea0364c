// Shared by the deploy executor's tests: the metadata interface against the simulator with the root
// and Settings alike on the controller and in the records, the host fakes (no update manager in
// the process list), the update manager's stand-in staged from a fake image, scripted steps, a
// clock that moves only by the sleeps, and the working directory inside the test's root.
#pragma once

#include "consoleoutput.h"
#include "fakes.h"
#include "kdpimage.h"
#include "vynmetadata_itest_support.h"

#include "config/exportconfigcommandexecutor.h"
#include "deploy/installcommandexecutor.h"
#include "global/clock.h"
#include "global/global.h"
#include "kol/nvkoladapter.h"
#include "platform/securityutilitylinux.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace installtest {

using namespace metadatatest;

const char kNoUpdateManager[] = "  PID TTY          TIME CMD\n    1 ?        00:00:01 init\n";
const char kUpdateManagerRuns[] = "  PID TTY          TIME CMD\n   42 ?        00:00:03 kol_service_x64\n";
const QString kStagingDirectory = QStringLiteral("/opt/vyn/tmp/stagingdirectory");

// The time moves only by what the test's thread slept; each of its sleeps is kept. A sleep on
// another thread (the update-manager watcher's period) passes after a real millisecond and moves
// nothing: else the watcher would move the time on without end, past the update manager's limit
// while the stand-in still runs.
class CDeployClock : public CClock
{
public:
    CDeployClock() { CClock::setInstance(this); }
    ~CDeployClock() override { CClock::setInstance(nullptr); }
    QDateTime now() const override { return start.addMSecs(offsetMs); }
    void sleepMilliseconds(int milliseconds) override
    {
        if (std::this_thread::get_id() != m_owner) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        offsetMs += milliseconds;
        sleeps << milliseconds;
    }

    const QDateTime start = QDateTime(QDate(2024, 5, 1), QTime(10, 0));
    std::atomic<qint64> offsetMs{0};
    QList<int> sleeps;

private:
    const std::thread::id m_owner = std::this_thread::get_id();
};

// A step that gives its result and runs the hook first.
class CScriptedStep : public CCommandExecutor
{
public:
    explicit CScriptedStep(int result) : CCommandExecutor(false, false, nullptr), result(result) {}
    int execute() override
    {
        ++runs;
        if (hook)
            hook();
        return result;
    }

    int result;
    int runs = 0;
    std::function<void()> hook;
};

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

class InstallTest : public MetadataTest
{
protected:
    // The update manager's input file is encrypted.
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }
    void SetUp() override
    {
        MetadataTest::SetUp();
        service->removeResource(kAppliance);
        resetFakes();
        kol = std::make_unique<CKolFake>(root.path());
        staging = root.make(kStagingDirectory);
        m_savedDirectory = QDir::currentPath();
        workDirectory = root.make(QStringLiteral("/work"));
        QDir::setCurrent(workDirectory);
        prepare();
    }
    void TearDown() override
    {
        executor.reset();
        QDir::setCurrent(m_savedDirectory);
        kol.reset();
        fakes.reset();
        MetadataTest::TearDown();
    }

    // Fresh host fakes, the update manager's service in the process list or not.
    void resetFakes(bool updateManagerRuns = false)
    {
        fakes.reset();
        fakes = std::make_unique<CHostFakes>(root.make(QStringLiteral("/fakes/%1").arg(++m_fakeSets)));
        fakes->answer("ps", {}, updateManagerRuns ? kUpdateManagerRuns : kNoUpdateManager);
        fakes->answer("esxcli", {"system", "stats", "uptime", "get"}, QByteArray::number(qint64(3600) * 1000000));
    }
    // The root and Settings as a deploy expects them, with these members changed, alike on the
    // controller and in the records; a new metadata interface and executor.
    void prepare(const Json::Value &rootMembers = Json::Value(), const Json::Value &settingsMembers = Json::Value())
    {
        executor.reset();
        Json::Value r = with(rootPage(kStagingDirectory.toStdString()), members({{"Mode", "ondemand"}}));
        r = with(r, rootMembers);
        Json::Value s = with(settingsPage(), members({{"OperationMode", "Online"},
                                                      {"RequestStatus", "Staged"},
                                                      {"MessageID", "Success"},
                                                      {"UpdateSubOperationAllowed", "Deploy"},
                                                      {"UriBaselineVersion", "2024.10.0"}}));
        s = with(s, settingsMembers);
        seed(kRoot, r);
        seed(kSettings, s);
        r["isWriteSynced"] = true;
        s["isWriteSynced"] = true;
        writeRecord(kVYNData, r);
        writeRecord(kVYNSettingsData, s);
        makeMetadata();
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

    static Json::Value with(Json::Value page, const Json::Value &changes)
    {
        for (const std::string &name : changes.getMemberNames())
            page[name] = changes[name];
        return page;
    }
    static Json::Value members(std::initializer_list<std::pair<const char *, Json::Value>> list)
    {
        Json::Value v(Json::objectValue);
        for (const auto &member : list)
            v[member.first] = member.second;
        return v;
    }

    int run()
    {
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] { result = executor->execute(); }));
        return result;
    }
    bool shown(const QString &line) const { return console.split(QLatin1Char('\n')).contains(line); }
    Json::Value settingsNow() const { return service->resource(kSettings); }
    Json::Value rootNow() const { return service->resource(kRoot); }
    Json::Value inventoryNow() const { return service->resource(kInventory); }
    std::string stateNow() const { return settingsNow()["RequestStatus"].asString(); }
    std::string messageNow() const { return settingsNow()["MessageID"].asString(); }
    // The controller's additional messages without the empty entries: identifier and arguments.
    QStringList messageIds() const
    {
        QStringList ids;
        const Json::Value settings = settingsNow();
        for (const Json::Value &entry : settings["AdditionalMessageIDs"]) {
            if (entry["MessageID"].asString().empty())
                continue;
            QStringList args;
            for (const Json::Value &arg : entry["MessageArgs"])
                args << QString::fromStdString(arg.asString());
            ids << QString::fromStdString(entry["MessageID"].asString())
                       + (args.isEmpty() ? QString() : " " + args.join('|'));
        }
        return ids;
    }
    static QString fullId(int number)
    {
        QString id;
        CGlobal::getMessageId(number, id);
        return id;
    }
    int installRuns() const
    {
        int runs = 0;
        for (const QJsonObject &call : kol->records())
            runs += call.value("args").toArray().contains(QStringLiteral("-inputfileenc")) ? 1 : 0;
        return runs;
    }
    int gatherRuns() const { return kol->records(QStringLiteral("gatherlogs.sh")).size(); }
    CDeployClock clock;
    std::unique_ptr<CHostFakes> fakes;
    std::unique_ptr<CKolFake> kol;
    QSharedPointer<CScriptedStep> stage, reboot, registerStep, verify;
    QSharedPointer<CScriptedSecurity> security;
    std::unique_ptr<CInstallCommandExecutor> executor;
    QString staging;
    QString workDirectory;
    QString console;

private:
    QString m_savedDirectory;
    int m_fakeSets = 0;
};

} // namespace installtest
