// Processes and shell commands: runners with time-outs, shell lines, exit codes, process probes.
#include "globaltest_support.h"

#include "fakes.h"
#include "wallclockstep.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QSet>
#include <QThread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Must name a program found nowhere in the PATH, since the start-failure cases depend on the start
// itself failing.
const QString kMissing = QStringLiteral("vyn-no-such-program");

// Builds the arguments for sh. The script travels as one argument, so only sh itself interprets
// it, and $$ inside it is the pid of that shell.
QStringList shell(const QString &script)
{
    return {QStringLiteral("-c"), script};
}

// The processes whose parent is this one, ended ones not yet reaped included.
QSet<pid_t> childrenOfThisProcess()
{
    QSet<pid_t> children;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        // Entries such as "self" or "sys" do not convert to a number and are skipped below; a
        // process that ended after the listing fails to open and is skipped as well.
        bool numeric = false;
        const pid_t pid = pid_t(entry.toInt(&numeric));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!numeric || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The command name stands in parentheses and may itself hold spaces or a ')', so the split
        // starts behind the last one. From "12 (a b) S 7 ..." it leaves "S 7 ...", where field 0
        // is the state and field 1 the parent's pid.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == ::getpid())
            children.insert(pid);
    }
    return children;
}

// Every output starts with a value that no failed start would produce, so a runner that writes to
// its outputs before it knows the program started is caught.
TEST(ProcessRunners, MissingProgramFailsQuietlyAndLeavesOutputs)
{
    CLoggedRoot root;
    QByteArray out = "old out";
    QByteArray err = "old err";
    int code = 42;
    qint64 pid = 7;
    EXPECT_FALSE(CGlobal::runProcess(root.path(), kMissing, {}, out, err, code, 1000));
    EXPECT_FALSE(CGlobal::runProcessOutput(root.path(), kMissing, {}, out, 1000));
    EXPECT_FALSE(CGlobal::runProcessMerged(root.path(), kMissing, {}, out, err, 1000));
    EXPECT_FALSE(CGlobal::runUpdateManagerProcess(root.path(), kMissing, {}, "in", out, err, code, 1000, "", false));
    EXPECT_FALSE(CGlobal::runTerminalProcess(root.path(), kMissing, {}, 1000));
    EXPECT_FALSE(CGlobal::startDetachedProcess(root.path(), kMissing, {}, pid));
    EXPECT_EQ(out, "old out");
    EXPECT_EQ(err, "old err");
    EXPECT_EQ(code, 42);
    EXPECT_EQ(pid, 7);
    // A program that never started must not appear in the log as one that ran too long.
    EXPECT_FALSE(root.logged("Timeout occurred"));
}

TEST(ProcessRunners, OutputsAreTrimmedAndExitCodeReturned)
{
    CTestRoot root;
    QByteArray out;
    QByteArray err;
    int code = 0;
    // White space goes from both ends of both streams, while the exit status passes through as it
    // is: " oops \n" becomes "oops" and exit 3 stays 3.
    ASSERT_TRUE(CGlobal::runProcess(root.path(), "sh", shell("printf '  word\\n\\n'; printf ' oops \\n' >&2; exit 3"),
                                    out, err, code, 10000));
    EXPECT_EQ(out, "word");
    EXPECT_EQ(err, "oops");
    EXPECT_EQ(code, 3);
}

TEST(ProcessRunners, ChildEndedBySignalReportsTheSignal)
{
    CTestRoot root;
    QByteArray out;
    QByteArray err;
    int code = 0;
    // The shell kills itself. The code is the bare signal number 9, not the 137 (128 + 9) that a
    // shell would report for such a child.
    ASSERT_TRUE(CGlobal::runProcess(root.path(), "sh", shell("kill -9 $$"), out, err, code, 10000));
    EXPECT_EQ(code, SIGKILL);
}

TEST(ProcessRunners, WorkingDirectoryIsTheChildsOnly)
{
    CTestRoot root;
    QString before = QDir::currentPath();
    QByteArray out;
    ASSERT_TRUE(CGlobal::runProcessOutput(root.path(), "pwd", {}, out, 10000));
    // Both sides are made canonical because the test directory may be reached through a symbolic
    // link, which pwd can print resolved.
    EXPECT_EQ(QFileInfo(QString::fromLocal8Bit(out)).canonicalFilePath(), QFileInfo(root.path()).canonicalFilePath());
    EXPECT_EQ(QDir::currentPath(), before);
}

TEST(ProcessRunners, TimeOutKillsTheChildAndReturnsOnTime)
{
    CLoggedRoot root;
    QByteArray out = "untouched";
    QByteArray err;
    int code = 42;
    // Taken before the run, so children that already existed for other reasons do not fail the
    // comparison at the end.
    const QSet<pid_t> before = childrenOfThisProcess();
    QElapsedTimer clock;
    clock.start();
    // With exec the shell becomes the sleep, so the killed process is the sleeper itself and no
    // grandchild is left behind.
    EXPECT_FALSE(CGlobal::runProcess(root.path(), "sh", shell("exec sleep 30"), out, err, code, 300));
    // The bound is far above the 300 ms limit, to allow for a loaded machine, yet far below the 30
    // s that the child would take.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(code, 42);
    EXPECT_TRUE(root.logged("Timeout occurred = 300"));
    // This is a subset check: with {5} before, {5} or {} afterwards passes, but {5, 9} fails. An
    // unreaped zombie would still be listed under its parent and fail it too.
    EXPECT_TRUE(before.contains(childrenOfThisProcess())) << "the child was killed and reaped";
}

