/*
 * Runs other programs and turns the way they end into output, exit codes or yes-no answers. Simple
 * runs go through runChild, which starts one child, waits and kills just that child on a time-out.
 * Runs that must also stop whatever the child started go through runGroupLeader, which gives it a
 * process group and kills the whole group. runSystemCommand uses std::system instead and has no
 * time limit. The process queries at the end are built on these wrappers. Text that reaches a
 * shell needs quoteShellWord, while program and argument lists are passed on as they are.
 */
#include "global/global.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "logger/logger.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Covers the start alone: in runGroupLeader, and in runChild unless wholeLimit is set. It comes on
// top of the caller's own limit.
const int kStartTimeoutMs = 30000;
const int kShellTimeoutMs = 30000;
const int kProbeTimeoutMs = 300000;
const char *const kUpdateManagerServices[] = {"nvkol_service_x86", "kol_service_x86", "nvkol_service_x64",
                                              "kol_service_x64"};

// How a child is run beyond its program and arguments.
struct ChildSetup
{
    // With merged channels the error output arrives mixed into the standard output.
    QProcess::ProcessChannelMode channels = QProcess::SeparateChannels;
    // environment is ignored unless this is set; the child then inherits the environment of this
    // process.
    bool ownEnvironment = false;
    QProcessEnvironment environment;
    // The limit covers the start as well, instead of only the end.
    bool wholeLimit = false;
};

void killAndReap(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    // SIGKILL cannot be caught, so waiting without a limit is acceptable. The wait collects the
    // exit state, which leaves no zombie and lets the QProcess be destroyed while not running.
    process.waitForFinished(-1);
}

// Ended says only that the child came to its end within the limit, with any exit code or by a
// signal; exitCodeOf sorts that out.
enum class ChildEnd { Ended, NotStarted, TimedOut };

ChildEnd runChild(QProcess &process, const QString &workingDirectory, const QString &program,
                  const QStringList &arguments, int timeoutMs, const ChildSetup &setup)
{
    QElapsedTimer clock;
    clock.start();
    process.setProcessChannelMode(setup.channels);
    if (setup.ownEnvironment)
        process.setProcessEnvironment(setup.environment);
    process.setWorkingDirectory(workingDirectory);
    // Meant for programs that do not read standard input: the pipe stays open with nothing written
    // to it, so one that reads to the end would wait until the limit. runGroupLeader is the way to
    // pass input.
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(setup.wholeLimit ? timeoutMs : kStartTimeoutMs)) {
        killAndReap(process);
        return ChildEnd::NotStarted;
    }
    int endLimit = timeoutMs;
    // With a limit of 30 s and a start that took 2 s, 28 s remain. The lower bound of 0 matters
    // because waitForFinished takes -1 as no limit at all.
    if (setup.wholeLimit)
        endLimit = int(qMax<qint64>(0, timeoutMs - clock.elapsed()));
    // The state is checked first because waitForFinished returns false for a child that has
    // already ended, which would then be reported as a time-out.
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(endLimit)) {
        killAndReap(process);
        return ChildEnd::TimedOut;
    }
    return ChildEnd::Ended;
}

// The exit code, or for a child ended by a signal the signal number (never 0).
int exitCodeOf(const QProcess &process)
{
    if (process.exitStatus() == QProcess::NormalExit)
        return process.exitCode();
    // SIGKILL stands in for a missing signal number, so a crash cannot pass for success where 0 is
    // tested. The number alone does not tell exit code 9 from signal 9.
    return process.exitCode() != 0 ? process.exitCode() : SIGKILL;
}

void logTimeout(int timeoutMs)
{
    VYN_LOG(CLogger::Info, QString("Timeout occurred = %1 \n").arg(timeoutMs));
}

