// Shared by the queued-update executor's tests: the metadata interface against the simulator with
// the update task items and components of the accessor's tests, a clock that moves on by every
// sleep (a hook may act on a sleep), the host's uptime and reboot answers from the host fakes, and
// silent executors built as the factory builds them.
#pragma once

#include "rebootcommandexecutor_itest_support.h"
#include "teskupdatetask_itest_support.h"

#include "taskqueue/teskqueuedupdateexecutor.h"

#include <functional>
#include <vector>

namespace queuedtest {

using namespace reboottest;
using namespace tasktest;

// Every sleep moves the time on by its length; the hook sees each sleep once it has passed.
class CMovingClock : public CClock
{
public:
    CMovingClock() { CClock::setInstance(this); }
    ~CMovingClock() override { CClock::setInstance(nullptr); }
    QDateTime now() const override { return m_now; }
    void sleepMilliseconds(int milliseconds) override
    {
        m_now = m_now.addMSecs(milliseconds);
        sleeps.push_back(milliseconds);
        if (hook)
            hook(milliseconds);
    }
    // Milliseconds since the clock was made.
    qint64 elapsed() const { return m_start.msecsTo(m_now); }
    int sleepsOf(int milliseconds) const { return int(std::count(sleeps.begin(), sleeps.end(), milliseconds)); }

    std::vector<int> sleeps;
    std::function<void(int milliseconds)> hook;

private:
    const QDateTime m_start = QDateTime(QDate(2026, 6, 1), QTime(12, 0));
    QDateTime m_now = m_start;
};

class QueuedTest : public RebootTest
{
protected:
    // The agent's default staging directory: the clear step refuses a top-level one.
    void SetUp() override
    {
        RebootTest::SetUp();
        QDir(stagingPath).removeRecursively();
        setRoot("StagingDirectory", "/opt/vyn/tmp/stagingdirectory");
        stagingPath = root.make(QStringLiteral("/opt/vyn/tmp/stagingdirectory"));
        makeMetadata();
    }
    std::unique_ptr<CTESKQueuedUpdateExecutor> makeQueued(bool rebootAllowed = false,
                                                          const QString &returnCode = QString(),
                                                          const QSharedPointer<CCommandExecutor> &reboot = {})
    {
        return std::make_unique<CTESKQueuedUpdateExecutor>(false, true, metadata.get(), adapter.get(), nullptr, reboot,
                                                           nullptr, rebootAllowed, false, returnCode);
    }
    // A record of the given JSON, as the accessor would hand it over.
    static QSharedPointer<CHIntent> recordOf(const Json::Value &body)
    {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        const HSharedPtr record = CHIntent::fromJson(QString::fromStdString(Json::writeString(b, body)));
        return record ? record : HSharedPtr::create();
    }
    void setControllerTime(const std::string &time)
    {
        Json::Value clock = service->resource(kDateTime);
        clock["DateTime"] = time;
        service->putResource(clock);
    }

    CMovingClock moving;
};

} // namespace queuedtest