// The time stands still but for the waits: a wait for the outside world waits at most 1 s for
// real and, when nothing came, moves the time by the rest.
class CWaitMovedClock : public CInstalledFakeClock
{
public:
    CWaitMovedClock() : CInstalledFakeClock(QDateTime(QDate(2026, 6, 1), QTime(10, 0))) {}
    bool waitForOutside(const std::function<bool(int)> &outside, int milliseconds) override
    {
        // The real wait is capped. A child that ends within this second is noticed at once and the
        // time does not move.
        if (outside(qMin(milliseconds, 1000)))
            return true;
        // For a wait of 600000 ms, 1000 pass for real and 599000 are added to the fake time, so a
        // ten-minute limit runs out in about a second. A wait of 1000 ms or less has no rest and
        // adds nothing.
        const int rest = qMax(0, milliseconds - 1000);
        sleepMilliseconds(rest);
        m_moved += rest;
        return false;
    }
    qint64 moved() const { return m_moved; }

private:
    // Sum of the rests added to the fake time. It shows how much of a limit passed without being
    // waited for, and stays unchanged when a child's end finishes the wait.
    qint64 m_moved = 0;
};

TEST(ProgramToFileRuns, TheLimitPassesInTheClocksWaitAndAChildsEndEndsIt)
{
    CLoggedRoot root;
    CWaitMovedClock clock;
    bool timedOut = false;
    EXPECT_EQ(CGlobal::runProgramToFile("sh", shell("exec sleep 30"), root.path() + "/out.log", false, 600000,
                                        &timedOut),
              SIGKILL);
    EXPECT_TRUE(timedOut);
    // One wait for the whole limit would add 599000. The lower bound leaves 10 s for time that was
    // waited for in real seconds.
    EXPECT_GE(clock.moved(), 590000);
    const qint64 moved = clock.moved();
    // The flag is still true from the first run, so the false expected below has to be written by
    // this one. The child exits by itself, hence its status 3 instead of SIGKILL.
    EXPECT_EQ(CGlobal::runProgramToFile("sh", shell("exit 3"), root.path() + "/out.log", false, 600000, &timedOut), 3);
    EXPECT_FALSE(timedOut);
    // No wait ran empty in the second run, so no time was added, although its limit was just as
    // long.
    EXPECT_EQ(clock.moved(), moved);
}

// All four runners return false on a time-out, but the first three do so without a log entry. They
// must run first, because the update manager's entry goes to the same log and would spoil the
// negative check.
TEST(ProcessRunners, OnlyRunProcessAndUpdateManagerLogTimeOuts)
{
    CLoggedRoot root;
    QByteArray out;
    QByteArray err;
    int code = 0;
    EXPECT_FALSE(CGlobal::runProcessOutput(root.path(), "sleep", {"30"}, out, 100));
    EXPECT_FALSE(CGlobal::runProcessMerged(root.path(), "sleep", {"30"}, out, err, 100));
    EXPECT_FALSE(CGlobal::runTerminalProcess(root.path(), "sleep", {"30"}, 100));
    EXPECT_FALSE(root.logged("Timeout occurred"));
    EXPECT_FALSE(CGlobal::runUpdateManagerProcess(root.path(), "sleep", {"30"}, "", out, err, code, 100, "", false));
    EXPECT_TRUE(root.logged("Timeout occurred = 100"));
}

TEST(ProcessRunners, MergedRunnerPutsStandardErrorIntoTheOutput)
{
    CTestRoot root;
    QByteArray out;
    QByteArray err = "old";
    // The script writes to standard error alone, so the text in the output can only come from
    // merging. The separate error buffer is emptied, not left at "old".
    ASSERT_TRUE(CGlobal::runProcessMerged(root.path(), "sh", shell("echo only-error >&2"), out, err, 10000));
    EXPECT_EQ(out, "only-error");
    EXPECT_TRUE(err.isEmpty());
}

TEST(ProcessRunners, ArgumentsReachTheProgramUntouched)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    fakes.answer("esxcli", {"*"}, "ok");
    // Holds a quote of each kind, both forms of command substitution, a separator and a wildcard.
    // If a shell ever read it, the touch commands would create x or y in the working directory,
    // which is checked below.
    const QString odd = QStringLiteral("a b'c\"$(touch x)`touch y`;*");
    QByteArray out;
    QByteArray err;
    int code = -1;
    ASSERT_TRUE(CGlobal::runProcess(root.path(), "esxcli", {odd, ""}, out, err, code, 10000));
    EXPECT_EQ(code, 0);
    // The empty second argument has to arrive too; a runner that joins and splits a command line
    // would lose it.
    ASSERT_EQ(fakes.calls("esxcli"), (QList<QStringList>{{odd, ""}}));
    EXPECT_FALSE(QFile::exists(root.path() + "/x"));
    EXPECT_FALSE(QFile::exists(root.path() + "/y"));
}

// One combination of root and variable choice. A true shortVariable selects KOL_ROOT, a false one
// NVKOL_ROOT; seen is what the child prints for the two, in that order, with a bar between them.
struct EnvironmentCase
{
    const char *root;
    bool shortVariable;
    const char *seen;
};

class UpdateManagerEnvironment : public ::testing::TestWithParam<EnvironmentCase>
{
};

TEST_P(UpdateManagerEnvironment, RootReachesTheChildInItsVariable)
{
    CTestRoot root;
    ::setenv("KOL_ROOT", "inherited", 1);
    ::unsetenv("NVKOL_ROOT");
    QByteArray out;
    QByteArray err;
    int code = -1;
    // ${NAME-unset} prints "unset" only for a variable that does not exist. One set to the empty
    // string would print nothing, so an empty root that was exported by mistake would show up.
    ASSERT_TRUE(CGlobal::runUpdateManagerProcess(root.path(), "sh", shell("echo \"${KOL_ROOT-unset}|${NVKOL_ROOT-unset}\""),
                                                 "", out, err, code, 10000, GetParam().root, GetParam().shortVariable));
    ::unsetenv("KOL_ROOT");
    EXPECT_EQ(out, GetParam().seen);
}

