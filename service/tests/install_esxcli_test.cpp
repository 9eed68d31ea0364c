// esxcli installs, removals and the installed-version query against the host fake.
#include "install_support.h"

#include "global/clock.h"

#include <QFileInfo>
#include <QElapsedTimer>

#include <functional>

#include <unistd.h>

namespace {

// The fake prints this as esxcli's output. The tests that use it expect code 0 and "Success", even
// where the fake also exits with 1.
const QByteArray kFinished = "Installation Result\n   Message: Operation finished successfully.\n"
                             "   Reboot Required: false\n   Components Installed: Tesk-abc_1.0-1OEM\n";
// Differs from the text above only in "Reboot Required: true", which is enough to turn the
// expected code from 0 into 1 and the message into "SystemResetRequired".
const QByteArray kNeedsReboot = "Installation Result\n   Message: Operation finished successfully.\n"
                                "   Reboot Required: true\n   Components Installed: Tesk-abc_1.0-1OEM\n";
// The phrase about the trusted signer leads to its own result, 96 with "UpdateInvalidFile", unlike
// other failing output, which gives 0 with its own code.
const QByteArray kNoSigner = "[InstallationError]\n ('Tesk-abc_1.0-1OEM', 'Could not find a trusted signer: self signed')\n";

class EsxcliInstall : public CInstallTest
{
protected:
    // Installs abc.zip (or another bundle) of the staging directory.
    int install(const QStringList &parameters = {}, const QString &fileName = "abc.zip", int timeoutMs = 3600000)
    {
        // The call hands its outcome back in four ways: the return value, m_code, m_message and
        // m_console. The tests check them apart because they can disagree, for example a return of
        // 0 with code 7.
        return m_install.installVmwareComponent(m_stage, fileName, parameters, m_code, m_message, m_console, timeoutMs);
    }

    // Code and message start at values a successful install does not leave behind, so 0 and
    // "Success" afterwards prove that the call wrote them.
    int m_code = 100;
    QString m_message = "UpdateFailed";
    QString m_console;
};

struct VectorCase
{
    const char *label;
    const char *host;
    QStringList parameters;
    // The arguments before "-d" and the bundle path.
    QStringList words;
};

// GoogleTest prints a parameter through this operator. Without it a failing case would show up as
// raw bytes instead of its label.
std::ostream &operator<<(std::ostream &out, const VectorCase &c)
{
    return out << c.label;
}

class InstallVector : public EsxcliInstall, public ::testing::WithParamInterface<VectorCase>
{
};

TEST_P(InstallVector, ReachesEsxcliAsArguments)
{
    const VectorCase &c = GetParam();
    // The host version has to be in place before the install, because it decides between the "vib
    // install" and "component apply" commands.
    hostVersion(c.host);
    // The "*" stands for all remaining arguments, so the fake answers whichever command is chosen
    // and the check of the recorded call decides whether it was the right one.
    m_fakes.answer("esxcli", {"software", "*"}, kFinished);
    EXPECT_EQ(install(c.parameters), 0);
    // Has to be a fatal assertion: the next line takes first(), which is not allowed on an empty
    // list.
    ASSERT_EQ(esxcliCalls().size(), 1);
    EXPECT_EQ(esxcliCalls().first(), QStringList(c.words) << "-d" << m_stage + "/abc.zip");
    const QString command = "esxcli " + QStringList(c.words).join(' ') + " -d " + m_stage + "/abc.zip";
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Deploying software component (" + m_stage + "/abc.zip) using command ("
                                                  + command + ")"))
        << logText();
    // Both base commands have three words, so a fourth can only be a passed parameter. With {"",
    // "--dry-run", ""} the empty ones drop out, four words remain and the parameter line must be
    // logged.
    const bool withParameters = c.words.size() > 3;
    // Compares both ways: the line must be logged when parameters were passed and must be absent
    // when there were none.
    EXPECT_EQ(m_log.contains(CLogger::Info, "Setting the passed parameters " + QStringList(c.words).join(' ')),
              withParameters)
        << logText();
    EXPECT_EQ(m_code, 0);
    EXPECT_EQ(m_message, "Success");
    EXPECT_EQ(m_console.toUtf8(), kFinished);
}

