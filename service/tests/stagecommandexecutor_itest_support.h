// The STAGE command's tests: the simulator with the agent registered, the real metadata interface,
// the host fakes, a clock the test sets, the fake update manager and images, a scripted
// clear-staging step, the console and the audit hand-offs.
#pragma once

#include "fakes.h"
#include "kdpimage.h"
#include "kolfake.h"
#include "vynmetadata_itest_support.h"

#include "kol/stagecommandexecutor.h"
#include "logger/auditloginterface.h"

#include <functional>
#include <memory>

namespace stagetest {

using namespace metadatatest;

const char kNoUpdateManager[] = "  PID TTY          TIME CMD\n    1 ?        00:00:01 init\n";
const char kUpdateManagerRuns[] = "  PID TTY          TIME CMD\n   42 ?        00:00:03 kol_service_x64\n";
const QString kStagingDirectory = QStringLiteral("/opt/vyn/tmp/stagingdirectory");

// The time is the start plus what the test set and what was slept; onRead runs before each read.
class CStageClock : public CClock
{
public:
    CStageClock() { CClock::setInstance(this); }
    ~CStageClock() override { CClock::setInstance(nullptr); }
    QDateTime now() const override
    {
        if (onRead)
            onRead();
        return m_start.addMSecs(offsetMs);
    }
    void sleepMilliseconds(int milliseconds) override { offsetMs += milliseconds; }

    mutable qint64 offsetMs = 0;
    std::function<void()> onRead;

private:
    QDateTime m_start = QDateTime(QDate(2026, 6, 1), QTime(10, 0));
};

// A clear-staging step that gives its result and runs the hook first.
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

// Counts the audit buffers the logger hands over to the blackbox.
class CAuditHandOffs
{
public:
    CAuditHandOffs()
    {
        CAuditLogInterface::setFactory([count = m_count] { return std::make_unique<CCounter>(count); });
    }
    ~CAuditHandOffs() { CAuditLogInterface::setFactory(nullptr); }
    CAuditHandOffs(const CAuditHandOffs &) = delete;
    CAuditHandOffs &operator=(const CAuditHandOffs &) = delete;

    int count() const { return *m_count; }

private:
    class CCounter : public CAuditLogInterface
    {
    public:
        explicit CCounter(std::shared_ptr<int> count) : m_count(std::move(count)) {}
        bool isInitialized() const override { return true; }
        bool writeText(const QString &, int) override
        {
            ++*m_count;
            return true;
        }
        bool writeRecord(const QString &, int, const QString &, bool, int, int) override { return true; }

    private:
        std::shared_ptr<int> m_count;
    };

    std::shared_ptr<int> m_count = std::make_shared<int>(0);
};

// The executor with the steps that execute calls and the values of a run within reach.
class CStageUnderTest : public CStageCommandExecutor
{
public:
    using CStageCommandExecutor::CStageCommandExecutor;
    using CStageCommandExecutor::checkDiskSpace;
    using CStageCommandExecutor::copyKOLFiles;
    using CStageCommandExecutor::copyRemainingKOLFiles;
    using CStageCommandExecutor::endRun;
    using CStageCommandExecutor::m_debranded;
    using CStageCommandExecutor::m_failedDependencyComponents;
    using CStageCommandExecutor::m_hasFailedDependencies;
    using CStageCommandExecutor::m_updateManagerStaged;
};

class StageTest : public MetadataTest
{
protected:
    void SetUp() override
    {
        MetadataTest::SetUp();
        service->removeResource(kAppliance);
        resetFakes();
        kol = std::make_unique<CKolFake>(root.path());
        staging = root.make(kStagingDirectory);
        prepare();
    }
    void TearDown() override
    {
        executor.reset();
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
    }

    // The root and Settings as a stage expects them, with these members changed, alike on the
    // controller and in the records; a new metadata interface and executor.
    CVYNMetadataInterface &prepare(const Json::Value &rootMembers = Json::Value(),
                                   const Json::Value &settingsMembers = Json::Value())
    {
        executor.reset();
        Json::Value r = with(rootPage(kStagingDirectory.toStdString()), members({{"Mode", "ondemand"}}));
        r = with(r, rootMembers);
        Json::Value s = with(settingsPage(), members({{"OperationMode", "Online"},
                                                      {"RequestStatus", "Pending"},
                                                      {"MessageID", "Success"},
                                                      {"UpdateSubOperationAllowed", "Stage"}}));
        s = with(s, settingsMembers);
        seed(kRoot, r);
        seed(kSettings, s);
        r["isWriteSynced"] = true;
        s["isWriteSynced"] = true;
        writeRecord(kVYNData, r);
        writeRecord(kVYNSettingsData, s);
        makeMetadata();
        step = QSharedPointer<CScriptedStep>::create(0);
        makeExecutor(false, false, false);
        return *metadata;
    }
    CStageUnderTest &makeExecutor(bool runningAsService, bool bootEnvironment, bool taskQueueMode)
    {
        executor = std::make_unique<CStageUnderTest>(runningAsService, false, adapter.get(), metadata.get(), step,
                                                     QSharedPointer<CSecurityUtilityLinux>(), bootEnvironment,
                                                     taskQueueMode);
        return *executor;
    }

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

    // The executor's run with its console kept.
    int run()
    {
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] { result = executor->execute(); }));
        return result;
    }
    QStringList shown() const { return console.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    Json::Value settingsNow() const { return service->resource(kSettings); }
    // The identifiers of the controller's additional messages, without the empty entries.
    std::vector<std::string> messageIds() const
    {
        std::vector<std::string> ids;
        const Json::Value list = settingsNow()["AdditionalMessageIDs"];
        for (const Json::Value &entry : list)
            if (!entry["MessageID"].asString().empty())
                ids.push_back(entry["MessageID"].asString());
        return ids;
    }
    // The update manager's stand-in as the program directory's log collection script.
    void installGatherLogs(const QString &directory) const
    {
        QFile::remove(directory + "/gatherlogs.sh");
        ASSERT_TRUE(QFile::copy(CKolFake::program(), directory + "/gatherlogs.sh"));
    }
    QString programDirectory() const { return root.path() + QStringLiteral("/opt/vyn/bin"); }

    CStageClock clock;
    CAuditHandOffs audit;
    std::unique_ptr<CHostFakes> fakes;
    std::unique_ptr<CKolFake> kol;
    QSharedPointer<CScriptedStep> step;
    std::unique_ptr<CStageUnderTest> executor;
    QString staging;
    QString console;

private:
    int m_fakeSets = 0;
};

inline std::string idOf(const char *name)
{
    return std::string("VYN.4.7.0.") + name;
}

} // namespace stagetest
