// A single-member write into a settings record of about 4 KB (load, change, fsync, rename, under the
// records lock) beside the floor of any atomic save: a bare write, fsync, rename and directory fsync
// of the same bytes. Runs in a directory below the working directory, so on its file system.
#include "hintent/chintent.h"
#include "hintent/cvynsettingsdata.h"
#include "state/jsonInterface.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct BenchRoot
{
    BenchRoot()
    {
        ::setenv("VYN_ROOT", QFile::encodeName(dir.path()).constData(), 1);
        QDir().mkpath(vital());
        HSharedPtr record(new CVYNSettingsData);
        for (int i = 0; record->toJsonText().size() < 4096; ++i)
            record->setString(QStringLiteral("Padding%1").arg(i), QStringLiteral("value of some length %1").arg(i));
        bool ok = false;
        CHIntent::saveToJsonFile(record, QStringLiteral("CVYNSettingsData"), ok);
        bytes = record->toJsonText().toUtf8();
    }
    QString vital() const { return dir.path() + QStringLiteral("/opt/vyn/vital"); }

    QTemporaryDir dir{QDir::currentPath() + QStringLiteral("/jsoninterface_bench.XXXXXX")};
    QByteArray bytes;
};

BenchRoot &root()
{
    static BenchRoot r;
    return r;
}

void SingleMemberWrite(benchmark::State &state)
{
    const BenchRoot &bench = root();
    CJsonInterface store(false, false, nullptr);
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.setInteger(QStringLiteral("CVYNSettingsData"), QStringLiteral("StageRetryCount"),
                                                  ++n, QString(), false));
    state.SetLabel(std::to_string(bench.bytes.size()) + " bytes");
}

void BareAtomicSave(benchmark::State &state)
{
    const QByteArray target = QFile::encodeName(root().vital() + QStringLiteral("/bare.json"));
    const QByteArray temporary = target + ".tmp";
    const QByteArray directory = QFile::encodeName(root().vital());
    const QByteArray &bytes = root().bytes;
    for (auto _ : state) {
        const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        benchmark::DoNotOptimize(::write(fd, bytes.constData(), size_t(bytes.size())));
        ::fsync(fd);
        ::close(fd);
        ::rename(temporary.constData(), target.constData());
        const int dirFd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

BENCHMARK(SingleMemberWrite)->UseRealTime();
BENCHMARK(BareAtomicSave)->UseRealTime();

} // namespace