// This and kComponent must stay three words long, as the test above tells passed parameters by a
// word count over 3.
const QStringList kVib{"software", "vib", "install"};
const QStringList kComponent{"software", "component", "apply"};

// Versions 7.0 and 8.0 take the component command. 6.7 takes the vib command, and so does a host
// whose version text holds no number, which makes vib the fallback.
INSTANTIATE_TEST_SUITE_P(
    Hosts, InstallVector,
    ::testing::Values(
        VectorCase{"6.7 host", "VMware ESXi 6.7.0 build-1\n", {}, kVib},
        VectorCase{"7.0 host", "VMware ESXi 7.0.3 build-2\n", {}, kComponent},
        VectorCase{"8.0 host", "VMware ESXi 8.0.2 build-3\n", {}, kComponent},
        VectorCase{"no version", "VMware ESXi\n", {}, kVib},
        VectorCase{"two parameters in order", "VMware ESXi 7.0.3 build-2\n", {"--no-sig-check", "--dry-run"},
                   kComponent + QStringList{"--no-sig-check", "--dry-run"}},
        VectorCase{"empty parameters left out", "VMware ESXi 6.7.0 build-1\n", {"", "--dry-run", ""},
                   kVib + QStringList{"--dry-run"}}));

TEST_F(EsxcliInstall, ShellCharactersStayInOneArgumentAndRunNothing)
{
    hostVersion("VMware ESXi 8.0.2 build-3\n");
    m_fakes.answer("esxcli", {"software", "*"}, kFinished);
    // Each of the three parameters would create this file if a shell ever interpreted it, by a
    // semicolon, a pipe or a command substitution.
    const QString marker = m_root.path() + "/pwned";
    const QStringList parameters{"a;touch " + marker, "b | touch " + marker, "$(touch " + marker + ")"};
    EXPECT_EQ(install(parameters), 0);
    EXPECT_FALSE(QFileInfo::exists(marker));
    // The absent marker alone would also fit parameters that were dropped, so the recorded call
    // must show each one whole and in order. The extra parentheses keep the commas inside the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(esxcliCalls(), (QList<QStringList>{kComponent + parameters + QStringList{"-d", m_stage + "/abc.zip"}}));
}

// The field result is what the install call returns, while code is what it writes to m_code. They
// are separate because several outputs are handed on with a return of 0 and a code that is not 0.
struct OutcomeCase
{
    const char *label;
    QByteArray output;
    int exitStatus;
    int result;
    int code;
    const char *message;
};

std::ostream &operator<<(std::ostream &out, const OutcomeCase &c)
{
    return out << c.label;
}

class InstallOutcome : public EsxcliInstall, public ::testing::WithParamInterface<OutcomeCase>
{
};

TEST_P(InstallOutcome, FollowsTheOutputNotTheExitStatus)
{
    const OutcomeCase &c = GetParam();
    hostVersion("VMware ESXi 7.0.3 build-2\n");
    // The exit status is set against the output on purpose in some cases, such as finished output
    // with status 1.
    m_fakes.answer("esxcli", {"software", "*"}, c.output, c.exitStatus);
    EXPECT_EQ(install(), c.result);
    EXPECT_EQ(m_code, c.code);
    EXPECT_EQ(m_message, c.message);
    // The caller gets the full console text for failed installs too, not just for successful ones.
    EXPECT_EQ(m_console.toUtf8(), c.output);
    // The exit status does not decide the result, but it still has to be in the log.
    EXPECT_TRUE(m_log.contains(CLogger::Info, QString("The operation return code is : (%1)").arg(c.exitStatus)));
}