// An empty root leaves both variables as inherited. With "/kol" only the chosen one changes: the
// last case keeps KOL_ROOT at "inherited" and adds NVKOL_ROOT beside it.
INSTANTIATE_TEST_SUITE_P(Roots, UpdateManagerEnvironment,
                         ::testing::Values(EnvironmentCase{"", true, "inherited|unset"},
                                           EnvironmentCase{"", false, "inherited|unset"},
                                           EnvironmentCase{"/kol", true, "/kol|unset"},
                                           EnvironmentCase{"/kol", false, "inherited|/kol"}));

TEST(ProcessRunners, UpdateManagerGetsItsInputAndTheEndOfIt)
{
    CTestRoot root;
    QByteArray out;
    QByteArray err;
    int code = -1;
    // od reads until its input ends, so the call would run into its time-out if the runner left
    // the child's standard input open.
    ASSERT_TRUE(CGlobal::runUpdateManagerProcess(root.path(), "od", {"-An", "-c"}, "pass\nword", out, err, code,
                                                 10000, "", false));
    // simplified() folds the column padding of od into single spaces. The \n at the end is not in
    // the given "pass\nword": the runner adds a line end to the input.
    EXPECT_EQ(QString::fromLatin1(out).simplified(), "p a s s \\n w o r d \\n");
    EXPECT_EQ(code, 0);
}

TEST(ProcessRunners, TerminalProcessRunsUnderVt100)
{
    CTestRoot root;
    ::setenv("TERM", "xterm", 1);
    // This runner hands back no output, so the child leaves its TERM in a file. The parent's TERM
    // was set to xterm just before, so vt100 can only come from the runner, and the relative file
    // name shows the working directory is applied too.
    ASSERT_TRUE(CGlobal::runTerminalProcess(root.path(), "sh", shell("echo \"$TERM\" > term.txt"), 10000));
    QFile file(root.path() + "/term.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().trimmed(), "vt100");
}

TEST(ProcessRunners, DetachedProcessRunsInItsDirectory)
{
    CTestRoot root;
    qint64 pid = 0;
    ASSERT_TRUE(CGlobal::startDetachedProcess(root.path(), "sh", shell("echo started > detached.txt"), pid));
    EXPECT_GT(pid, 0);
    QElapsedTimer clock;
    clock.start();
    // The call returns while the child may still be starting, so the file is polled every 10 ms
    // for up to 20 s. The shell creates the file before echo writes to it, which is why only its
    // existence is checked.
    while (!QFile::exists(root.path() + "/detached.txt") && clock.elapsed() < 20000)
        ::usleep(10000);
    EXPECT_TRUE(QFile::exists(root.path() + "/detached.txt"));
}

// One script run with its output sent to a file that already holds "earlier\n".
struct ToFileCase
{
    const char *label;
    const char *script;
    bool append;
    // The whole content expected afterwards, which tells emptying the file from appending to it.
    QByteArray file;
    int result;
    // The status in the form that waitpid gives: exit 3 is 3 << 8 = 768, while an end by signal 9
    // is plain 9. The result above is 3 and 9 for these, so only the flag below tells a signal
    // from an exit status.
    int rawStatus;
    bool signalled;
};

// gtest prints a failing parameter through this operator; without it the report would show the raw
// bytes of the struct.
std::ostream &operator<<(std::ostream &out, const ToFileCase &c)
{
    return out << c.label;
}

class ProgramToFile : public ::testing::TestWithParam<ToFileCase>
{
};

TEST_P(ProgramToFile, OutputsGoToTheFileAndTheStatusIsLogged)
{
    const ToFileCase &c = GetParam();
    CLoggedRoot root;
    const QString output = root.write("out.log", "earlier\n");
    // Both flags start as the opposite of what is expected, so a run that leaves them unset fails.
    bool timedOut = true;
    bool signalled = !c.signalled;
    EXPECT_EQ(CGlobal::runProgramToFile("sh", shell(c.script), output, c.append, -1, &timedOut, QString(), &signalled),
              c.result);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(signalled, c.signalled);
    // Both streams share the one file, in the order in which the child wrote them.
    EXPECT_EQ(readWholeFile(output), c.file);
    EXPECT_TRUE(root.logged(QString("System command completed with return code (%1)").arg(c.rawStatus)));
    EXPECT_TRUE(root.logged(QString("The operation return code is : (%1)").arg(c.result)));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ProgramToFile,
    ::testing::Values(
        ToFileCase{"emptied first", "echo out; echo err >&2; exit 3", false, "out\nerr\n", 3, 3 << 8, false},
        ToFileCase{"appended to", "echo out", true, "earlier\nout\n", 0, 0, false},
        ToFileCase{"ended by a signal", "echo out; kill -9 $$", false, "out\n", SIGKILL, SIGKILL, true},
        ToFileCase{"ended by a hang-up", "kill -HUP $$", false, "", SIGHUP, SIGHUP, true}));

TEST(ProgramToFileRuns, TheWorkingDirectoryIsTheChildsAlone)
{
    CLoggedRoot root;
    const QString before = QDir::currentPath();
    const QString output = root.path() + "/out.log";
    // Without a flag pointer the run must still work, so nullptr is passed for it here.
    EXPECT_EQ(CGlobal::runProgramToFile("sh", shell("pwd"), output, false, -1, nullptr, root.path()), 0);
    EXPECT_EQ(readWholeFile(output).trimmed(), QDir(root.path()).canonicalPath().toUtf8());
    EXPECT_EQ(QDir::currentPath(), before);
}

// A program that cannot be started yields a result of 1 and the usual log line, not a separate
// kind of error.
TEST(ProgramToFileRuns, MissingProgramGivesOne)
{
    CLoggedRoot root;
    EXPECT_EQ(CGlobal::runProgramToFile(kMissing, {}, root.path() + "/out.log", false), 1);
    EXPECT_TRUE(root.logged("The operation return code is : (1)"));
}

TEST(ProgramToFileRuns, TheLimitIsMeasuredOnTheProcessClock)
{
    CLoggedRoot root;
    // The time stands still: a child that takes longer than the limit in real time still ends.
    CInstalledFakeClock clock(QDateTime(QDate(2024, 5, 1), QTime(12, 0)));
    bool timedOut = true;
    // The limit is 1 ms and the child needs 300 ms of real time. Measured in real time the run
    // would be killed and give 9 with the flag set, not 4.
    EXPECT_EQ(CGlobal::runProgramToFile("sh", shell("sleep 0.3; exit 4"), root.path() + "/out.log", false, 1, &timedOut),
              4);
    EXPECT_FALSE(timedOut);
}

TEST(ProgramToFileRuns, ATimeOfDayRunningAheadDoesNotCutTheLimitShort)
{
    CLoggedRoot root;
    CInstalledFakeClock clock(QDateTime(QDate(2024, 5, 1), QTime(12, 0)));
    CWallClockStep wall;
    // Each read of the time of day puts it an hour further on. A limit of 60000 ms measured that
    // way would be over at the second read, because 3600000 ms seem to have passed.
    wall.stepAfterEveryRead(3600000);
    bool timedOut = true;
    EXPECT_EQ(CGlobal::runProgramToFile("sh", shell("sleep 0.2; exit 4"), root.path() + "/out.log", false, 60000,
                                        &timedOut),
              4);
    EXPECT_FALSE(timedOut);
}

TEST(ProgramToFileRuns, TimeOutEndsTheRun)
{
    CLoggedRoot root;
    QElapsedTimer elapsed;
    elapsed.start();
    bool timedOut = false;
    // The shell stays alive as the parent of a background sleep and waits for it. No fake clock is
    // installed here, so the 300 ms pass for real.
    const int result = CGlobal::runProgramToFile("sh", shell("sleep 30 & wait"),
                                                 root.path() + "/out.log", false, 300, &timedOut);
    EXPECT_TRUE(timedOut);
    // A child killed by someone else gives the same number, as the "ended by a signal" case shows,
    // so callers need the flag to recognise a time-out.
    EXPECT_EQ(result, SIGKILL);
    EXPECT_LT(elapsed.elapsed(), 10000);
    EXPECT_TRUE(root.logged("Timeout occurred = 300"));
}

// One way for a group leader to end. The end has to be read first: exit status 0 and a failed
// start both leave exitCode and signal at 0.
struct GroupRunCase
{
    const char *label;
    QString program;
    QStringList arguments;
    CGroupRunResult::End end;
    int exitCode;
    int signal;
    QByteArray standardOutput;
    QByteArray standardError;
};

std::ostream &operator<<(std::ostream &out, const GroupRunCase &c)
{
    return out << c.label;
}

class GroupLeaderEnds : public ::testing::TestWithParam<GroupRunCase>
{
};

TEST_P(GroupLeaderEnds, TheOutcomeTellsHowTheChildEnded)
{
    const GroupRunCase &c = GetParam();
    CLoggedRoot root;
    CGroupRun run;
    run.program = c.program;
    run.arguments = c.arguments;
    const CGroupRunResult result = CGlobal::runGroupLeader(run);
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.standardOutput, c.standardOutput);
    EXPECT_EQ(result.standardError, c.standardError);
    EXPECT_FALSE(result.outputTruncated);
    // Compares in both directions: the message must be there when the start failed and must be
    // absent for every other end.
    EXPECT_EQ(root.logged("Unable to start " + kMissing), c.end == CGroupRunResult::NotStarted);
}