// Runs a command under the rules of execShellCommand: 30 s in all, failed on a non-zero exit
// code or an empty output. line names the command in the log.
bool runCheckedCommand(const QString &program, const QStringList &arguments, const QString &line,
                       QByteArray &output)
{
    VYN_LOG(CLogger::Debug, QString("exec command: %1").arg(line));
    QProcess process;
    ChildSetup setup;
    setup.wholeLimit = true;
    // A command that did not start or ran out of time leaves output as it was; one that ended
    // replaces it, even if it then counts as failed.
    if (runChild(process, QString(), program, arguments, kShellTimeoutMs, setup) != ChildEnd::Ended)
        return false;
    output = process.readAllStandardOutput().trimmed();
    int code = exitCodeOf(process);
    // The output is already trimmed, so one of nothing but blanks counts as empty and therefore as
    // a failure.
    if (code != 0 || output.isEmpty()) {
        VYN_LOG(CLogger::Error,
                QString("The command %1 failed with return code (%2)").arg(line, QString::number(code)));
        return false;
    }
    return true;
}

// The output of ps with these arguments, read through a pipe.
bool readProcessList(const QStringList &arguments, QStringList &lines)
{
    QByteArray output;
    // The exit code is not looked at. ps returns non-zero when a selection by name finds nothing,
    // and that is an answer here, not a failure.
    if (!CGlobal::runProcessOutput(QString(), QStringLiteral("ps"), arguments, output, kShellTimeoutMs))
        return false;
    lines = QString::fromLocal8Bit(output).split('\n');
    return true;
}

// The outputs and exit code of a child that ended; a time-out is logged.
bool collectEnded(QProcess &process, ChildEnd end, int timeoutMs, QByteArray &standardOutput,
                  QByteArray &standardError, int &exitCode)
{
    if (end == ChildEnd::TimedOut)
        logTimeout(timeoutMs);
    // Unless the child ended, the caller's outputs and exit code stay untouched.
    if (end != ChildEnd::Ended)
        return false;
    standardOutput = process.readAllStandardOutput().trimmed();
    standardError = process.readAllStandardError().trimmed();
    exitCode = exitCodeOf(process);
    return true;
}

// A child that leads a process group of its own, so that ending the group ends all it started.
class CGroupLeaderProcess : public QProcess
{
protected:
    // Runs in the child between fork and exec, so only calls that are allowed there belong here.
    // The child's process id becomes its group id, which killGroup relies on.
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// Waits for the child's end; a limit of 0 or more is measured on the process clock. False when the
// limit passed first.
bool waitOnClock(QProcess &process, int timeoutMs)
{
    // A negative limit waits for as long as the child runs.
    if (timeoutMs < 0) {
        process.waitForFinished(-1);
        return true;
    }
    // waitForFinished also returns false when the child ended earlier, so the state is asked as
    // well.
    const auto ended = [&process](int ms) {
        return process.waitForFinished(ms) || process.state() == QProcess::NotRunning;
    };
    return process.state() == QProcess::NotRunning || CClock::instance().waitForOutside(ended, timeoutMs);
}

// The members of a process group as "pid name", from /proc; empty where that cannot be read.
QStringList groupMembers(pid_t group)
{
    QStringList members;
    // /proc also holds folders that are no processes, and a process may vanish between listing and
    // opening; both are skipped.
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        entry.toInt(&numeric);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!numeric || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The name stands in parentheses and may contain blanks and parentheses itself, so the
        // first opening and the last closing one bound it. In "12 (a) b) S 1 12" the name is "a)
        // b" and the fields after it are S, 1 and 12, the last being the group.
        const int open = text.indexOf('(');
        const int close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // After the name: the state, the parent and the process group.
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 2 && fields[2].toInt() == group)
            members << entry + QLatin1Char(' ') + QString::fromLocal8Bit(text.mid(open + 1, close - open - 1));
    }
    return members;
}

// Kills the child's whole process group and reaps the child; the members killed are logged.
void killGroup(QProcess &process)
{
    // Call this only while the child has not been reaped: processId is 0 afterwards, and a group
    // of 0 would address this process's own group. The members are listed before the kill, since
    // they disappear from /proc with it.
    const pid_t group = pid_t(process.processId());
    const QStringList members = groupMembers(group);
    ::kill(-group, SIGKILL);
    // Only the direct child can be waited for here; what it started are not children of this
    // process.
    killAndReap(process);
    VYN_LOG(CLogger::Warn, QString("Process group %1 killed: %2")
                               .arg(group)
                               .arg(members.isEmpty() ? QStringLiteral("members unknown") : members.join(", ")));
}

