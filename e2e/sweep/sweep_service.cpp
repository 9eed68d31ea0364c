// The service's first tick swept, on a fresh controller and on one where the agent is registered
// already: the service runs until its first tick has ended and is then stopped as its manager stops
// it; one more tick, with the fault cleared, must leave the fault-free run's state.
#include "sweep.h"

#include <QJsonArray>
#include <QMutex>
#include <QRegularExpression>

#include <atomic>
#include <csignal>
#include <list>
#include <thread>

namespace {

using e2e::CAgentHost;
using e2e::kRoot;

const QString kTickEnded = QStringLiteral("PollingIntervalInMinutes=");
// The lines the first tick logs before its auto mode, with a self-update under way or without.
const QRegularExpression kFirstTick(QStringLiteral("Running automode on service start|Self update is in progress; "
                                                   "skipping automode execution"));

// Stops each service run in a host root after its first tick: the signal the service manager sends
// goes once the tick has begun (its line counted over the runs so far), and the service notices it
// when the tick has ended, before a second one. Ends when the root is gone; reads nothing but
// files, so it outlives no host it uses.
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
    // Each run logs one first tick, after it wrote its pid file: the count is read before the pid, so
    // that a new line's pid is its run's however late the watch comes to it. A run whose pid file is
    // gone by then has ended by itself.
    void watch()
    {
        int stopped = ticksBegun();
        while (!m_end && QDir(m_root).exists()) {
            const int begun = ticksBegun();
            if (begun > stopped) {
                if (const pid_t pid = pidOfService(); pid > 0)
                    ::kill(pid, SIGTERM);
                stopped = begun;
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
    int ticksBegun() const
    {
        QFile file(m_root + QStringLiteral("/opt/vyn/tmp/vynservice_1.log"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        const QString log = QString::fromUtf8(file.readAll());
        int count = 0;
        for (QRegularExpressionMatchIterator it = kFirstTick.globalMatch(log); it.hasNext(); it.next())
            ++count;
        return count;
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

QString jsonText(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// The local value is the controller's, which may carry members of its own in an object.
bool heldBy(const QJsonValue &local, const QJsonValue &controller)
{
    if (!local.isObject() || !controller.isObject())
        return local == controller;
    const QJsonObject ours = local.toObject();
    const QJsonObject theirs = controller.toObject();
    for (auto member = ours.begin(); member != ours.end(); ++member)
        if (!heldBy(member.value(), theirs.value(member.key())))
            return false;
    return true;
}

// Each member of the agent's local record that its resource on the controller has too is the same
// there, or the record is marked ahead for the next sync.
void checkHeldOrAhead(sweep::CSweepCase &c, const QString &className, const QString &path)
{
    static const QStringList local{QStringLiteral("etag"), QStringLiteral("isWriteSynced")};
    const QJsonObject record = c.host.record(className);
    const QJsonObject resource = c.host.resource(path);
    if (record.value(QStringLiteral("isWriteSynced")) == false)
        return;
    for (auto member = record.begin(); member != record.end(); ++member) {
        const QJsonValue theirs = resource.value(member.key());
        if (local.contains(member.key()) || !resource.contains(member.key()) || heldBy(member.value(), theirs))
            continue;
        c.breaks(2, QStringLiteral("%1 %2 is %3 locally and %4 on the controller, not marked ahead")
                        .arg(className, member.key(), jsonText(member.value()), jsonText(theirs)));
    }
}

void check(sweep::CSweepCase &c)
{
    checkHeldOrAhead(c, QStringLiteral("CVYNData"), kRoot);
    checkHeldOrAhead(c, QStringLiteral("CVYNSettingsData"), e2e::kSettings);
    const QJsonObject agent = c.host.record(QStringLiteral("CVYNData"));
    if (agent.value(QStringLiteral("IsStagingPathValid")) == true
        && !QFileInfo(c.host.hostPath(agent.value(QStringLiteral("StagingDirectory")).toString())).isDir())
        c.breaks(3, QStringLiteral("the staging directory is recorded valid but is no directory"));
    if (QFile::exists(c.host.pidFile()))
        c.breaks(3, QStringLiteral("the service ended with its pid file left (ServiceState %1)")
                        .arg(agent.value(QStringLiteral("ServiceState")).toString()));
}

// The first tick with the controller gone from its start tries each of its requests with the
// client's retries and pauses: it ends, but later than the sweep lets a run take, and the stopped
// run leaves what a killed service leaves.
QList<sweep::CExpectedOutcome> expectedOutcomes()
{
    using Kind = sweep::CFault::Kind;
    const QString slowTick = QStringLiteral(
        "the first tick with the controller gone retries every request of the tick with the client's pauses; it "
        "outlasts the sweep's limit on one run, which then kills the service");
    QList<sweep::CExpectedOutcome> expected;
    for (const Kind kind : {Kind::ControllerDown, Kind::ControllerSilent}) {
        expected.append({kind, 1, QStringLiteral("did not end within"), slowTick});
        expected.append({kind, 3, QStringLiteral("pid file left"),
                         QStringLiteral("a service killed at the sweep's limit has no stop steps: its pid file stays "
                                        "until the next start replaces it")});
    }
    return expected;
}

sweep::CScenario scenario(const char *name, const std::function<void(CAgentHost &)> &prepare)
{
    sweep::CScenario s;
    s.name = QLatin1String(name);
    s.prepare = prepare;
    s.commands = {kService};
    s.check = check;
    s.expected = expectedOutcomes();
    return s;
}

const bool registered = sweep::add(scenario("service-fresh", prepareFresh))
                        && sweep::add(scenario("service-registered", prepareRegistered));

} // namespace
