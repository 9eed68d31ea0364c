// The program's start against the simulator and the fakes: the refusals, the on-demand road's
// console texts and exit statuses, and what a first start leaves behind.
#include "agenthost.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::CAgentHost;
using e2e::CHostOptions;
using e2e::CRun;

// The constant carries no line end, so the tests append the newline themselves. Text printed
// before the message is then visible as a difference between equality and endsWith.
const QString kInvalid = QStringLiteral("Command or parameter(s) is invalid or out-of-range. Use vyn /help to get "
                                        "available commands and syntax.");
// Used both ways: its presence opens the full answers, and its absence shows that a run ended
// before greeting the user.
const QString kBanner = QStringLiteral("Integrated Klar Update Tools");

// GoogleTest builds a new fixture for each test, so hosts and simulators are not shared. The tests
// outside this fixture build their own host because they need options before construction or a run
// with no simulator started.
class Entry : public ::testing::Test
{
protected:
    void SetUp() override { host.startSimulator(); }

    CAgentHost host;
};

TEST(EntryRefusals, WithoutTheControllerNothingRunsAndNothingIsLogged)
{
    CHostOptions options;
    // The host takes its options at construction, so the flag has to be cleared before the host is
    // built.
    options.controller = false;
    CAgentHost host(options);
    const CRun run = host.run({QStringLiteral("-version")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, QStringLiteral("VYN is not supported on pre-Mk10(Mk9/Mk8) systems.\n"));
    // A directory that does not exist lists as empty too, so this holds whether the run left the
    // log directory empty or never made it.
    EXPECT_TRUE(QDir(host.hostPath(QStringLiteral("/opt/vyn/tmp"))).entryList({"*.log"}, QDir::Files).isEmpty());
}

TEST(EntryRefusals, WithoutLibcryptoTheRunEnds)
{
    CAgentHost host;
    host.removeLibcrypto();
    const CRun run = host.run({QStringLiteral("-version")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains(QStringLiteral("Error While loading OpenSSL library\n"))) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(kBanner));
}

TEST(EntryRefusals, WaitForUpgradeEndsAtOnceWithoutRecordsOrDatabase)
{
    CAgentHost host;
    const CRun run = host.run({QStringLiteral("/waitforupgrade")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(QDir(host.hostPath(QStringLiteral("/opt/vyn/vital"))).isEmpty());
    EXPECT_FALSE(QFile::exists(host.hostPath(QStringLiteral("/opt/vyn/vital/vyn.pdb"))));
}

TEST(EntryRefusals, MigrateDbAlwaysEndsWithOne)
{
    CAgentHost host;
    EXPECT_EQ(host.run({QStringLiteral("-migratedb")}).status, 1);
}

TEST_F(Entry, VersionAndHelpAnswerWithTheirTexts)
{
    CRun run = host.run({QStringLiteral("-version")});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.startsWith(kBanner)) << run.out.toStdString();
    EXPECT_TRUE(run.out.endsWith(QStringLiteral("\nIntegrated Klar Update Tools version 4.7.0.\n"))) << run.out.toStdString();

    // The second word drops both the banner and the sentence around the number, hence equality
    // here where the long form is only checked at its two ends.
    run = host.run({QStringLiteral("-version"), QStringLiteral("short")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, QStringLiteral("4.7.0.\n"));

    QFile help(host.hostPath(QStringLiteral("/opt/vyn/data/OnDemandHelp.txt")));
    // This must stop the test on failure: an unread file would give an empty helpText, and every
    // string contains the empty string.
    ASSERT_TRUE(help.open(QIODevice::ReadOnly));
    const QString helpText = QString::fromUtf8(help.readAll()).trimmed();
    for (const QString &word : {QStringLiteral("-help"), QStringLiteral("/?")}) {
        run = host.run({word});
        EXPECT_EQ(run.status, 0) << word.toStdString();
        EXPECT_TRUE(run.out.startsWith(kBanner)) << word.toStdString();
        // The expected text comes from the host's own help file, so rewording that file does not
        // break the test. Its first 200 characters, after trimming, stand for the whole.
        EXPECT_TRUE(run.out.contains(helpText.left(200))) << run.out.toStdString();
    }
}

TEST_F(Entry, AnUnknownWordOrAServiceWordAfterACommandIsInvalid)
{
    // An unknown word is refused before anything reaches the controller: the message alone. A
    // "/svc" among the arguments reads the operation mode from the controller first, so the
    // adapter's diagnosis of the unregistered agent may come before the message.
    const struct
    {
        QStringList arguments;
        bool messageAlone;
    } cases[] = {{{QStringLiteral("-bogus")}, true}, {{QStringLiteral("-version"), QStringLiteral("/svc")}, false}};
    for (const auto &c : cases) {
        const CRun run = host.run(c.arguments);
        EXPECT_EQ(run.status, 1) << c.arguments.join(' ').toStdString();
        if (c.messageAlone)
            EXPECT_EQ(run.out, kInvalid + QLatin1Char('\n'));
        else
            EXPECT_TRUE(run.out.endsWith(kInvalid + QLatin1Char('\n'))) << run.out.toStdString();
    }
}

TEST_F(Entry, TheInstallerLockRefusesCommandsUnlessTheFirstArgumentSaysInstaller)
{
    const QString lock = host.hostPath(QStringLiteral("/tmp/installer.lock"));
    const QString elsewhere = host.hostPath(QStringLiteral("/opt/vyn/tmp/elsewhere"));
    // The temporary QFile creates an empty file and closes it at the end of the statement. The
    // link therefore has a real target, and a check that followed links would wrongly find a lock.
    QFile(elsewhere).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(elsewhere, lock));
    EXPECT_EQ(host.run({QStringLiteral("-version")}).status, 0) << "a link is no lock";
    // This deletes the link and not its target. It has to happen before the real lock is made,
    // because opening the path through the link would only write to the other file.
    QFile::remove(lock);

    QFile(lock).open(QIODevice::WriteOnly);
    // The lock file has to belong to root. A test run as root has already created it that way; for
    // another user chown must succeed, otherwise the test ends here.
    ASSERT_EQ(::geteuid() == 0 || ::chown(lock.toLocal8Bit().constData(), 0, 0) == 0, true);
    const QString refused = QStringLiteral("VYN installation is in progress, please retry the command later.\n");
    CRun run = host.run({QStringLiteral("-version")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, refused);
    run = host.run({QStringLiteral("-version"), QStringLiteral("-installer")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, refused) << "only the first argument counts";
    // The whole command line as one argument passes the lock and reaches the dispatcher.
    run = host.run({QStringLiteral("-status -installer")});
    EXPECT_NE(run.out, refused);
    // The refusal being absent would not prove much alone; the logged arguments line shows that
    // the run got past the lock. A negative index would mean no such line.
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("Arguments=-status -installer")), 0);
}

TEST_F(Entry, AFirstStartCreatesTheDatabaseAndTheVersionRecord)
{
    EXPECT_EQ(host.run({QStringLiteral("-version")}).status, 0);
    EXPECT_TRUE(QFile::exists(host.hostPath(QStringLiteral("/opt/vyn/vital/vyn.pdb"))));
    // A missing record member also converts to an empty string, so this one check covers both an
    // absent and a blank version.
    EXPECT_FALSE(host.record(QStringLiteral("CVYNTeskDetails")).value(QStringLiteral("vynversionDB")).toString().isEmpty());
}

TEST_F(Entry, TheArgumentsLineMasksPasswordsAndAddressUsers)
{
    // The exit status is ignored on purpose, since only the logged line matters. Both values sit
    // in one argument, so masking has to work inside a string and not per argument.
    host.run({QStringLiteral("-stage TESKPASSWORD=s3cret! BASELINEURI=https://bob:pw@repo/b.iso")});
    const QStringList messages = host.logMessages(QStringLiteral("vyn"));
    const int index = host.logIndex(QStringLiteral("vyn"), QStringLiteral("Arguments="));
    // The index is used as a subscript below, so a missing line must end the test here.
    ASSERT_GE(index, 0);
    EXPECT_FALSE(messages[index].contains(QStringLiteral("s3cret!"))) << messages[index].toStdString();
    EXPECT_FALSE(messages[index].contains(QStringLiteral("bob:pw"))) << messages[index].toStdString();
    EXPECT_TRUE(messages[index].contains(QStringLiteral("TESKPASSWORD=*"))) << messages[index].toStdString();
    // Searches the whole log, because the password could also leak through a line other than the
    // arguments line.
    EXPECT_FALSE(host.log(QStringLiteral("vyn")).contains(QStringLiteral("s3cret!")));
}

TEST(EntryEsxi700, StartAndStopAreNotAllowed)
{
    CHostOptions options;
    options.osVersion = QStringLiteral("7.0.0");
    CAgentHost host(options);
    // This test has no fixture, so it starts the simulator itself, after the version was fixed
    // through the options.
    host.startSimulator();
    const CRun run = host.run({QStringLiteral("-stop")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains(QStringLiteral("Command not allowed."))) << run.out.toStdString();
}

} // namespace