// Keeps what a child writes on one channel up to a limit; the rest is read and dropped.
void takeBounded(QByteArray &kept, const QByteArray &chunk, int limit, bool &truncated)
{
    // With a limit of 10, 8 bytes kept and a chunk of 5, the room is 2: two bytes are added and
    // truncated is set. The caller has already read the whole chunk, so the pipe keeps draining
    // and the child does not block on it.
    const int room = qMax(0, limit - kept.size());
    if (chunk.size() > room)
        truncated = true;
    kept.append(chunk.left(room));
}

void prepareGroupRun(QProcess &process, const CGroupRun &run)
{
    process.setWorkingDirectory(run.workingDirectory);
    if (!run.environment.isEmpty()) {
        // setProcessEnvironment replaces the whole environment, so the additions are made to a
        // copy of this process's own; on equal names run.environment wins.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (auto variable = run.environment.cbegin(); variable != run.environment.cend(); ++variable)
            environment.insert(variable.key(), variable.value());
        process.setProcessEnvironment(environment);
    }
    // Reading the null device gives end of file at once, so a child that expects input does not
    // hang on an open pipe.
    if (run.input.isEmpty())
        process.setStandardInputFile(QProcess::nullDevice());
    if (run.outputFile.isEmpty())
        return;
    // Sends both channels to the file. runGroupLeader then connects no readers, and the byte
    // arrays of the result stay empty.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(run.outputFile, run.appendOutput ? QIODevice::Append : QIODevice::Truncate);
}

// Fills exitCode for a normal exit and signal for a crash, not both, so readers have to look at
// end first.
void collectEnd(const QProcess &process, CGroupRunResult &result)
{
    if (process.exitStatus() == QProcess::NormalExit) {
        result.end = CGroupRunResult::Exited;
        result.exitCode = process.exitCode();
        return;
    }
    result.end = CGroupRunResult::Signalled;
    result.signal = exitCodeOf(process);
}

// Writes the same two lines as runSystemCommand, so both kinds of run read alike in the log.
void logStatus(int rawStatus, int result)
{
    VYN_LOG(CLogger::Info, QString("System command completed with return code (%1)").arg(rawStatus));
    VYN_LOG(CLogger::Info, QString("The operation return code is : (%1)").arg(result));
}

} // namespace

// True means the child ended, not that it succeeded: callers have to check exitCode. On false the
// outputs are untouched.
bool CGlobal::runProcess(const QString &workingDirectory, const QString &program, const QStringList &arguments,
                         QByteArray &standardOutput, QByteArray &standardError, int &exitCode, int timeoutMs)
{
    QProcess process;
    ChildEnd end = runChild(process, workingDirectory, program, arguments, timeoutMs, ChildSetup());
    return collectEnded(process, end, timeoutMs, standardOutput, standardError, exitCode);
}

// Drops the exit code and the error output, so a program that ended with an error still gives
// true. Use runProcess where that matters.
bool CGlobal::runProcessOutput(const QString &workingDirectory, const QString &program,
                               const QStringList &arguments, QByteArray &standardOutput, int timeoutMs)
{
    QProcess process;
    if (runChild(process, workingDirectory, program, arguments, timeoutMs, ChildSetup()) != ChildEnd::Ended)
        return false;
    standardOutput = process.readAllStandardOutput().trimmed();
    return true;
}

bool CGlobal::runProcessMerged(const QString &workingDirectory, const QString &program,
                               const QStringList &arguments, QByteArray &output, QByteArray &errorOutput,
                               int timeoutMs)
{
    QProcess process;
    ChildSetup setup;
    setup.channels = QProcess::MergedChannels;
    if (runChild(process, workingDirectory, program, arguments, timeoutMs, setup) != ChildEnd::Ended)
        return false;
    output = process.readAllStandardOutput().trimmed();
    // Empty after a merged run, as the error text is already part of output.
    errorOutput = process.readAllStandardError().trimmed();
    return true;
}

