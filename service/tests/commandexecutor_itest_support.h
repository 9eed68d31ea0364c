// Shared by the executors' tests against the simulator: the root and Settings alike on the
// controller and in the records, what the controller holds afterwards, and for the executors
// that run the update manager the host fakes, its stand-in, scripted steps, a clock that moves
// only by the test thread's sleeps and the console of a run.
#pragma once

#include "additionalmessages.h"
#include "consoleoutput.h"
#include "fakes.h"
#include "kolfake.h"
#include "vynmetadata_itest_support.h"

#include "app/commandexecutor.h"
#include "global/clock.h"
#include "global/global.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace executortest {

using namespace metadatatest;

const char kNoUpdateManager[] = "  PID TTY          TIME CMD\n    1 ?        00:00:01 init\n";
const char kUpdateManagerRuns[] = "  PID TTY          TIME CMD\n   42 ?        00:00:03 kol_service_x64\n";
const QString kStagingDirectory = QStringLiteral("/opt/vyn/tmp/stagingdirectory");

// The time is the start plus what the test's thread slept; each of its sleeps is kept, and onRead
// runs before each read. A sleep on another thread (a watcher's period) passes after a real
// millisecond and moves nothing: else the watcher would move the time on without end, past the
// update manager's limit while the stand-in still runs.
class CTestThreadClock : public CClock
{
public:
    explicit CTestThreadClock(const QDateTime &start) : start(start) { CClock::setInstance(this); }
    ~CTestThreadClock() override { CClock::setInstance(nullptr); }
    CTestThreadClock(const CTestThreadClock &) = delete;
    CTestThreadClock &operator=(const CTestThreadClock &) = delete;

    QDateTime now() const override
    {
        if (onRead)
            onRead();
        return start.addMSecs(offsetMs);
    }
    void sleepMilliseconds(int milliseconds) override
    {
        if (std::this_thread::get_id() != m_owner) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        offsetMs += milliseconds;
        sleeps << milliseconds;
    }

    const QDateTime start;
    std::atomic<qint64> offsetMs{0};
    QList<int> sleeps;
    std::function<void()> onRead;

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

// "VYN.4.7.0." and the message name, or "" for an empty entry.
inline std::string idOf(const std::string &name)
{
    return name.empty() ? name : "VYN.4.7.0." + name;
}

// A page with these members changed.
inline Json::Value with(Json::Value page, const Json::Value &changes)
{
    for (const std::string &name : changes.getMemberNames())
        page[name] = changes[name];
    return page;
}

inline Json::Value members(std::initializer_list<std::pair<const char *, Json::Value>> list)
{
    Json::Value v(Json::objectValue);
    for (const auto &member : list)
        v[member.first] = member.second;
    return v;
}

class ExecutorTest : public MetadataTest
{
protected:
    // The root and Settings pages alike on the controller and in the synchronised records; a new
    // metadata interface.
    CVYNMetadataInterface &seedPages(Json::Value rootPage, Json::Value settingsPage)
    {
        seed(kRoot, rootPage);
        seed(kSettings, settingsPage);
        rootPage["isWriteSynced"] = true;
        settingsPage["isWriteSynced"] = true;
        writeRecord(kVYNData, rootPage);
        writeRecord(kVYNSettingsData, settingsPage);
        return makeMetadata();
    }

    Json::Value settingsNow() const { return service->resource(kSettings); }
    std::string stateNow() const { return settingsNow()["RequestStatus"].asString(); }
    std::string messageNow() const { return settingsNow()["MessageID"].asString(); }
    QStringList messageIds() const { return additionalMessages(settingsNow()); }
    static QString fullId(int number)
    {
        QString id;
        CGlobal::getMessageId(number, id);
        return id;
    }
};

// An executor that runs the update manager: no appliance page, fresh host fakes, the update
// manager's stand-in and the staging directory inside the test's root.
class UpdateManagerTest : public ExecutorTest
{
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        service->removeResource(kAppliance);
        resetFakes();
        kol = std::make_unique<CKolFake>(root.path());
        staging = root.make(kStagingDirectory);
    }
    void TearDown() override
    {
        kol.reset();
        fakes.reset();
        ExecutorTest::TearDown();
    }

    // Fresh host fakes, the update manager's service in the process list or not.
    virtual void resetFakes(bool updateManagerRuns = false)
    {
        fakes.reset();
        fakes = std::make_unique<CHostFakes>(root.make(QStringLiteral("/fakes/%1").arg(++m_fakeSets)));
        fakes->answer("ps", {}, updateManagerRuns ? kUpdateManagerRuns : kNoUpdateManager);
    }
    // The root on demand with the staging directory and the Settings with these defaults, each
    // with these members changed; a new metadata interface.
    CVYNMetadataInterface &seedRequest(const Json::Value &settingsDefaults, const Json::Value &rootMembers,
                                       const Json::Value &settingsMembers)
    {
        const Json::Value r = with(rootPage(kStagingDirectory.toStdString()), members({{"Mode", "ondemand"}}));
        return seedPages(with(r, rootMembers), with(with(settingsPage(), settingsDefaults), settingsMembers));
    }
    // The executor's run with its console kept.
    int runShown(CCommandExecutor &executor)
    {
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] { result = executor.execute(); }));
        return result;
    }

    std::unique_ptr<CHostFakes> fakes;
    std::unique_ptr<CKolFake> kol;
    QString staging;
    QString console;

private:
    int m_fakeSets = 0;
};

} // namespace executortest
