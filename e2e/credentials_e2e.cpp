// A controller password given on the command line: the process list no longer shows it once the
// run has taken it.
#include "agenthost.h"

namespace {

using e2e::CAgentHost;

TEST(EntryCredentials, APasswordOnTheCommandLineLeavesTheProcessListOnceTaken)
{
    CAgentHost host;
    // Every channel request answered late: the run lasts while the test looks at the process list.
    host.startSimulator(R"({"accounts": [{"name": "admin", "password": "s3cret!"}],
                            "faults": [{"action": "delay", "delayMs": 15, "times": 0}]})");
    QProcess run;
    run.start(host.program(), {QStringLiteral("-set"), QStringLiteral("TESKUSERNAME=admin"),
                               QStringLiteral("TESKPASSWORD=s3cret!"), QStringLiteral("mode=autostage")});
    ASSERT_TRUE(run.waitForStarted(10000));
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(run.processId()));
    bool masked = false;
    bool shownAfterMasking = false;
    while (run.state() == QProcess::Running && cmdline.open(QIODevice::ReadOnly)) {
        const QByteArray arguments = cmdline.readAll();
        cmdline.close();
        if (arguments.contains("TESKPASSWORD=*******"))
            masked = true;
        else if (masked && arguments.contains("s3cret!"))
            shownAfterMasking = true;
        run.waitForFinished(5);
    }
    run.waitForFinished(120000);
    EXPECT_TRUE(masked) << "the run ended before the test saw its arguments";
    EXPECT_FALSE(shownAfterMasking);
    EXPECT_FALSE(host.log(QStringLiteral("vyn")).contains(QStringLiteral("s3cret!")));
}

} // namespace