bool CGlobal::runUpdateManagerProcess(const QString &workingDirectory, const QString &program,
                                      const QStringList &arguments, const QByteArray &input,
                                      QByteArray &standardOutput, QByteArray &standardError, int &exitCode,
                                      int timeoutMs, const QString &rootDirectory, bool shortVariable,
                                      const std::function<void(qint64)> &started)
{
    CGroupRun run;
    run.started = started;
    run.program = program;
    run.arguments = arguments;
    run.workingDirectory = workingDirectory;
    // The added line break means the input is not empty even without an answer from the caller, so
    // runGroupLeader writes it and closes the pipe instead of attaching the null device.
    run.input = input + '\n';
    run.timeoutMs = timeoutMs;
    const QString variable = shortVariable ? QStringLiteral("KOL_ROOT") : QStringLiteral("NVKOL_ROOT");
    // Without a root directory neither variable is set by this call, and the child sees what this
    // process has.
    if (!rootDirectory.isEmpty())
        run.environment.insert(variable, rootDirectory);
    const CGroupRunResult result = runGroupLeader(run);
    if (result.end == CGroupRunResult::Signalled)
        VYN_LOG(CLogger::Error, QString("%1 was ended by signal %2").arg(program).arg(result.signal));
    // Signal, time-out and failed start all give false and leave the outputs alone; the signal is
    // also logged with its number here.
    if (result.end != CGroupRunResult::Exited)
        return false;
    standardOutput = result.standardOutput.trimmed();
    standardError = result.standardError.trimmed();
    exitCode = result.exitCode;
    return true;
}

bool CGlobal::runTerminalProcess(const QString &workingDirectory, const QString &program,
                                 const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    ChildSetup setup;
    setup.ownEnvironment = true;
    setup.environment = QProcessEnvironment::systemEnvironment();
    // Programs that draw on a terminal look up TERM, which a process without a terminal may lack.
    // The rest of the environment is kept.
    setup.environment.insert(QStringLiteral("TERM"), QStringLiteral("vt100"));
    // The exit code and the output are dropped; true says only that the program ended in time.
    return runChild(process, workingDirectory, program, arguments, timeoutMs, setup) == ChildEnd::Ended;
}

bool CGlobal::startDetachedProcess(const QString &workingDirectory, const QString &program,
                                   const QStringList &arguments, qint64 &processId)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingDirectory);
    // Nothing here will read the child's output, so both channels go to the null device. The child
    // may outlive this process.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        return false;
    // Written only on success. The child cannot be waited for, but isProcessAlive can test this
    // id.
    processId = pid;
    return true;
}

bool CGlobal::execShellCommand(const QString &commandLine, QByteArray &output)
{
    // The shell interprets the whole line, so values put into it must be quoted first; execCommand
    // needs no such care.
    return runCheckedCommand(QStringLiteral("sh"), {QStringLiteral("-c"), commandLine}, commandLine, output);
}

bool CGlobal::execCommand(const QString &program, const QStringList &arguments, QByteArray &output)
{
    // The quoted words serve the log line only. The program receives its arguments directly,
    // without a shell.
    QStringList words{quoteShellWord(program)};
    for (const QString &argument : arguments)
        words << quoteShellWord(argument);
    return runCheckedCommand(program, arguments, words.join(' '), output);
}

bool CGlobal::runCommandToFile(QString &commandLine, QByteArray &output, const QString &outputFile, bool removeFile)
{
    // The null device must survive, also below another root such as /host/dev/null, hence the test
    // on the end of the path.
    bool removable = removeFile && !outputFile.endsWith(QLatin1String("/dev/null"));
    // An old file is removed first, so if the shell cannot create the new one, the open below
    // fails instead of delivering old content.
    if (removable)
        QFile::remove(outputFile);
    // Extends the caller's own string, so the caller sees the redirection afterwards and must not
    // pass the same string again.
    commandLine += QString(" > %1").arg(quoteShellWord(outputFile));
    // The status is not used: success is judged by whether the file can be opened and fits the
    // limit.
    runSystemCommand(commandLine, false);
    QFile file(outputFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Could not open the file : ") + outputFile);
        return false;
    }
    // A file beyond the limit is not read and gives false with output unchanged, but is still
    // removed if asked for.
    const bool fits = fitsWholeFileLimit(outputFile, file.size());
    if (fits)
        output = file.readAll();
    file.close();
    if (removable)
        file.remove();
    return fits;
}

