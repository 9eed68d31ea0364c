// The host fake's daemon control of the agent's service: a start runs the scenario's program
// detached below the host root, a stop sends SIGTERM to the process the pid file names.
#include "servicemanager_support.h"

#include "global/global.h"

namespace {

const QStringList kStart{"daemon", "control", "start", "-s", "vyn"};
const QStringList kStop{"daemon", "control", "stop", "-s", "vyn"};

int esxcli(const CServiceHost &host, const QStringList &arguments)
{
    return CGlobal::runProgramToFile("esxcli", arguments, host.m_root.path() + "/esxcli.out", false);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(HostFakeDaemon, StartRunsTheProgramAndStopEndsIt)
{
    CServiceHost host;
    host.m_fakes.daemon(host.writeServiceProgram());

    ASSERT_EQ(esxcli(host, kStart), 0);
    const pid_t pid = host.waitForLiveService();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(readAll(host.binDirectory() + "/service.args"), "/svc\n");

    ASSERT_EQ(esxcli(host, kStop), 0);
    EXPECT_TRUE(host.waitForPidFileGone());
    EXPECT_EQ(host.m_fakes.calls("esxcli"), (QList<QStringList>{kStart, kStop}));
}

TEST(HostFakeDaemon, StopWithoutAPositivePidSignalsNothing)
{
    CServiceHost host;
    host.m_fakes.daemon(host.writeServiceProgram());
    EXPECT_EQ(esxcli(host, kStop), 1);
    for (const QByteArray &content : {QByteArray(), QByteArray("abc"), QByteArray("0"), QByteArray("-1"),
                                      QByteArray("99999999999")}) {
        SCOPED_TRACE(content.constData());
        host.writePidFile(content);
        EXPECT_EQ(esxcli(host, kStop), 1);
    }
    EXPECT_TRUE(readAll(host.m_root.path() + "/esxcli.out").contains("not running"));
}

TEST(HostFakeDaemon, WithoutADaemonTheCallIsOnlyRecorded)
{
    CServiceHost host;
    EXPECT_EQ(esxcli(host, kStart), 127);
    host.m_fakes.answer("esxcli", {"daemon", "*"}, "", 0);
    EXPECT_EQ(esxcli(host, kStop), 0);
    EXPECT_EQ(host.m_fakes.calls("esxcli"), (QList<QStringList>{kStart, kStop}));
    EXPECT_FALSE(QFile::exists(host.pidFile()));
}

} // namespace