// Of these outputs only the missing signer makes the call itself fail: it returns 96 and leaves
// code at its start value of 100. A dependency error returns 0 with code 6, and text that is not
// esxcli's returns 0 with code 7.
INSTANTIATE_TEST_SUITE_P(
    Outputs, InstallOutcome,
    ::testing::Values(OutcomeCase{"success despite the exit status", kFinished, 1, 0, 0, "Success"},
                      OutcomeCase{"no trusted signer", kNoSigner, 1, 96, 100, "UpdateInvalidFile"},
                      OutcomeCase{"dependency error handed on", "[DependencyError]\n Change the host acceptance level.\n",
                                  0, 0, 6, "UpdateDependencyFailure"},
                      OutcomeCase{"foreign output handed on", "sh: esxcli: not found\n", 127, 0, 7, "UpdateFailed"}));

TEST_F(EsxcliInstall, UnreadableConsoleLogFails)
{
    hostVersion("VMware ESXi 7.0.3 build-2\n");
    m_fakes.answer("esxcli", {"software", "*"}, kFinished);
    // A directory in the console log's place: neither esxcli nor the reader can use it.
    QDir().mkpath(logFile("abc.log"));
    // A marker that shows whether the console text is touched. When the log cannot be read, the
    // caller's string must stay as it was.
    m_console = "kept";
    // The fake would report success here, so the failure can come only from the console log.
    EXPECT_EQ(install(), 96);
    EXPECT_EQ(m_code, 100);
    EXPECT_EQ(m_message, "UpdateFailed");
    EXPECT_EQ(m_console, "kept");
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Unable to read from console log file : [" + logFile("abc.log") + "]"))
        << logText();
}

TEST_F(EsxcliInstall, RebootClearsTheBundleFlagForGood)
{
    hostVersion("VMware ESXi 7.0.3 build-2\n");
    // This answer and the wildcard below both fit the abc.zip call. The test needs abc.zip to get
    // the reboot output and def.zip to fall through to the wildcard.
    m_fakes.answer("esxcli", {"software", "component", "apply", "-d", m_stage + "/abc.zip"}, kNeedsReboot);
    m_fakes.answer("esxcli", {"software", "*"}, kFinished);
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(m_code, 1);
    EXPECT_EQ(m_message, "SystemResetRequired");
    // The flag is a global, so it outlasts the single install call and is still cleared when the
    // second bundle is installed.
    EXPECT_FALSE(g_componentBundleAllowed);
    EXPECT_EQ(install({}, "def.zip"), 0);
    EXPECT_EQ(m_code, 0);
    // The second install ends with code 0 and needs no reboot, yet it must not set the flag again.
    EXPECT_FALSE(g_componentBundleAllowed);
}

TEST_F(EsxcliInstall, SuccessLeavesTheBundleFlag)
{
    hostVersion("VMware ESXi 7.0.3 build-2\n");
    m_fakes.answer("esxcli", {"software", "*"}, kFinished);
    EXPECT_EQ(install(), 0);
    // The test does not set the flag itself, so it depends on the flag being true when the test
    // starts.
    EXPECT_TRUE(g_componentBundleAllowed);
}