// Output written before a signal is kept, as in "signalled". Unlike runProgramToFile, the signal
// number has a field of its own and the exit code stays 0.
INSTANTIATE_TEST_SUITE_P(
    Ends, GroupLeaderEnds,
    ::testing::Values(
        GroupRunCase{"exited", "sh", shell("printf out; printf err >&2; exit 3"), CGroupRunResult::Exited, 3, 0, "out",
                     "err"},
        GroupRunCase{"exited zero", "sh", shell("exit 0"), CGroupRunResult::Exited, 0, 0, "", ""},
        GroupRunCase{"signalled", "sh", shell("printf out; kill -TERM $$"), CGroupRunResult::Signalled, 0, SIGTERM,
                     "out", ""},
        GroupRunCase{"hung up", "sh", shell("kill -HUP $$"), CGroupRunResult::Signalled, 0, SIGHUP, "", ""},
        GroupRunCase{"not started", kMissing, {}, CGroupRunResult::NotStarted, 0, 0, "", ""}));

TEST(GroupLeaderRuns, TheChildGetsItsInputVariablesAndDirectoryAndLeadsItsGroup)
{
    CTestRoot root;
    ::setenv("VYN_INHERITED", "kept", 1);
    CGroupRun run;
    run.program = "sh";
    // cat ends only when its input is closed, so the later parts prove that the end of input
    // arrived. The last command prints "lead" only if the shell's process group id equals its own
    // pid.
    run.arguments =
        shell("cat; echo \"|$VYN_INHERITED|$VYN_ADDED|$(pwd)|\"; [ $(ps -o pgid= -p $$) -eq $$ ] && echo lead");
    run.workingDirectory = root.path();
    // Entries here are added to the inherited environment and do not replace it, so the child sees
    // both "kept" and "added".
    run.environment.insert("VYN_ADDED", "added");
    run.input = "line\n";
    const CGroupRunResult result = CGlobal::runGroupLeader(run);
    ::unsetenv("VYN_INHERITED");
    ASSERT_EQ(result.end, CGroupRunResult::Exited);
    // The final line end is still there: this runner does not trim, while runProcess does.
    EXPECT_EQ(result.standardOutput,
              "line\n|kept|added|" + QDir(root.path()).canonicalPath().toLocal8Bit() + "|\nlead\n");
    EXPECT_EQ(QProcessEnvironment::systemEnvironment().value("VYN_ADDED"), QString()) << "the agent's is unchanged";
}

