// A controller password given on the command line: the process list no longer shows it once the
// run has taken it.
#include "agenthost.h"

namespace {

using e2e::CAgentHost;

const QString kRefused = QStringLiteral("Tesk cannot be accessed with the username and password supplied.");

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

// Once the run has begun its log, its process list entry no longer shows the password.
TEST(EntryCredentials, APasswordLeavesTheProcessListBeforeTheRunLogs)
{
    CAgentHost host;
    host.startSimulator(R"({"faults": [{"action": "delay", "delayMs": 15, "times": 0}]})");
    const QString log = host.hostPath(QStringLiteral("/opt/vyn/tmp/vyn_1.log"));
    QProcess run;
    run.start(host.program(), {QStringLiteral("-status"), QStringLiteral("teskusername=admin"),
                               QStringLiteral("teskpassword=s3cret!")});
    ASSERT_TRUE(run.waitForStarted(10000));
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(run.processId()));
    bool logging = false;
    bool shownWhileLogging = false;
    while (run.state() == QProcess::Running && !shownWhileLogging) {
        logging = logging || QFile::exists(log);
        if (!cmdline.open(QIODevice::ReadOnly))
            break;
        shownWhileLogging = logging && cmdline.readAll().contains("s3cret!");
        cmdline.close();
        run.waitForFinished(5);
    }
    run.kill();
    run.waitForFinished();
    EXPECT_TRUE(logging) << "the run ended before the test saw its log";
    EXPECT_FALSE(shownWhileLogging);
}

// A value with a line break is masked whole in every line that shows the command.
TEST(EntryCredentials, APasswordWithALineBreakIsMaskedWhole)
{
    CAgentHost host;
    host.startSimulator();
    const e2e::CRun run = host.run({QStringLiteral("-status"), QStringLiteral("teskpassword=Sec\nret9"),
                                    QStringLiteral("-installer")});
    const QString log = host.log(QStringLiteral("vyn"));
    EXPECT_TRUE(log.contains(QStringLiteral("Detected Installer parameter"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("ret9"))) << log.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("ret9")));
}

// No password typed, or no terminal input at all: the credentials are refused at once, nothing sent.
TEST(EntryCredentials, AnEmptyPasswordAtThePromptIsRefusedAtOnce)
{
    for (const QByteArray &input : {QByteArray(), QByteArray("\n")}) {
        CAgentHost host;
        host.startSimulator();
        const e2e::CRun run = host.runWithInput({QStringLiteral("-set"), QStringLiteral("teskusername=admin")}, input);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.contains(kRefused)) << run.out.toStdString();
        EXPECT_TRUE(host.requestBodies(QStringLiteral("POST"), QStringLiteral("/redfish/v1/sessionservice/sessions"))
                        .isEmpty());
    }
}

// A password the controller refuses ends the command at once: no request follows the login.
TEST(EntryCredentials, ARefusedLoginEndsTheCommand)
{
    CAgentHost host;
    host.startSimulator(R"({"securityState": 4, "accounts": [{"name": "admin", "password": "s3cret!"}]})");
    const e2e::CRun run = host.run({QStringLiteral("-status"), QStringLiteral("teskusername=admin"),
                                    QStringLiteral("teskpassword=wr0ng")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains(kRefused)) << run.out.toStdString();
    const QStringList log = host.logMessages(QStringLiteral("vyn"));
    EXPECT_TRUE(log.filter(QStringLiteral("Performing rawget")).isEmpty()) << log.join('\n').toStdString();
}

} // namespace
