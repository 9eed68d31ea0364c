// Finding the bundle in a component zip of 10 MB and of 100 MB: CInstall::validateBundleZip beside
// the unzip tool on the same archive. The bundle check runs a stand-in esxcli that accepts it.
#include "global/global.h"
#include "taskqueue/install.h"

#include "../testsupport/zipbuilder.h"
#include "unziptool.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>


#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>


namespace {

using benchunzip::runUnzipTool;

QByteArray noise(int size, uint64_t seed)
{
    // The zero fill matters only for a tail shorter than 8 bytes, which the loop leaves untouched.
    // Sizes in whole megabytes have no such tail.
    QByteArray bytes(size, '\0');
    // The state must not be zero, since the shifts and xors below would keep it zero for good. The
    // added 1 covers seed 0.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (int i = 0; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        memcpy(bytes.data() + i, &state, 8);
    }
    return bytes;
}

// A host root with the log directory and the esxcli stand-in first on PATH, and a component zip
// of about megabytes MB holding one bundle.
class CComponent
{
public:
    explicit CComponent(int megabytes) : m_stage(m_root.path() + "/stage")
    {
        ::setenv("VYN_ROOT", QFile::encodeName(m_root.path()).constData(), 1);
        QDir().mkpath(m_root.path() + "/opt/vyn/tmp");
        QDir().mkpath(m_root.path() + "/bin");
        QDir().mkpath(m_stage);
        CGlobal::initLogDirectory();
        QFile esxcli(m_root.path() + "/bin/esxcli");
        m_ok = esxcli.open(QIODevice::WriteOnly) && esxcli.write("#!/bin/sh\nexit 0\n") > 0;
        esxcli.close();
        // The script is closed before it becomes executable, because Linux refuses to run a file
        // that is still open for writing.
        esxcli.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        ::setenv("PATH", QFile::encodeName(m_root.path() + "/bin:" + QString::fromLocal8Bit(std::getenv("PATH")))
                             .constData(), 1);
        const QString inner = m_root.path() + "/inner.zip";
        {
            CZipBuilder zip(inner);
            // The shift turns megabytes into bytes: 10 << 20 is 10,485,760. Noise barely
            // compresses, so the archive stays near that size, and seeding with the size gives the
            // same payload on every run. The archive has to be closed before innerFile reads it
            // back.
            m_ok = m_ok && zip.add("payload.vib", noise(megabytes << 20, uint64_t(megabytes))) && zip.close();
        }
        QFile innerFile(inner);
        m_ok = m_ok && innerFile.open(QIODevice::ReadOnly);
        CZipBuilder zip(path());
        m_ok = m_ok && zip.add("esxbundle_1.0.0-1OEM.700_1.zip", innerFile.readAll())
               && zip.add("metadata.zip", "metadata") && zip.close();
    }
    bool ok() const { return m_ok; }
    QString stage() const { return m_stage; }
    QString path() const { return m_stage + "/comp.zip"; }
    QString unpacked() const { return m_stage + "/comp"; }
    qint64 size() const { return QFileInfo(path()).size(); }

private:
    // Declared before m_stage, whose initializer reads its path. The whole tree is deleted with
    // this object.
    QTemporaryDir m_root;
    QString m_stage;
    bool m_ok = false;
};

CComponent &component(int megabytes)
{
    // One component per size, built on first use and kept until exit, so both benchmarks read the
    // same archive. VYN_ROOT and the front of PATH follow the component built last.
    static std::map<int, std::unique_ptr<CComponent>> made;
    auto &entry = made[megabytes];
    if (!entry)
        entry.reset(new CComponent(megabytes));
    return *entry;
}

template <typename Find>
void findBundle(benchmark::State &state, Find find)
{
    CComponent &made = component(int(state.range(0)));
    if (!made.ok()) {
        state.SkipWithError("could not write the component");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass starts without the unpacked directory, and the clock is stopped so that
        // deleting it is not measured.
        QDir(made.unpacked()).removeRecursively();
        state.ResumeTiming();
        if (!find(made)) {
            state.SkipWithError("no bundle found");
            return;
        }
    }
    // Throughput counts the bytes of the archive, not of what is unpacked.
    state.SetBytesProcessed(state.iterations() * made.size());
    QDir(made.unpacked()).removeRecursively();
}

void BM_ValidateBundleZip(benchmark::State &state)
{
    CInstall install;
    findBundle(state, [&install](const CComponent &made) {
        QString name = "comp.zip";
        QString location = made.stage();
        return install.validateBundleZip(name, location);
    });
}

void BM_UnzipTool(benchmark::State &state)
{
    findBundle(state, [](const CComponent &made) { return runUnzipTool(made.path(), made.unpacked()) == 0; });
}

// Arg is the size in megabytes. Wall time is used because CPU time would leave out the work of
// child processes.
BENCHMARK(BM_ValidateBundleZip)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UnzipTool)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