TEST(GroupLeaderRuns, OutputIsBoundedInMemoryOrWhollyInTheFile)
{
    CLoggedRoot root;
    CGroupRun run;
    run.program = "sh";
    // Three million bytes are more than a pipe holds. If reading stopped at the limit, head would
    // block on its write and the shell would never reach exit 7.
    run.arguments = shell("head -c 3000000 /dev/zero; head -c 5 /dev/zero >&2; exit 7");
    run.outputLimitBytes = 1000;
    const CGroupRunResult bounded = CGlobal::runGroupLeader(run);
    EXPECT_EQ(bounded.end, CGroupRunResult::Exited) << "the child is read to its end, never blocked";
    EXPECT_EQ(bounded.exitCode, 7);
    EXPECT_EQ(bounded.standardOutput, QByteArray(1000, '\0'));
    // Cutting standard output does not use up the room for standard error, whose 5 bytes arrive
    // whole.
    EXPECT_EQ(bounded.standardError, QByteArray(5, '\0'));
    EXPECT_TRUE(bounded.outputTruncated);
    EXPECT_TRUE(root.logged("Output of sh cut at 1000 bytes"));
    // The same run again, with its limit of 1000 bytes still set; that limit does not apply once
    // the output goes to a file.
    run.outputFile = root.write("console.log", "earlier\n");
    run.appendOutput = true;
    const CGroupRunResult toFile = CGlobal::runGroupLeader(run);
    EXPECT_EQ(toFile.exitCode, 7);
    EXPECT_TRUE(toFile.standardOutput.isEmpty());
    EXPECT_FALSE(toFile.outputTruncated);
    // 8 bytes of "earlier\n", then 3000000 from standard output and 5 from standard error, 3000013
    // in all.
    EXPECT_EQ(QFileInfo(run.outputFile).size(), qint64(8 + 3000000 + 5));
}

// The process clock stands still until a file exists, then moves an hour on at each read.
class CClockMovingOnceFileExists : public CClock
{
public:
    // The object installs itself as the process clock and its destructor removes it again, so it
    // must outlive every run that reads the time. Copying is ruled out because a destroyed copy
    // would uninstall the original.
    explicit CClockMovingOnceFileExists(const QString &file) : m_file(file) { CClock::setInstance(this); }
    ~CClockMovingOnceFileExists() override { CClock::setInstance(nullptr); }
    CClockMovingOnceFileExists(const CClockMovingOnceFileExists &) = delete;
    CClockMovingOnceFileExists &operator=(const CClockMovingOnceFileExists &) = delete;

    QDateTime now() const override
    {
        // However slowly the program starts, reading the time does not use up its limit before the
        // file is there. After that, one read adds 3600 s, more than any limit of a second or two.
        if (QFile::exists(m_file))
            m_now = m_now.addSecs(3600);
        return m_now;
    }
    // Takes no real time; it just moves the clock on by the amount asked for.
    void sleepMilliseconds(int milliseconds) override { m_now = m_now.addMSecs(milliseconds); }

private:
    const QString m_file;
    // Mutable because now() is const in the interface, yet has to move the time on.
    mutable QDateTime m_now = QDateTime(QDate(2026, 6, 1), QTime(10, 0));
};

