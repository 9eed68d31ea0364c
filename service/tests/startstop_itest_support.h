// Shared by the START and STOP tests: the metadata interface against the simulator, a service
// manager whose states the test scripts, a clock whose time moves with its sleeps, the audit
// records and the console.
#pragma once

#include "consoleoutput.h"
#include "servicemanager_support.h"
#include "vynmetadata_itest_support.h"

#include "app/startcommandexecutor.h"
#include "app/stopcommandexecutor.h"
#include "logger/auditloginterface.h"

#include <deque>
#include <functional>
#include <memory>

namespace startstoptest {

using namespace metadatatest;

// Sleeps take no time but move the clock's time on; each first runs the hook, when there is one.
class CAdvancingClock : public CClock
{
public:
    CAdvancingClock() { CClock::setInstance(this); }
    ~CAdvancingClock() override { CClock::setInstance(nullptr); }
    QDateTime now() const override { return m_start.addMSecs(m_slept); }
    void sleepMilliseconds(int milliseconds) override
    {
        if (hook)
            hook();
        m_slept += milliseconds;
        sleeps.push_back(milliseconds);
    }
    qint64 slept() const { return m_slept; }

    std::function<void()> hook;
    std::vector<int> sleeps;

private:
    QDateTime m_start = QDateTime(QDate(2026, 6, 1), QTime(12, 0));
    qint64 m_slept = 0;
};

// Each state read answers the next scripted state; the last one stays.
class CScriptedServiceManager : public CNVToolsServiceManager
{
public:
    explicit CScriptedServiceManager(std::deque<int> states) : m_states(std::move(states)) {}

    int getServiceState() override
    {
        ++reads;
        const int state = m_states.front();
        if (m_states.size() > 1)
            m_states.pop_front();
        return state;
    }
    int startService() override
    {
        ++starts;
        return startResult;
    }
    int stopService() override
    {
        ++stops;
        if (onStop)
            onStop();
        return 0;
    }
    int installService(const QString &) override { return 0; }
    int uninstallService() override { return 0; }
    bool isSystemdOS() override { return false; }

    int reads = 0;
    int starts = 0;
    int stops = 0;
    int startResult = 0;
    std::function<void()> onStop;

private:
    std::deque<int> m_states;
};

// The texts of the audit records the global logger hands on while it lives.
class CAuditRecords
{
public:
    CAuditRecords()
    {
        CAuditLogInterface::setFactory([texts = m_texts] { return std::make_unique<CRecorder>(texts); });
    }
    ~CAuditRecords() { CAuditLogInterface::setFactory(nullptr); }
    CAuditRecords(const CAuditRecords &) = delete;
    CAuditRecords &operator=(const CAuditRecords &) = delete;

    QStringList texts() const { return *m_texts; }

private:
    class CRecorder : public CAuditLogInterface
    {
    public:
        explicit CRecorder(std::shared_ptr<QStringList> texts) : m_texts(std::move(texts)) {}
        bool isInitialized() const override { return false; }
        bool writeText(const QString &, int) override { return true; }
        bool writeRecord(const QString &text, int, const QString &, bool, int, int) override
        {
            *m_texts << text;
            return true;
        }

    private:
        std::shared_ptr<QStringList> m_texts;
    };

    std::shared_ptr<QStringList> m_texts = std::make_shared<QStringList>();
};

class StartStop : public AgentRecordsTest
{
protected:
    // A member of a local record changed (the root's or the settings').
    void setLocal(const QString &cls, const std::string &key, const Json::Value &value)
    {
        Json::Value body = record(cls);
        body[key] = value;
        writeRecord(cls, body);
    }
    void setStatus(const std::string &status) { setLocal(kVYNSettingsData, "RequestStatus", status); }
    // The update mode the controller's task queue gives: 84 empty, 86 pending, 88 in progress.
    void setUpdateMode(int mode)
    {
        queue->setStates(mode == 88 ? std::vector<std::string>{"InProgress"}
                         : mode == 86 ? std::vector<std::string>{"Pending"}
                                      : std::vector<std::string>{});
        ASSERT_EQ(metadata->checkUpdateMode(), mode);
    }
    // A controller that fails the version check, with the agent's pages and records as before.
    void useOldController()
    {
        metadata.reset();
        json.reset();
        zep.reset();
        adapter.reset();
        queue.reset();
        ctrlsim::CConfig config = sessiontest::controller(sessiontest::Production);
        config.generation = 4;
        config.firmwareMajor = 2;
        config.firmwareMinor = 29;
        startWith(config);
        queue = std::make_unique<ctrlsim::CTaskQueue>(*service);
        serve("POST", kProviders, "{\"Name\":\"vyn\"}");
        seed(kRoot, rootPage());
        seed(kSettings, settingsPage());
        makeMetadata();
    }

    int runStart(const CNVToolsServiceManagerSharedPtr &manager, bool taskQueueMode = false)
    {
        CStartCommandExecutor start(false, false, manager, metadata.get(), adapter.get(), taskQueueMode);
        return run(start);
    }
    int runStop(const CNVToolsServiceManagerSharedPtr &manager)
    {
        CStopCommandExecutor stop(false, false, manager, adapter.get(), metadata.get());
        return run(stop);
    }
    int run(CCommandExecutor &executor)
    {
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] { result = executor.execute(); }));
        return result;
    }
    // The console's lines.
    QStringList shown() const { return console.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    std::string controllerServiceState() const { return service->resource(kRoot)["ServiceState"].asString(); }
    std::string localServiceState() const { return record(kVYNData)["ServiceState"].asString(); }

    CAuditRecords audit;
    CAdvancingClock clock;
    QString console;
};

inline std::shared_ptr<CScriptedServiceManager> scripted(std::deque<int> states)
{
    return std::make_shared<CScriptedServiceManager>(std::move(states));
}

} // namespace startstoptest