int CGlobal::runSystemCommand(const QString &commandLine, bool log)
{
    // Blocks until the shell has ended, without a time limit. The value is a wait status, not an
    // exit code.
    int status = std::system(commandLine.toLocal8Bit().constData());
    if (log)
        VYN_LOG(CLogger::Info, QString("System command completed with return code (%1)").arg(status));
    int result = 1;
    // Exit code 3 arrives as status 768 and is returned as 3. Signal 9 is returned as 9, and a
    // status of -1, when no child could be run, as 1.
    if (status != -1 && WIFEXITED(status))
        result = WEXITSTATUS(status);
    else if (status != -1 && WIFSIGNALED(status))
        result = WTERMSIG(status);
    if (log)
        VYN_LOG(CLogger::Info, QString("The operation return code is : (%1)").arg(result));
    return result;
}

CGroupRunResult CGlobal::runGroupLeader(const CGroupRun &run)
{
    CGroupRunResult result;
    CGroupLeaderProcess process;
    prepareGroupRun(process, run);
    if (run.outputFile.isEmpty()) {
        // Connected before the start so that no chunk is missed. The signals are delivered while
        // the waiting calls run, so no event loop is needed.
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
            takeBounded(result.standardOutput, process.readAllStandardOutput(), run.outputLimitBytes,
                        result.outputTruncated);
        });
        QObject::connect(&process, &QProcess::readyReadStandardError, [&] {
            takeBounded(result.standardError, process.readAllStandardError(), run.outputLimitBytes,
                        result.outputTruncated);
        });
    }
    process.start(run.program, run.arguments);
    // On this path end is not assigned, so the caller sees the initial value of CGroupRunResult.
    if (!process.waitForStarted(kStartTimeoutMs)) {
        VYN_LOG(CLogger::Error, QString("Unable to start %1: %2").arg(run.program, process.errorString()));
        killAndReap(process);
        return result;
    }
    // Called once the child runs and before its input is written, so the callback learns the
    // process id before the child can have received any input.
    if (run.started)
        run.started(process.processId());
    if (!run.input.isEmpty()) {
        process.write(run.input);
        // Closes the pipe after the pending bytes are written; the child then sees the end of its
        // input.
        process.closeWriteChannel();
    }
    if (waitOnClock(process, run.timeoutMs)) {
        collectEnd(process, result);
    } else {
        logTimeout(run.timeoutMs);
        // Reached only when the limit passed, with the child still running, as killGroup requires.
        killGroup(process);
        result.end = CGroupRunResult::TimedOut;
    }
    // The two readers hold references to result. Cutting them keeps a late signal from writing to
    // it while it is returned.
    process.disconnect();
    if (result.outputTruncated)
        VYN_LOG(CLogger::Warn, QString("Output of %1 cut at %2 bytes").arg(run.program).arg(run.outputLimitBytes));
    return result;
}

int CGlobal::runProgramToFile(const QString &program, const QStringList &arguments, const QString &outputFile,
                              bool append, int timeoutMs, bool *timedOut, const QString &workingDirectory,
                              bool *signalled, bool *notStarted)
{
    CGroupRun run;
    run.program = program;
    run.arguments = arguments;
    run.workingDirectory = workingDirectory;
    run.timeoutMs = timeoutMs;
    run.outputFile = outputFile;
    run.appendOutput = append;
    const CGroupRunResult outcome = runGroupLeader(run);
    if (timedOut)
        *timedOut = outcome.end == CGroupRunResult::TimedOut;
    // A time-out counts as signalled too, because killGroup ends the child with SIGKILL. Only
    // timedOut tells the two apart.
    const bool crashed = outcome.end == CGroupRunResult::Signalled || outcome.end == CGroupRunResult::TimedOut;
    if (signalled)
        *signalled = crashed;
    if (notStarted)
        *notStarted = outcome.end == CGroupRunResult::NotStarted;
    if (outcome.end == CGroupRunResult::NotStarted) {
        // The same pair that runSystemCommand logs when std::system returns -1.
        logStatus(-1, 1);
        return 1;
    }
    const int result = crashed ? (outcome.end == CGroupRunResult::TimedOut ? SIGKILL : outcome.signal)
                               : outcome.exitCode;
    // The shift rebuilds a wait status from an exit code: 3 is logged as 768, as std::system would
    // give it. A signal number is its own status.
    logStatus(crashed ? result : result << 8, result);
    return result;
}