// Whether a process runs (a zombie waiting for its reaper does not).
bool isRunning(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state letter follows the closing parenthesis and a space: "12 (sleep) Z 1" yields "Z", a
    // process that has ended but still has an entry.
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

// A killed process ends once it is next scheduled, which a loaded machine can put off for a
// moment; one that was not killed runs on for its whole 300 s.
bool stillRunningAfterAMoment(pid_t pid)
{
    // Looks up to 100 times, 50 ms apart, so a survivor is reported after about 5 s, while a
    // process that has gone ends the loop at once.
    for (int i = 0; i < 100 && isRunning(pid); ++i)
        QThread::msleep(50);
    return isRunning(pid);
}

// A program that starts a child of its own, writes the child's pid and then waits for ever.
struct CProgramWithChild
{
    // The members are initialised in this order and each one builds on those before it, so they
    // must not be rearranged. On destruction the clock is uninstalled first, before the directory
    // it looks into goes.
    CLoggedRoot root;
    const QString pidFile = root.path() + "/child.pid";
    // The pid is written to a second name and then renamed, so the pid file appears with its full
    // content. Otherwise the clock could start moving, and child() could read, while the file is
    // still empty. The final exec keeps the program under the pid it was started with.
    const QString program = root.write("kol_bin_x64", QString("#!/bin/sh\nsleep 300 &\necho $! > %1.new\nmv %1.new %1\n"
                                                              "exec sleep 300\n")
                                                          .arg(pidFile)
                                                          .toUtf8());
    CClockMovingOnceFileExists clock{pidFile};

    CProgramWithChild()
    {
        // The script is started directly as a program, so its owner needs the right to execute it.
        QFile(program).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Text that is no number converts to 0, so callers have to check for a positive pid before
    // they use it.
    pid_t child() const { return pid_t(readWholeFile(pidFile).trimmed().toInt()); }
};

TEST(GroupLeaderRuns, ATimeOutOnTheProcessClockKillsTheWholeGroupAndLogsIt)
{
    CProgramWithChild started;
    CGroupRun run;
    run.program = started.program;
    // With this clock the limit is over at the first reads after the pid file appears, so the
    // child surely exists when the group is killed.
    run.timeoutMs = 1500;
    const CGroupRunResult result = CGlobal::runGroupLeader(run);
    EXPECT_EQ(result.end, CGroupRunResult::TimedOut);
    const pid_t child = started.child();
    // Has to stop the test here: kill() with pid 0 would signal the whole process group of the
    // test program.
    ASSERT_GT(child, 0);
    // The answer is stored before the kill below, which is only there to clear away a child that
    // survived.
    const bool alive = stillRunningAfterAMoment(child);
    ::kill(child, SIGKILL);
    EXPECT_FALSE(alive) << "the child " << child << " outlived the time-out";
    EXPECT_TRUE(started.root.logged("Timeout occurred = 1500"));
    // The log names the members of the group with pid and command, so the grandchild has to be
    // listed as well as the program itself.
    EXPECT_TRUE(started.root.logged(QString("%1 sleep").arg(child))) << started.root.log().toStdString();
}

TEST(GroupLeaderRuns, TheUpdateManagersTimeOutEndsWhatItStarted)
{
    CProgramWithChild started;
    QByteArray out;
    QByteArray err;
    int code = 42;
    // The time-out must reach the whole process group here as well, and the exit code must stay at
    // 42 for a run that did not finish.
    EXPECT_FALSE(CGlobal::runUpdateManagerProcess(started.root.path(), started.program, {}, "key", out, err, code, 1500,
                                                  QString(), true));
    EXPECT_EQ(code, 42);
    const pid_t child = started.child();
    ASSERT_GT(child, 0);
    const bool alive = stillRunningAfterAMoment(child);
    ::kill(child, SIGKILL);
    EXPECT_FALSE(alive) << "the update manager's child " << child << " outlived the time-out";
    EXPECT_TRUE(started.root.logged("Process group"));
}

TEST(GroupLeaderRuns, AnUpdateManagerEndedByASignalIsNoRun)
{
    CLoggedRoot root;
    QByteArray out;
    QByteArray err;
    int code = 42;
    // Signal 1 read as an exit status would be "success, reboot required".
    EXPECT_FALSE(CGlobal::runUpdateManagerProcess(root.path(), "sh", shell("kill -HUP $$"), "", out, err, code, 10000,
                                                  QString(), false));
    EXPECT_EQ(code, 42);
    EXPECT_TRUE(root.logged("sh was ended by signal 1"));
}

TEST(ShellCommands, OutputIsTrimmed)
{
    CLoggedRoot root;
    QByteArray out;
    ASSERT_TRUE(CGlobal::execShellCommand("printf ' one two \\n'", out));
    EXPECT_EQ(out, "one two");
    EXPECT_TRUE(root.logged("exec command: printf"));
}

// Success needs both status 0 and some output. "true" gives no output, so the call fails although
// the logged code is 0, and the old content of the buffer is cleared.
TEST(ShellCommands, SilentSuccessCountsAsFailure)
{
    CLoggedRoot root;
    QByteArray out = "old";
    EXPECT_FALSE(CGlobal::execShellCommand("true", out));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(root.logged("The command true failed with return code (0)"));
}

TEST(ShellCommands, NonZeroExitFailsAndKeepsTheOutput)
{
    CLoggedRoot root;
    QByteArray out;
    // The caller gets false but can still read what the command printed before it failed.
    EXPECT_FALSE(CGlobal::execShellCommand("echo partial; exit 4", out));
    EXPECT_EQ(out, "partial");
    EXPECT_TRUE(root.logged("The command echo partial; exit 4 failed with return code (4)"));
}

TEST(ShellCommands, PlaceholdersInTheLineAreNotFilled)
{
    CLoggedRoot root;
    QByteArray out;
    // If the line were put into the message before the code was, QString::arg would fill the %2 of
    // the command too and log "echo 5; exit 5".
    EXPECT_FALSE(CGlobal::execShellCommand("echo %2; exit 5", out));
    EXPECT_TRUE(root.logged("The command echo %2; exit 5 failed with return code (5)"));
}

TEST(ShellCommands, ExecCommandPassesEachArgumentAlone)
{
    CTestRoot root;
    QByteArray out;
    // printf repeats its format for each remaining argument, so every bar marks the end of one. "a
    // b" stays whole and $(touch x) is printed, not run.
    ASSERT_TRUE(CGlobal::execCommand("printf", {"%s|", "a b", "$(touch x)"}, out));
    EXPECT_EQ(out, "a b|$(touch x)|");
    // The call takes no working directory, so a stray file would land in the current one.
    EXPECT_FALSE(QFile::exists("x"));
}

TEST(ShellCommands, RunCommandToFileQuotesAndRemovesTheFile)
{
    CLoggedRoot root;
    QString target = root.path() + "/out it's.txt";
    QString line = "echo hello";
    QByteArray out;
    // The line is changed by the call: the redirection to the quoted target is appended to it. The
    // apostrophe and the space in the file name would break the command if they were not quoted.
    ASSERT_TRUE(CGlobal::runCommandToFile(line, out, target, true));
    // The content of the file is returned untrimmed, in contrast to execShellCommand.
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(line, "echo hello > " + CGlobal::quoteShellWord(target));
    EXPECT_FALSE(QFile::exists(target));
}

TEST(ShellCommands, RunCommandToFileKeepsTheFileWithoutTheFlag)
{
    CLoggedRoot root;
    QString target = root.path() + "/kept.txt";
    QString line = "echo kept";
    QByteArray out;
    ASSERT_TRUE(CGlobal::runCommandToFile(line, out, target, false));
    EXPECT_EQ(out, "kept\n");
    EXPECT_TRUE(QFile::exists(target));
}

TEST(ShellCommands, RunCommandToFileNeverDeletesADevNullPath)
{
    CLoggedRoot root;
    // An ordinary file below the test directory whose path merely ends in dev/null, so the real
    // device is never at stake. It has to survive although removal is asked for.
    QString devNull = root.write("dev/null", "");
    QString line = "echo x";
    QByteArray out;
    ASSERT_TRUE(CGlobal::runCommandToFile(line, out, devNull, true));
    EXPECT_TRUE(QFile::exists(devNull));
}

TEST(ShellCommands, RunCommandToFileReportsAnUnreadableFile)
{
    CLoggedRoot root;
    // The directory does not exist, so the shell cannot create the file and there is nothing to
    // read; the output keeps its old value.
    QString target = root.path() + "/missing/dir/out.txt";
    QString line = "echo x 2>/dev/null";
    QByteArray out = "old";
    EXPECT_FALSE(CGlobal::runCommandToFile(line, out, target, true));
    EXPECT_EQ(out, "old");
    EXPECT_TRUE(root.logged("Could not open the file : " + target));
}

TEST(ShellCommands, RunCommandToFileRefusesOutputBeyondTheWholeFileLimit)
{
    CLoggedRoot root;
    QString target = root.path() + "/out.txt";
    // Inside the redirection /dev/stdout is the target itself, so truncate extends that file to
    // one byte above the limit without writing any data.
    QString line = QString("truncate -s %1 /dev/stdout").arg(CGlobal::kWholeFileLimit + 1);
    QByteArray out = "old";
    EXPECT_FALSE(CGlobal::runCommandToFile(line, out, target, true));
    EXPECT_EQ(out, "old");
    // The removal flag holds even when the content was refused for its size.
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_TRUE(root.logged(QString("The file %1 has %2 bytes").arg(target).arg(CGlobal::kWholeFileLimit + 1)));
}

TEST(ShellCommands, QuotedWordsSurviveTheShell)
{
    CTestRoot root;
    // Holds what a shell would treat specially, but no white space at either end, because the
    // trimming in execShellCommand would remove that and break the comparison.
    const QString word = QStringLiteral("it's \"$(touch x)\" `a` \\ ;");
    QByteArray out;
    ASSERT_TRUE(CGlobal::execShellCommand("printf '%s' " + CGlobal::quoteShellWord(word), out));
    EXPECT_EQ(QString::fromUtf8(out), word);
}

// A command line and the number it should give, which is an exit status or a signal number without
// any mark of which it is.
struct StatusCase
{
    const char *line;
    int result;
};

class SystemCommandStatus : public ::testing::TestWithParam<StatusCase>
{
};

TEST_P(SystemCommandStatus, ExitStatusOrSignalNumber)
{
    CLoggedRoot root;
    EXPECT_EQ(CGlobal::runSystemCommand(GetParam().line, true), GetParam().result);
    EXPECT_TRUE(root.logged(QString("The operation return code is : (%1)").arg(GetParam().result)));
}

// 127 is what the shell itself returns for a command it cannot find, so a missing program looks
// like an ordinary exit status here.
INSTANTIATE_TEST_SUITE_P(Lines, SystemCommandStatus,
                         ::testing::Values(StatusCase{"exit 0", 0}, StatusCase{"exit 3", 3},
                                           StatusCase{"kill -9 $$", 9}, StatusCase{"kill -15 $$", 15},
                                           StatusCase{"vyn-no-such-program 2>/dev/null", 127}));

TEST(SystemCommand, LogFlagOnlyAddsEntries)
{
    // Without the flag the result is the same 2 and only the log entry is left out.
    CLoggedRoot root;
    EXPECT_EQ(CGlobal::runSystemCommand("exit 2", false), 2);
    EXPECT_FALSE(root.logged("System command completed"));
}

TEST(SystemCommand, UnicodeLineReachesTheShell)
{
    CTestRoot root;
    // The two escaped bytes are one letter in UTF-8. The file is found afterwards only if the line
    // was encoded for the shell in the same way as QFile encodes names.
    QString name = root.path() + QString::fromUtf8("/n\xc3\xa4me.txt");
    EXPECT_EQ(CGlobal::runSystemCommand("touch " + CGlobal::quoteShellWord(name), false), 0);
    EXPECT_TRUE(QFile::exists(name));
}

TEST(ProcessAlive, ExistingMissingAndForeignProcesses)
{
    EXPECT_TRUE(CGlobal::isProcessAlive(int(::getpid())));
    // Process 1 usually belongs to root, so an ordinary user may not signal it. Being refused
    // permission still has to count as alive.
    EXPECT_TRUE(CGlobal::isProcessAlive(1));
    // For kill(), 0 and -1 stand for groups of processes, not for a single one, so a plain probe
    // with them would wrongly succeed.
    EXPECT_FALSE(CGlobal::isProcessAlive(0));
    EXPECT_FALSE(CGlobal::isProcessAlive(-1));
    pid_t child = ::fork();
    // The child leaves with _exit, so it does not run the exit handlers of the test program or
    // flush its copied buffers a second time.
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    // This holds only after the waitpid above: until it is reaped, an ended child keeps its pid
    // and would still be found.
    EXPECT_FALSE(CGlobal::isProcessAlive(int(child)));
}

TEST(ProcessProbes, NameMayFollowAnythingButMustEndTheWord)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    // The first name is matched inside "nvkol_service_x64", since anything may stand before it.
    // "kol_service_x86" fails because a "b" follows directly.
    fakes.answer("ps", {}, "  PID TTY TIME CMD\n 4711 ? 00:00:01 /opt/kol/nvkol_service_x64\n 4712 ? 00:00:00 kol_service_x86b\n");
    EXPECT_TRUE(CGlobal::isProcessRunning("kol_service_x64"));
    EXPECT_TRUE(CGlobal::isProcessRunning("nvkol_service_x64"));
    EXPECT_FALSE(CGlobal::isProcessRunning("kol_service_x86"));
    // Read as a regular expression, the dot would match the underscore, and the alternatives in
    // the next line would match as well; both must be taken literally.
    EXPECT_FALSE(CGlobal::isProcessRunning("kol.service_x64"));
    EXPECT_FALSE(CGlobal::isProcessRunning("(kol|x)"));
    EXPECT_EQ(fakes.calls("ps").first(), QStringList());
}

TEST(ProcessProbes, UpdateManagerServiceNames)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    // A path in front and arguments behind do not hide the service name, because a space ends the
    // word.
    fakes.answer("ps", {}, " 1 ? 00:00:00 sh\n 9 ? 00:00:00 ./kol_service_x86 --daemon\n");
    EXPECT_TRUE(CGlobal::isUpdateManagerServiceRunning());
}

