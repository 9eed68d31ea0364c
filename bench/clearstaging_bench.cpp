// CLEARSTAGING of a staging directory of 10,000 files in 100 sub-directories, beside rm -rf and
// mkdir of the same tree. The tree is built again, untimed, before every run.
#include "deploy/clearstagingdirectorycommandexecutor.h"
#include "state/jsonInterface.h"
#include "state/vynmetadatainterface.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// Times two ways of emptying a directory tree on equal terms. CStagingRoot points the process-wide
// VYN_ROOT at a temporary directory and writes the records there, and timeEmptying alternates
// fill(), the timed clear and isEmpty(). The two benchmarks differ only in the callable they pass:
// one runs the command executor in this process, the other starts two child processes.
const int kDirectories = 100;
const int kFilesEach = 100;

// A host root holding the staging directory and the two records the command reads.
class CStagingRoot
{
public:
    CStagingRoot() : m_staging(m_root.path() + "/staging")
    {
        ::setenv("VYN_ROOT", m_root.path().toLocal8Bit().constData(), 1);
        QDir().mkpath(m_root.path() + "/opt/vyn/vital");
        QDir().mkpath(m_root.path() + "/opt/vyn/tmp");
        // The record names the directory as seen from the host root, while m_staging carries the
        // full path: with a root of /tmp/x, "/staging" here is /tmp/x/staging there.
        writeRecord("CVYNData", R"({"StagingDirectory": "/staging", "isWriteSynced": true})");
        writeRecord("CVYNSettingsData", R"({"RequestStatus": "Idle", "isWriteSynced": true})");
    }
    ~CStagingRoot() { ::unsetenv("VYN_ROOT"); }

    bool fill() const
    {
        QDir().mkpath(m_staging);
        const QByteArray payload(512, 'x');
        for (int d = 0; d < kDirectories; ++d) {
            const QString directory = QStringLiteral("%1/component%2").arg(m_staging).arg(d);
            if (!QDir().mkpath(directory))
                return false;
            for (int f = 0; f < kFilesEach; ++f) {
                QFile file(QStringLiteral("%1/file%2.bin").arg(directory).arg(f));
                if (!file.open(QIODevice::WriteOnly) || file.write(payload) != payload.size())
                    return false;
            }
        }
        return true;
    }
    // A missing directory counts as a failure, so a clear has to leave the directory itself in
    // place. Hidden entries count as leftovers too.
    bool isEmpty() const
    {
        const QDir dir(m_staging);
        return dir.exists() && dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    QString staging() const { return m_staging; }

private:
    void writeRecord(const QString &cls, const QByteArray &text) const
    {
        QFile file(m_root.path() + "/opt/vyn/vital/" + cls + ".json");
        if (file.open(QIODevice::WriteOnly))
            file.write(text);
    }

    // Must stay declared before m_staging, whose initializer reads this path.
    QTemporaryDir m_root;
    QString m_staging;
};

// Times one emptying of a freshly built tree a run.
template <class Clear>
void timeEmptying(benchmark::State &state, const CStagingRoot &root, Clear clear)
{
    for (auto _ : state) {
        state.PauseTiming();
        if (!root.fill()) {
            state.SkipWithError("the tree could not be built");
            return;
        }
        state.ResumeTiming();
        const bool done = clear();
        // The check walks the directory, so it stays outside the measured time, as the rebuilding
        // does.
        state.PauseTiming();
        if (!done || !root.isEmpty())
            state.SkipWithError("the staging directory was not emptied");
        state.ResumeTiming();
    }
}

void BM_ClearStagingCommand(benchmark::State &state)
{
    // Declared first, so the environment and both records exist before the interfaces are built,
    // and outlive them.
    CStagingRoot root;
    CJsonInterface json(false, true, nullptr);
    CVYNMetadataInterface metadata(nullptr, &json);
    timeEmptying(state, root, [&] {
        CClearStagingDirectoryCommandExecutor executor(false, true, &metadata, false, false);
        return executor.execute() == 0;
    });
}
BENCHMARK(BM_ClearStagingCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RmAndMkdirTools(benchmark::State &state)
{
    CStagingRoot root;
    timeEmptying(state, root, [&] {
        // rm removes the directory as well, so mkdir has to follow or isEmpty() would report
        // failure.
        return QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), root.staging()}) == 0
               && QProcess::execute(QStringLiteral("mkdir"), {root.staging()}) == 0;
    });
}
BENCHMARK(BM_RmAndMkdirTools)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