TEST_F(EsxcliInstall, ConsoleLogIsNamedAfterTheBundle)
{
    hostVersion("VMware ESXi 7.0.3 build-2\n");
    m_fakes.answer("esxcli", {"software", "*"}, kFinished, 0, "a warning\n");
    // The old content is longer than the new output. If the log were overwritten without being
    // truncated first, a tail of "x" would remain and the end and size checks below would fail.
    writeFile(logFile("kit.log"), "an older run's output, longer than this one's " + QByteArray(200, 'x'));
    EXPECT_EQ(install({}, "abc.zip"), 0);
    // The expected log is kit.log, not zipkit.log: the "zip" at the front of the name goes as well
    // as the extension.
    EXPECT_EQ(install({}, "zipkit.zip"), 0);
    for (const char *name : {"abc.log", "kit.log"}) {
        QFile file(logFile(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        const QByteArray text = file.readAll();
        // Together with the next check this fixes the order in the log: standard output first,
        // then the error output.
        EXPECT_TRUE(text.startsWith(kFinished)) << text.toStdString();
        EXPECT_TRUE(text.endsWith("a warning\n")) << text.toStdString();
        // The 10 is the length of "a warning" with its newline. The exact size rules out leftovers
        // of the older run and anything added between the two parts.
        EXPECT_EQ(text.size(), kFinished.size() + 10);
    }
}

// Whether the process is gone, or ended and waiting for its parent.
bool hasEnded(pid_t pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    // A process that has been reaped has no /proc entry, so a file that cannot be opened counts as
    // ended. That holds for pid 0 too, which is why callers check for a positive pid themselves.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // last one is searched for instead of splitting at blanks.
    const int close = text.lastIndexOf(')');
    // The state letter comes two places after the parenthesis: in "123 (sleep) Z 1" that is index
    // 10 and the letter is at 12. Z is a zombie, which has ended but has not been reaped. Empty
    // text gives -1 and so false.
    return close > 0 && text.mid(close + 2, 1) == "Z";
}

TEST_F(EsxcliInstall, InstallOutlivingItsTimeOutIsKilledWithItsChildren)
{
    hostVersion("VMware ESXi 7.0.3 build-2\n");
    const QString pidFile = m_root.path() + "/sleeper.pid";
    const QString script = m_fakes.binDir() + "/esxcli";
    // The fake's esxcli answers at once, so it makes way for a script that hangs.
    QFile::remove(script);
    // The script starts a child and waits for it, so both are alive at the time-out. The pid goes
    // to a ".new" file that is then renamed, so the test cannot see the pid file before the number
    // is in it.
    writeFile(script, "#!/bin/sh\necho started\nsleep 30 &\necho $! > '" + pidFile.toUtf8() + ".new' && mv '"
                          + pidFile.toUtf8() + ".new' '" + pidFile.toUtf8() + "'\nwait\n");
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The time stands until the script's child runs.
    CSteppingClock clock(30000, [&] { return QFile::exists(pidFile); });
    // Measures real time, which the stepping clock does not change. An install that waited for the
    // child would take 30 seconds and miss the limit of 10.
    QElapsedTimer elapsed;
    elapsed.start();
    // The limit of 60000 ms is what the log line below must give as 60 seconds.
    EXPECT_EQ(install({}, "abc.zip", 60000), 96);
    EXPECT_LT(elapsed.elapsed(), 10000);
    EXPECT_EQ(m_code, 100);
    EXPECT_EQ(m_message, "UpdateFailed");
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Component abc.zip did not finish within 60 seconds")) << logText();

    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t sleeper = file.readAll().trimmed().toInt();
    // Text that is not a number turns into 0, and hasEnded(0) would be true, so the check below
    // would pass without a process.
    ASSERT_GT(sleeper, 0);
    QElapsedTimer reaped;
    reaped.start();
    // A killed process takes a moment to disappear, so its end is polled every 10 ms for up to 5
    // seconds instead of being checked once.
    while (!hasEnded(sleeper) && reaped.elapsed() < 5000)
        ::usleep(10000);
    EXPECT_TRUE(hasEnded(sleeper));
}

// The bundle check, the version query and the removal have the fixed bound of the tools' time-outs:
// a hung esxcli is killed with its children when it passes.
TEST_F(EsxcliInstall, ChecksQueriesAndRemovalsOutlivingTheirBoundAreKilled)
{
    hostVersion("VMware ESXi 7.0.3 build-2\n");
    const QString pidFile = m_root.path() + "/sleeper.pid";
    const QString script = m_fakes.binDir() + "/esxcli";
    QFile::remove(script);
    writeFile(script, "#!/bin/sh\nsleep 30 &\necho $! > '" + pidFile.toUtf8() + ".new' && mv '" + pidFile.toUtf8()
                          + ".new' '" + pidFile.toUtf8() + "'\nwait\n");
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const int bound = CToolTimeouts::esxcliCheckMs;
    // Reads the pid file anew on each call, because every hanging run of the script replaces it.
    // Without a file the result is 0.
    const auto sleeper = [&] {
        QFile file(pidFile);
        return file.open(QIODevice::ReadOnly) ? pid_t(file.readAll().trimmed().toInt()) : pid_t(0);
    };
    const auto endedInTime = [&] {
        QElapsedTimer reaped;
        reaped.start();
        while (!hasEnded(sleeper()) && reaped.elapsed() < 5000)
            ::usleep(10000);
        // The pid must be positive as well: with pid 0 the loop ends at once and hasEnded alone
        // would report success.
        return sleeper() > 0 && hasEnded(sleeper());
    };

    CSteppingClock clock(bound / 2, [&] { return QFile::exists(pidFile); });
    QString installed;
    // A query that is killed gives an empty version, the same as one that finds no component.
    EXPECT_TRUE(m_install.getBundleVersion("abc_1.0.zip", installed).isEmpty());
    EXPECT_TRUE(endedInTime());
    m_install.uninstallComponent("abc", logFile("abc_uninstallOutput.log"), 7);
    // The killed script has no exit status of its own to report, and the removal logs 9. An
    // ordinary failure logs the script's status, as in FailedRemovalIsLogged.
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Uninstalling component (abc) failed with return code 9 ")) << logText();
    EXPECT_TRUE(endedInTime());

    // The outer zip wraps an inner abc.zip, and the log line expected below names that inner file
    // under comp/ in the staging directory.
    writeFile(m_stage + "/comp.zip", zipOf({{"abc.zip", "bundle"}}));
    QString name = "comp.zip";
    QString location = m_stage;
    EXPECT_FALSE(m_install.validateBundleZip(name, location));
    EXPECT_TRUE(m_log.contains(CLogger::Error, QString("Checking the bundle file %1/comp/abc.zip did not finish within "
                                                       "%2 seconds")
                                                   .arg(m_stage)
                                                   .arg(bound / 1000)))
        << logText();
    EXPECT_TRUE(endedInTime());
    // The query, the removal and the bundle check each log the time-out once with the same bound,
    // which makes three entries.
    EXPECT_EQ(m_log.entries().filter(QString("Timeout occurred = %1").arg(bound)).size(), 3) << logText();
}

struct RemovalCase
{
    const char *label;
    const char *name;
    int hostMajorVersion;
    QStringList arguments;
    const char *shownName;
};

std::ostream &operator<<(std::ostream &out, const RemovalCase &c)
{
    return out << c.label;
}

class Removal : public CInstallTest, public ::testing::WithParamInterface<RemovalCase>
{
};

TEST_P(Removal, RemovesTheComponentOrVib)
{
    const RemovalCase &c = GetParam();
    m_fakes.answer("esxcli", {"software", "*"}, "Removal Result\n   Message: Operation finished successfully.\n");
    const QString log = logFile("abc_uninstallOutput.log");
    // Earlier text in the log must survive: a removal appends to the file it is given, while an
    // install starts its console log afresh.
    writeFile(log, "earlier\n");
    m_install.uninstallComponent(c.name, log, c.hostMajorVersion);
    // Compares the whole list of calls, so an additional esxcli run would fail the test as well.
    EXPECT_EQ(esxcliCalls(), QList<QStringList>{c.arguments});
    EXPECT_TRUE(m_log.contains(CLogger::Info, QString("Uninstalling component (%1) using command (esxcli %2)")
                                                  .arg(c.shownName, c.arguments.join(' '))))
        << logText();
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "earlier\nRemoval Result\n   Message: Operation finished successfully.\n");
    EXPECT_TRUE(m_log.messagesOf(CLogger::Error).isEmpty());
}

// A name ending in "_VMw.zip" loses that suffix, and on 7.0 it gets "Klar-Component-" in front, so
// "abc_VMw.zip" is removed as "Klar-Component-abc". A plain "abc" gets no prefix. "abc_VMW.ZIP"
// gets the prefix but keeps its suffix, since the cut respects case.
INSTANTIATE_TEST_SUITE_P(
    Names, Removal,
    ::testing::Values(
        RemovalCase{"firmware bundle on 7.0", "abc_VMw.zip", 7,
                    {"software", "component", "remove", "-n", "Klar-Component-abc"}, "abc"},
        RemovalCase{"firmware bundle on 6.7", "abc_VMw.zip", 6, {"software", "vib", "remove", "-n", "abc"}, "abc"},
        RemovalCase{"component on 7.0", "abc", 7, {"software", "component", "remove", "-n", "abc"}, "abc"},
        RemovalCase{"vib on 6.7", "abc", 6, {"software", "vib", "remove", "-n", "abc"}, "abc"},
        RemovalCase{"suffix in another case is cut in its case only", "abc_VMW.ZIP", 7,
                    {"software", "component", "remove", "-n", "Klar-Component-abc_VMW.ZIP"}, "abc_VMW.ZIP"}));

TEST_F(CInstallTest, FailedRemovalIsLogged)
{
    // Here the exit status of 1 goes with output that reports an error, and the expected log line
    // repeats that status.
    m_fakes.answer("esxcli", {"software", "*"}, "[NoMatchError]\n Nothing named abc.\n", 1);
    m_install.uninstallComponent("abc", logFile("abc_uninstallOutput.log"), 7);
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Uninstalling component (abc) failed with return code 1 ")) << logText();
}

const QStringList kQuery{"--formatter=keyvalue", "software", "component", "get", "-n"};

TEST_F(CInstallTest, VersionQueryAsksForTheComponentAndRemovesItsFile)
{
    // The query takes the part of the file name before the underscore, so "abc_1.2.3-4.zip" asks
    // for "abc". The version returned comes from the DisplayVersion line of the answer, not from
    // the file name.
    m_fakes.answer("esxcli", kQuery + QStringList{"abc"},
                   "Component.Info.Name.string=abc\nComponent.Info.DisplayVersion.string=1.2.3-4\n");
    QString name = "kept";
    EXPECT_EQ(m_install.getBundleVersion("abc_1.2.3-4.zip", name), "1.2.3-4");
    EXPECT_EQ(name, "abc");
    EXPECT_EQ(esxcliCalls(), (QList<QStringList>{kQuery + QStringList{"abc"}}));
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Running command [esxcli --formatter=keyvalue software component get -n "
                                              "abc] to validate version of the bundle file"))
        << logText();
    // The query writes its answer to a details file in the log directory and must delete it once
    // it has been read.
    EXPECT_TRUE(logDirectoryEntries().isEmpty()) << logDirectoryEntries().join(' ').toStdString();
}

