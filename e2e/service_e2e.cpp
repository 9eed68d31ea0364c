// The program as the service against the simulator: the pid file, the first tick, the stop signals,
// and a command run beside the running service.
#include "agenthost.h"

#include <csignal>
#include <thread>
#include <vector>

namespace {

using e2e::CAgentHost;
using e2e::CRun;
using e2e::kRoot;

const QString kService = QStringLiteral("vynservice");
// The stop steps and the end of the process take a few seconds alone and far longer on a loaded
// machine; below the longest interval's wait.
const int kStopWithinMs = 80000;

class Service : public ::testing::Test
{
protected:
    void SetUp() override { host.startSimulator(); }
    void TearDown() override
    {
        if (service.state() != QProcess::NotRunning) {
            service.kill();
            service.waitForFinished();
        }
    }

    void start(const QStringList &arguments)
    {
        service.setProcessChannelMode(QProcess::ForwardedChannels);
        service.start(host.program(), arguments);
        ASSERT_TRUE(service.waitForStarted(10000));
    }
    // Until the first tick, with its automatic run, has ended.
    bool firstTickDone()
    {
        return CAgentHost::waitFor(
            [this] { return host.logIndex(kService, QStringLiteral("PollingIntervalInMinutes=")) >= 0; }, 120000);
    }
    // The signal, then the end of the service: its exit status, or -1 when it did not end within the time.
    int stopWith(int signalNumber, int withinMs)
    {
        ::kill(pid_t(service.processId()), signalNumber);
        if (!service.waitForFinished(withinMs))
            return -1;
        return service.exitStatus() == QProcess::NormalExit ? service.exitCode() : -1;
    }

    QByteArray pidText() const
    {
        QFile pid(host.pidFile());
        return pid.open(QIODevice::ReadOnly) ? pid.readAll().trimmed() : QByteArray();
    }

    CAgentHost host;
    QProcess service;
};

TEST_F(Service, RunsItsFirstTickAndStopsOnTerminate)
{
    start({});
    ASSERT_TRUE(firstTickDone()) << host.log(kService).toStdString();
    // The longest interval: from the next tick on, the wait between ticks is 18 cycles (86.4 s), far beyond any stop.
    ASSERT_TRUE(host.patchResource(kRoot, QJsonObject{{"PollingIntervalInMinutes", 1440}}));
    QFile pid(host.pidFile());
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    EXPECT_EQ(pid.readAll().trimmed().toLongLong(), service.processId());
    pid.close();

    int last = -1;
    for (const char *text : {"VYN: startOnLinuxAsService", "NVTools: closeStandardFds", "Service started",
                             "Starting polling loop"}) {
        const int index = host.logIndex(kService, QLatin1String(text));
        EXPECT_GT(index, last) << text;
        last = index;
    }
    EXPECT_GE(host.logIndex(kService, QStringLiteral("Mode of update is detected as 84.")), 0);
    EXPECT_FALSE(host.resource(QStringLiteral("/redfish/v1/providers"))["Members"].toArray().isEmpty());
    EXPECT_EQ(host.member(kRoot, QStringLiteral("ServiceState")), QStringLiteral("Running"));

    // A command beside the running service: nothing is queued, so STAGE has nothing to do.
    const CRun stage = host.run({QStringLiteral("-stage")});
    EXPECT_EQ(stage.status, 1);
    EXPECT_TRUE(stage.out.contains(
        QStringLiteral("No action needed, firmware deployment request and Tesk task queue both are empty.")))
        << stage.out.toStdString();

    // Within the 86.4 s the wait would take from the next tick on: the stop ended the current
    // cycle of the wait (or the tick, then one cycle). That a signal ends a sleep early and the
    // wait's 5 s cycles are unit tests, on clocks of their own.
    EXPECT_EQ(stopWith(SIGTERM, kStopWithinMs), 0);
    EXPECT_GE(host.logIndex(kService, QStringLiteral("In killSignalHandler(); received kill signal")), 0);
    EXPECT_GT(host.logIndex(kService, QStringLiteral("Service stopped")),
              host.logIndex(kService, QStringLiteral("In killSignalHandler(); received kill signal")));
    EXPECT_FALSE(QFile::exists(host.pidFile()));
    EXPECT_EQ(host.member(kRoot, QStringLiteral("ServiceState")), QStringLiteral("Stopped"));
    EXPECT_EQ(host.record(QStringLiteral("CVYNData")).value(QStringLiteral("ServiceState")).toString(),
              QStringLiteral("Stopped"));
    const QString blackbox = host.blackboxText();
    EXPECT_TRUE(blackbox.contains(QStringLiteral("Service started"))) << blackbox.toStdString();
    EXPECT_TRUE(blackbox.contains(QStringLiteral("In killSignalHandler(); received kill signal")));
    EXPECT_TRUE(blackbox.contains(QStringLiteral("Service stopped")));
}

// The simulator has four channel nodes: the service and five commands at once take turns on the
// controller, each waiting without holding a node, and every command ends with its writes made.
// One SET per namespace: a SET writes back the whole namespace it read when it started.
TEST_F(Service, FiveCommandsBesideTheServiceAllEndAndEveryWriteLands)
{
    start({});
    ASSERT_TRUE(firstTickDone()) << host.log(kService).toStdString();
    const QList<QStringList> commands = {
        {QStringLiteral("-set"), QStringLiteral("pollingintervalinminutes=7")},
        {QStringLiteral("-set"), QStringLiteral("savelogs=false"), QStringLiteral("action=always"),
         QStringLiteral("force=firmware")},
        {QStringLiteral("-status")},
        {QStringLiteral("-status")},
        {QStringLiteral("-status")},
    };
    std::vector<CRun> runs(size_t(commands.size()));
    std::vector<std::thread> threads;
    for (int i = 0; i < commands.size(); ++i)
        threads.emplace_back([&, i] { runs[size_t(i)] = host.run(commands[i], 240000); });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < commands.size(); ++i)
        EXPECT_EQ(runs[size_t(i)].status, 0)
            << commands[i].join(' ').toStdString() << "\n" << runs[size_t(i)].out.toStdString();
    for (const QJsonObject &agent : {host.resource(kRoot), host.record(QStringLiteral("CVYNData"))})
        EXPECT_EQ(agent.value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 7);
    const auto member = [](const QJsonObject &object, const char *name, const char *nested) {
        return object.value(QLatin1String(name)).toObject().value(QLatin1String(nested));
    };
    for (const QJsonObject &settings :
         {host.resource(e2e::kSettings), host.record(QStringLiteral("CVYNSettingsData"))}) {
        EXPECT_FALSE(settings.value(QStringLiteral("SaveLogs")).toBool());
        EXPECT_EQ(member(settings, "RebootOptions", "Action").toString(), QStringLiteral("Always"));
        EXPECT_TRUE(member(settings, "InstallationOptions", "FirmwareOnly").toBool());
    }
    EXPECT_EQ(stopWith(SIGTERM, kStopWithinMs), 0);
}