bool CGlobal::isProcessAlive(int processId)
{
    // 0 and negative ids name process groups, never the one process a caller waits for.
    if (processId <= 0)
        return false;
    // Signal 0 only tests and sends nothing. A refusal for lack of rights proves that the process
    // exists, so only ESRCH counts as gone. A child that ended but was not reaped still counts as
    // alive.
    return ::kill(processId, 0) == 0 || errno != ESRCH;
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty word
// becomes '' and so remains an argument.
QString CGlobal::quoteShellWord(const QString &word)
{
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

bool CGlobal::isProcessRunning(const QString &name)
{
    QStringList lines;
    // If ps cannot be run the answer is false, the same as for a process that is not there.
    if (!readProcessList(QStringList(), lines))
        return false;
    // escape makes dots and the like literal. The name must be followed by a blank or the line
    // end, but anything may precede it: kol_service_x86 is also found in nvkol_service_x86, and a
    // path before the name does no harm.
    QRegularExpression pattern(QRegularExpression::escape(name) + QStringLiteral("($|\\s)"));
    for (const QString &line : lines) {
        if (pattern.match(line.trimmed()).hasMatch())
            return true;
    }
    return false;
}

bool CGlobal::isUpdateManagerServiceRunning()
{
    // Each name costs a run of ps until one is found.
    for (const char *name : kUpdateManagerServices) {
        if (isProcessRunning(QString::fromLatin1(name)))
            return true;
    }
    return false;
}

bool CGlobal::countRunningInstances(int &serviceCount, int &otherCount)
{
    // Both counts are reset before ps runs, so after a failure they are 0 and not left from an
    // earlier call.
    serviceCount = 0;
    otherCount = 0;
    QStringList lines;
    if (!readProcessList({QStringLiteral("-fC"), QStringLiteral("vyn")}, lines))
        return false;
    for (const QString &line : lines) {
        QString simplified = line.simplified();
        // Starts at the last "vyn" of the line, which skips user, times and folders before it. The
        // search ignores case but the comparisons below do not, so VYN/svc is not counted.
        int at = simplified.lastIndexOf(QLatin1String("vyn"), -1, Qt::CaseInsensitive);
        if (at < 0)
            continue;
        QString rest = simplified.mid(at).trimmed();
        QStringList parts = rest.split(QLatin1Char('/'));
        // A slash is looked for first: vyn/svc counts as the service, and any other text with a
        // slash is counted nowhere.
        if (parts.size() >= 2) {
            if (parts[0].trimmed() == QLatin1String("vyn") && parts[1].trimmed() == QLatin1String("svc"))
                ++serviceCount;
            continue;
        }
        // Without a slash, vyn-x or "vyn -x" counts as another instance; a bare vyn does not.
        parts = rest.split(QLatin1Char('-'));
        if (parts.size() >= 2 && parts[0].trimmed() == QLatin1String("vyn"))
            ++otherCount;
    }
    return true;
}

bool CGlobal::isServiceRunning()
{
    int serviceCount = 0;
    int otherCount = 0;
    // A failed process list reads as not running.
    return countRunningInstances(serviceCount, otherCount) && serviceCount >= 1;
}

// Works in two steps: the product name is cut out of the dmidecode text, then the generation out
// of that name. Returns 0 on success; each failure returns 1 and leaves generation unchanged.
int CGlobal::getServerGeneration(QString &generation)
{
    QByteArray output;
    if (!runProcessOutput(QString(), QStringLiteral("dmidecode"), {QStringLiteral("-t"), QStringLiteral("1")}, output,
                          kProbeTimeoutMs))
        return 1;
    QString text = QString::fromUtf8(output.constData());
    // The option lets a dot cross line breaks, so the pattern can span several lines of the
    // listing.
    QRegularExpressionMatch product =
        QRegularExpression(QLatin1String(vynconst::kProductNamePattern), QRegularExpression::DotMatchesEverythingOption)
            .match(text);
    if (!product.hasMatch())
        return 1;
    QRegularExpressionMatch found = QRegularExpression(QLatin1String(vynconst::kGenerationPattern)).match(product.captured(1));
    if (!found.hasMatch())
        return 1;
    generation = found.captured(1);
    return 0;
}
