// The service's first tick swept, on a fresh controller and on one where the agent is registered
// already: the service runs until its first tick has ended and is then stopped as its manager stops
// it; one more tick, with the fault cleared, must leave the fault-free run's state.
#include "sweep.h"

#include <QJsonArray>
#include <QMutex>

#include <atomic>
#include <csignal>
#include <list>
#include <thread>

namespace {

using e2e::CAgentHost;
using e2e::kRoot;

const QString kTickEnded = QStringLiteral("PollingIntervalInMinutes=");

// Stops each service run in a host root once its first tick has ended: the tick's end is the line
// the tick logs last, counted over the runs so far, and the stop is the signal the service manager
// sends. Ends when the root is gone; reads nothing but files, so it outlives no host it uses.
class CServiceStopper
{
public:
    explicit CServiceStopper(const QString &root) : m_root(root), m_thread([this] { watch(); }) {}
    ~CServiceStopper()
    {
        m_end = true;
        m_thread.join();
    }
    CServiceStopper(const CServiceStopper &) = delete;
    CServiceStopper &operator=(const CServiceStopper &) = delete;
    bool ended() const { return m_ended; }

private:
    void watch()
    {
        pid_t seen = 0;
        int ticksBefore = 0;
        bool stopped = false;
        while (!m_end && QDir(m_root).exists()) {
            const pid_t pid = pidOfService();
            if (pid > 0 && pid != seen) {
                seen = pid;
                ticksBefore = ticksEnded();
                stopped = false;
            }
            if (pid > 0 && !stopped && ticksEnded() > ticksBefore) {
                ::kill(pid, SIGTERM);
                stopped = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_ended = true;
    }
    pid_t pidOfService() const
    {
        QFile file(m_root + QLatin1String(e2e::kPidFile));
        return file.open(QIODevice::ReadOnly) ? pid_t(file.readAll().trimmed().toInt()) : 0;
    }
    int ticksEnded() const
    {
        QFile file(m_root + QStringLiteral("/opt/vyn/tmp/vynservice_1.log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().count(kTickEnded.toLatin1()) : 0;
    }

    const QString m_root;
    std::atomic<bool> m_end{false};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

// One stopper per host the scenarios prepared; those whose root is gone are let go at the next.
void stopServiceRunsIn(const CAgentHost &host)
{
    static QMutex mutex;
    static std::list<CServiceStopper> stoppers;
    const QMutexLocker lock(&mutex);
    stoppers.remove_if([](const CServiceStopper &stopper) { return stopper.ended(); });
    stoppers.emplace_back(host.root());
}

const QStringList kService{QStringLiteral("/svc")};

void prepareFresh(CAgentHost &host) { stopServiceRunsIn(host); }

// A fault-free first tick registers the agent and writes its tree.
void prepareRegistered(CAgentHost &host)
{
    stopServiceRunsIn(host);
    const e2e::CRun first = host.run(kService);
    ASSERT_EQ(first.status, 0) << first.out.toStdString() << first.err.toStdString();
    ASSERT_GE(host.logIndex(QStringLiteral("vynservice"), kTickEnded), 0);
}

// A member of the agent's local record and of its resource on the controller: the same, or the
// local one marked ahead for the next sync.
void checkHeldOrAhead(sweep::CSweepCase &c, const QString &className, const QString &path, const QString &member)
{
    const QJsonObject record = c.host.record(className);
    const QJsonValue local = record.value(member);
    const QJsonValue controller = c.host.resource(path).value(member);
    if (local.isUndefined() || local == controller || record.value(QStringLiteral("isWriteSynced")) == false)
        return;
    c.breaks(2, QStringLiteral("%1 %2 is %3 locally and %4 on the controller, not marked ahead")
                    .arg(className, member, QString::fromUtf8(QJsonDocument(QJsonArray{local}).toJson(QJsonDocument::Compact)),
                         QString::fromUtf8(QJsonDocument(QJsonArray{controller}).toJson(QJsonDocument::Compact))));
}

void check(sweep::CSweepCase &c)
{
    for (const char *member : {"ServiceState", "Mode", "PollingIntervalInMinutes", "StagingDirectory"})
        checkHeldOrAhead(c, QStringLiteral("CVYNData"), kRoot, QLatin1String(member));
    // The service that ended says so.
    const QString state = c.host.record(QStringLiteral("CVYNData")).value(QStringLiteral("ServiceState")).toString();
    if (!c.state.runs.isEmpty() && c.state.runs.last().status == 0 && QFile::exists(c.host.pidFile()))
        c.breaks(3, QStringLiteral("the service ended with its pid file left (ServiceState %1)").arg(state));
}

sweep::CScenario scenario(const char *name, const std::function<void(CAgentHost &)> &prepare)
{
    sweep::CScenario s;
    s.name = QLatin1String(name);
    s.prepare = prepare;
    s.commands = {kService};
    s.check = check;
    return s;
}

const bool registered = sweep::add(scenario("service-fresh", prepareFresh))
                        && sweep::add(scenario("service-registered", prepareRegistered));

} // namespace