TEST_F(Service, TheServiceWordInTheFirstArgumentOrAnEmptyOneSelectsTheServiceAndUserOneStopsIt)
{
    for (const QString &first : {QString(), QStringLiteral("x/svcx")}) {
        SCOPED_TRACE(first.toStdString());
        QFile::remove(host.hostPath(QStringLiteral("/opt/vyn/tmp/vynservice_1.log")));
        start({first});
        ASSERT_TRUE(CAgentHost::waitFor([this] { return QFile::exists(host.pidFile()); }, 60000));
        ASSERT_TRUE(firstTickDone());
        EXPECT_EQ(stopWith(SIGUSR1, kStopWithinMs), 0);
        EXPECT_GE(host.logIndex(kService, QStringLiteral("Service stopped")), 0);
        EXPECT_FALSE(QFile::exists(host.pidFile()));
    }
}

// A service start beside the running service, with no argument as an administrator types it to see
// the usage or with the service word, is refused; the running one keeps its pid file and its lock
// until a hang-up ends it, and then a new one starts and ends on an interrupt.
TEST_F(Service, ASecondServiceIsRefusedWhileOneRuns)
{
    start({});
    ASSERT_TRUE(firstTickDone()) << host.log(kService).toStdString();
    const QByteArray first = QByteArray::number(service.processId());
    for (const QStringList &arguments : {QStringList(), QStringList{QStringLiteral("/svc")}}) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        const CRun second = host.run(arguments, 60000);
        EXPECT_EQ(second.status, 1);
        EXPECT_TRUE(second.out.contains(QStringLiteral("Another Instance of iVYN service is running already.")))
            << second.out.toStdString();
        EXPECT_EQ(pidText(), first);
    }
    EXPECT_EQ(stopWith(SIGHUP, kStopWithinMs), 0);
    EXPECT_FALSE(QFile::exists(host.pidFile()));

    start({QStringLiteral("/svc")});
    const QByteArray next = QByteArray::number(service.processId());
    ASSERT_TRUE(CAgentHost::waitFor(
        [&] { return pidText() == next; }, 60000));
    EXPECT_EQ(stopWith(SIGINT, kStopWithinMs), 0);
    EXPECT_FALSE(QFile::exists(host.pidFile()));
}

TEST_F(Service, APidDirectoryThatCannotBeWrittenEndsTheServiceWithOne)
{
    QDir(host.hostPath(QStringLiteral("/var/run/vmware"))).removeRecursively();
    QFile blocker(host.hostPath(QStringLiteral("/var/run/vmware")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    start({QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForFinished(60000));
    EXPECT_EQ(service.exitCode(), 1);
    EXPECT_GE(host.logIndex(kService, QStringLiteral("writeLinuxServicePidToFile:not able to create a pid file")), 0);
    EXPECT_LT(host.logIndex(kService, QStringLiteral("Starting polling loop")), 0);
}

} // namespace
