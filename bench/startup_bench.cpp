// The program's start: "vyn -version" from its cold start (the whole start sequence against the
// simulator and the host-tool fakes) beside a reference program that does only the unavoidable
// work, and the service's resident memory once its first tick has ended. The programs' syslog
// lines go to a receiver of the benchmark's own.
#include "privatesyslog.h"

#include "ctrlsim/embeddeddefault.h"

#include "../testsupport/fakes.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Launches whole programs under a prepared host root and measures them from outside. The static
// CBenchHost behind host() sets VYN_ROOT and installs the fake tools, and the child processes
// inherit that environment, so host() has to be called before anything is started. Two benchmarks
// time a process from launch to exit through runToEnd; the third waits for a line in the service's
// log and then reads its memory from /proc. A program that does not behave ends the entire run
// through fail() instead of skipping one benchmark.
const char kListing[] = "0000:02:00.0 1f2e:0c11 1f2e:00a1 11/ / A V nvtesk Tesk Mk11\n";

// abort() runs no destructors, so the temporary host root stays on disk after a failure.
[[noreturn]] void fail(const QString &what)
{
    std::fprintf(stderr, "%s\n", qPrintable(what));
    std::abort();
}

// A host root with the data files and libcrypto, the fakes first on PATH, the private syslog
// receiver in place, the simulator started.
class CBenchHost
{
public:
    CBenchHost() : m_fakes(m_dir.path()), m_syslog(m_dir.path())
    {
        // Not fatal: the timings can still be taken, only the destination of the syslog lines
        // changes.
        if (!m_syslog.error().isEmpty())
            std::fprintf(stderr, "No private syslog receiver, syslog lines go to the console: %s\n",
                         qPrintable(m_syslog.error()));
        ::setenv("VYN_ROOT", m_dir.path().toLocal8Bit().constData(), 1);
        for (const char *dir : {"/opt/vyn/bin", "/opt/vyn/tmp", "/opt/vyn/vital", "/var/run/vmware", "/tmp", "/usr/lib64"})
            QDir().mkpath(m_dir.path() + dir);
        copyDataFiles();
        // A link to the machine's real library at the place below the host root where the
        // reference program loads it from.
        QFile::link(QStringLiteral("/usr/lib/x86_64-linux-gnu/libcrypto.so.3"),
                    m_dir.path() + QStringLiteral("/usr/lib64/libcrypto.so.3"));
        // The reference program runs these same two commands and exits with 1 on empty output, so
        // both answers must have some text.
        m_fakes.answer(QStringLiteral("lspci"), {"-p"}, kListing);
        m_fakes.answer(QStringLiteral("vmware"), {"-v"}, "VMware ESXi 8.0.2 build-22380479\n");
        std::string error;
        if (!m_simulator.start(&error))
            fail(QString::fromStdString(error));
    }
    QString path(const QString &hostPath) const { return m_dir.path() + hostPath; }
    long syslogLines() const { return m_syslog.lines(); }

private:
    void copyDataFiles() const
    {
        const QString source = QStringLiteral(VYN_DATA_DIR);
        QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString copy = m_dir.path() + QStringLiteral("/opt/vyn/data") + file.mid(source.size());
            QDir().mkpath(QFileInfo(copy).path());
            QFile::copy(file, copy);
        }
    }

    // Declared first because the fakes and the syslog receiver are constructed with its path, and
    // destroyed last for the same reason.
    QTemporaryDir m_dir;
    CHostFakes m_fakes;
    CPrivateSyslog m_syslog;
    ctrlsim::CEmbeddedDefault m_simulator;
};

CBenchHost &host()
{
    static CBenchHost instance;
    return instance;
}

void runToEnd(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // Also true when the program could not be started at all, as waitForFinished then returns
    // false.
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        fail(program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll()));
}

void BM_VersionColdStart(benchmark::State &state)
{
    // This first call also builds the host if needed, which keeps the set-up out of the timed
    // loop.
    const long linesBefore = host().syslogLines();
    for (auto _ : state)
        runToEnd(QStringLiteral(VYN_EXECUTABLE), {QStringLiteral("-version")});
    // kAvgIterations divides by the number of runs: 30 new lines over 10 iterations are reported
    // as 3.
    state.counters["syslog_lines"] =
        benchmark::Counter(double(host().syslogLines() - linesBefore), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_VersionColdStart)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ReferenceStart(benchmark::State &state)
{
    // Called for its effects alone, so the reference finds its environment even when a filter
    // selects just this benchmark.
    host();
    for (auto _ : state)
        runToEnd(QStringLiteral(STARTUP_REFERENCE), QStringList());
}
BENCHMARK(BM_ReferenceStart)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// VmRSS of the process in kB; 0 when it cannot be read.
long residentKilobytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // A line such as "VmRSS:   51200 kB" loses its six-character label and the blanks around it,
    // and the first word, 51200, is converted. Text that is no number gives 0.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

void BM_ServiceResidentMemoryAfterFirstTick(benchmark::State &state)
{
    const QString log = host().path(QStringLiteral("/opt/vyn/tmp/vynservice_1.log"));
    for (auto _ : state) {
        // The log of an earlier iteration already contains the awaited line and would make the new
        // service look finished at once.
        QFile::remove(log);
        QProcess service;
        service.start(QStringLiteral(VYN_EXECUTABLE), QStringList());
        QElapsedTimer timer;
        timer.start();
        // Reopens and rereads the log on each call, as the service keeps writing to it. A log that
        // does not exist yet counts as not ended.
        auto tickEnded = [&log] {
            QFile file(log);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains("PollingIntervalInMinutes=");
        };
        while (!tickEnded() && timer.elapsed() < 120000)
            QThread::msleep(20);
        // Asked once more, because the line may have arrived during the last 20 ms sleep before
        // the deadline.
        if (!tickEnded())
            fail(QStringLiteral("the service's first tick did not end"));
        // Read while the service is still alive, since its /proc entry goes with it. 51200 kB
        // becomes 50 MB. Each iteration overwrites the counter, so the report shows the last one.
        state.counters["rss_MB"] = double(residentKilobytes(service.processId())) / 1024.0;
        ::kill(pid_t(service.processId()), SIGTERM);
        // Lets the service finish before the next iteration removes the log and starts another
        // one.
        service.waitForFinished(15000);
    }
}
BENCHMARK(BM_ServiceResidentMemoryAfterFirstTick)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