TEST_F(CInstallTest, VersionQueryOfANameWithoutUnderscoreAsksForTheWholeName)
{
    m_fakes.answer("esxcli", {"*"}, "");
    QString name;
    // The return value is ignored because the answer is empty. Only the name sent to esxcli
    // matters, and without an underscore it keeps its ".zip".
    m_install.getBundleVersion("abc.zip", name);
    EXPECT_EQ(esxcliCalls(), (QList<QStringList>{kQuery + QStringList{"abc.zip"}}));
}

TEST_F(CInstallTest, VersionQueryOfAMissingComponent)
{
    m_fakes.answer("esxcli", {"*"}, "", 1);
    QString name = "kept";
    EXPECT_EQ(m_install.getBundleVersion("abc_1.2.3-4.zip", name), "");
    // The name is written only when the query succeeds, so a caller's earlier value stays.
    EXPECT_EQ(name, "kept");
    EXPECT_TRUE(m_log.contains(CLogger::Error, "Component name or version could not be parsed"));
    EXPECT_TRUE(logDirectoryEntries().isEmpty());
}

TEST_F(CInstallTest, VersionQueryWithAnUnreadableFile)
{
    // The answer is a good one, so the empty result below can come only from the file that cannot
    // be read.
    m_fakes.answer("esxcli", {"*"}, "Component.Info.Name.string=abc\nComponent.Info.DisplayVersion.string=1.2\n");
    // A directory in the details file's place.
    QDir().mkpath(logFile("abc_1.2.3-4_componentDetails.log"));
    QString name = "kept";
    EXPECT_EQ(m_install.getBundleVersion("abc_1.2.3-4.zip", name), "");
    EXPECT_EQ(name, "kept");
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Read from file [abc_1.2.3-4_componentDetails.log] failed")) << logText();
    // Removing a file does not work on a directory, so the clean-up fails too, and that is logged
    // without changing the result.
    EXPECT_TRUE(m_log.contains(CLogger::Info, "Failed to remove  abc_1.2.3-4_componentDetails.log file")) << logText();
}

} // namespace
