// The host fake's daemon control of the agent's service: a start runs the scenario's program
// detached below the host root, a stop sends SIGTERM to the process the pid file names.
#include "servicemanager_support.h"
#include "testroot.h"

#include "global/global.h"

namespace {

const QStringList kStart{"daemon", "control", "start", "-s", "vyn"};
const QStringList kStop{"daemon", "control", "stop", "-s", "vyn"};

class HostFakeDaemon : public ::testing::Test
{
protected:
    int esxcli(const QStringList &arguments)
    {
        return CGlobal::runProgramToFile("esxcli", arguments, root.path() + "/esxcli.out", false);
    }

    CTestRoot root;
    CServiceHost host{root.path()};
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST_F(HostFakeDaemon, StartRunsTheProgramAndStopEndsIt)
{
    host.m_fakes.daemon(host.writeServiceProgram());

    ASSERT_EQ(esxcli(kStart), 0);
    const pid_t pid = host.waitForLiveService();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(readAll(host.binDirectory() + "/service.args"), "/svc\n");

    ASSERT_EQ(esxcli(kStop), 0);
    EXPECT_TRUE(host.waitForPidFileGone());
    EXPECT_EQ(host.m_fakes.calls("esxcli"), (QList<QStringList>{kStart, kStop}));
}

TEST_F(HostFakeDaemon, StopWithoutAPositivePidSignalsNothing)
{
    host.m_fakes.daemon(host.writeServiceProgram());
    EXPECT_EQ(esxcli(kStop), 1);
    for (const QByteArray &content : {QByteArray(), QByteArray("abc"), QByteArray("0"), QByteArray("-1"),
                                      QByteArray("99999999999")}) {
        SCOPED_TRACE(content.constData());
        host.writePidFile(content);
        EXPECT_EQ(esxcli(kStop), 1);
    }
    EXPECT_TRUE(readAll(root.path() + "/esxcli.out").contains("not running"));
}

TEST_F(HostFakeDaemon, WithoutADaemonTheCallIsOnlyRecorded)
{
    EXPECT_EQ(esxcli(kStart), 127);
    host.m_fakes.answer("esxcli", {"daemon", "*"}, "", 0);
    EXPECT_EQ(esxcli(kStop), 0);
    EXPECT_EQ(host.m_fakes.calls("esxcli"), (QList<QStringList>{kStart, kStop}));
    EXPECT_FALSE(QFile::exists(host.pidFile()));
}

} // namespace
