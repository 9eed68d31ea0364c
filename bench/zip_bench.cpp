// Zip extraction of a component bundle of about 500 MB: CGlobal::unzipFile beside the unzip tool
// on the same archive.
#include "global/global.h"

#include "../testsupport/zipbuilder.h"
#include "unziptool.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>


#include <cstdint>
#include <cstdlib>
#include <memory>


namespace {

using benchunzip::runUnzipTool;

const int kBlobFiles = 24;           // already compressed payloads, 16 MiB each
const int kTextFiles = 16;           // text and tables, 32 MiB each
const int kBlobSize = 16 << 20;
const int kTextSize = 32 << 20;

QByteArray noise(int size, uint64_t seed)
{
    QByteArray bytes(size, '\0');
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (int i = 0; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        memcpy(bytes.data() + i, &state, 8);
    }
    return bytes;
}

QByteArray text(int size, uint64_t seed)
{
    static const char *const words[] = {"component", "firmware", "driver", "version", "4.7.0", "vib", "payload",
                                        "<entry", "/>", "checksum=", "\n", "size=", "0x1f2e", "install"};
    QByteArray bytes;
    bytes.reserve(size);
    uint64_t state = seed + 7;
    while (bytes.size() < size) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        bytes += words[(state >> 33) % (sizeof(words) / sizeof(words[0]))];
        bytes += (state >> 20) & 1 ? ' ' : '\t';
        if (((state >> 40) & 31) == 0)
            bytes += QByteArray::number(qulonglong(state >> 8), 16);
    }
    bytes.truncate(size);
    return bytes;
}

// The archive, written once for all runs.
class CBundle
{
public:
    CBundle() : m_path(m_dir.path() + "/bundle.zip")
    {
        CZipBuilder zip(m_path);
        bool ok = zip.addDirectory("payloads/") && zip.addDirectory("docs/");
        for (int i = 0; ok && i < kBlobFiles; ++i)
            ok = zip.add("payloads/part" + QByteArray::number(i) + ".vib", noise(kBlobSize, uint64_t(i)));
        for (int i = 0; ok && i < kTextFiles; ++i)
            ok = zip.add("docs/table" + QByteArray::number(i) + ".xml", text(kTextSize, uint64_t(i)));
        m_ok = ok && zip.close();
    }
    bool ok() const { return m_ok; }
    QString path() const { return m_path; }
    QString scratch() const { return m_dir.path() + "/out"; }
    qint64 size() const { return QFileInfo(m_path).size(); }

private:
    QTemporaryDir m_dir;
    QString m_path;
    bool m_ok = false;
};

CBundle &bundle()
{
    static CBundle instance;
    return instance;
}

template <typename Extract>
void extractBundle(benchmark::State &state, Extract extract)
{
    if (!bundle().ok()) {
        state.SkipWithError("could not write the bundle");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        QDir(bundle().scratch()).removeRecursively();
        state.ResumeTiming();
        if (extract(bundle().path(), bundle().scratch()) != 0) {
            state.SkipWithError("extraction failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bundle().size());
    QDir(bundle().scratch()).removeRecursively();
}

void BM_UnzipFile(benchmark::State &state)
{
    extractBundle(state, [](const QString &archive, const QString &destination) {
        return CGlobal::unzipFile(archive, destination);
    });
}

void BM_UnzipTool(benchmark::State &state)
{
    extractBundle(state, runUnzipTool);
}

BENCHMARK(BM_UnzipTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UnzipFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

// Measured on the 485 MB bundle above (Release, wall time, busy 15-core machine, 5 extractions
// each, two runs): unzipFile 3947 and 4151 ms against `unzip -qq -o` 7867 and 8968 ms, a ratio of
// 1.99 to 2.16 (the tool's time over ours).