TEST(ProcessProbes, NoUpdateManagerService)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    fakes.answer("ps", {}, " 1 ? 00:00:00 sh\n 9 ? 00:00:00 kol_service_x640\n");
    EXPECT_FALSE(CGlobal::isUpdateManagerServiceRunning());
    // With no match, ps is asked four times before the answer is no; "x640" is rejected because a
    // digit follows the name.
    EXPECT_EQ(fakes.calls("ps").size(), 4);
}

TEST(ProcessProbes, ServiceAndOtherInstancesAreCounted)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    // The heading is not counted. The line with /svc is the service, and of the two others just
    // one counts as another instance.
    fakes.answer("ps", {"-fC", "vyn"},
                 "UID PID PPID C STIME TTY TIME CMD\n"
                 "root 100 1 0 10:00 ? 00:00:01 /opt/vyn/bin/vyn /svc\n"
                 "root 200 99 0 10:01 pts/0 00:00:00 vyn -status\n"
                 "root 300 99 0 10:02 pts/1 00:00:00 vyn\n");
    int service = -1;
    int other = -1;
    ASSERT_TRUE(CGlobal::countRunningInstances(service, other));
    EXPECT_EQ(service, 1);
    EXPECT_EQ(other, 1);
    EXPECT_TRUE(CGlobal::isServiceRunning());
}

TEST(ProcessProbes, NoServiceWithoutASvcLine)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    // This process is a child of process 1, as the service was above, but without the /svc
    // argument it does not count as one.
    fakes.answer("ps", {"-fC", "vyn"}, "UID PID PPID C STIME TTY TIME CMD\nroot 2 1 0 10:01 ? 00:00:00 vyn -stage\n");
    EXPECT_FALSE(CGlobal::isServiceRunning());
}

TEST(ProcessProbes, UnavailablePsIsAFailure)
{
    CTestRoot root;
    const char *saved = std::getenv("PATH");
    // A copy is needed because the pointer from getenv may no longer be valid once setenv has
    // replaced the variable.
    QByteArray path = saved ? saved : "";
    ::setenv("PATH", root.path().toLocal8Bit().constData(), 1);
    int service = -1;
    int other = -1;
    // The results are only stored here; they are checked after the PATH is back, so that whatever
    // follows finds its programs again.
    bool counted = CGlobal::countRunningInstances(service, other);
    bool running = CGlobal::isServiceRunning();
    bool probed = CGlobal::isProcessRunning("sh");
    ::setenv("PATH", path.constData(), 1);
    EXPECT_FALSE(counted);
    // Even on failure the counts are reset from -1 to 0, so a caller cannot read stale numbers.
    EXPECT_EQ(service, 0);
    EXPECT_EQ(other, 0);
    EXPECT_FALSE(running);
    EXPECT_FALSE(probed);
}

// The text dmidecode prints and what should be read from it. With result 1 the generation stays at
// "none", the value set before the call.
struct GenerationCase
{
    const char *output;
    int result;
    const char *generation;
};

class ServerGeneration : public ::testing::TestWithParam<GenerationCase>
{
};

TEST_P(ServerGeneration, ReadFromTheProductName)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    fakes.answer("dmidecode", {"-t", "1"}, GetParam().output);
    QString generation = "none";
    EXPECT_EQ(CGlobal::getServerGeneration(generation), GetParam().result);
    EXPECT_EQ(generation, GetParam().generation);
}

// A generation is also accepted with a space, as in "Mk 12", and from the SKU line after a product
// name that has none. In the manufacturer's line it is ignored.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ServerGeneration,
    ::testing::Values(
        GenerationCase{"System Information\n\tManufacturer: Volk\n\tProduct Name: RX2540 Mk10\n\tVersion: 1\n", 0, "Mk10"},
        GenerationCase{"System Information\n\tProduct Name: RX2540 Mk 12\n", 0, "Mk 12"},
        GenerationCase{"System Information\n\tProduct Name: RX2540\n\tSKU Number: Mk9\n", 0, "Mk9"},
        GenerationCase{"System Information\n\tProduct Name: RX2540\n", 1, "none"},
        GenerationCase{"System Information\n\tManufacturer: Mk10\n", 1, "none"}));

TEST(ProcessProbes, ServerGenerationWithoutDmidecode)
{
    CTestRoot root;
    const char *saved = std::getenv("PATH");
    QByteArray path = saved ? saved : "";
    ::setenv("PATH", root.path().toLocal8Bit().constData(), 1);
    QString generation = "none";
    int result = CGlobal::getServerGeneration(generation);
    ::setenv("PATH", path.constData(), 1);
    // A missing dmidecode gives the same 1 as output without a generation, and again leaves the
    // argument unchanged.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(generation, "none");
}

} // namespace
