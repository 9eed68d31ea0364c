// The candidate-component copy of a stage: 500 packages of 4 MiB (2 GiB) from a fake debranded image
// into an empty staging directory on the same file system, beside cp of the same files. The staging
// directory is removed, untimed, before every run.
#include "kdpimage.h"
#include "kol/stagecommandexecutor.h"
#include "platform/securityutilitylinux.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

const int kComponents = 500;
const int kComponentSize = 4 << 20;

// The step under measurement within reach.
class CCopyingStage : public CStageCommandExecutor
{
public:
    CCopyingStage()
        : CStageCommandExecutor(false, true, nullptr, nullptr, nullptr, QSharedPointer<CSecurityUtilityLinux>::create(),
                                false, false)
    {
    }
    using CStageCommandExecutor::copyComponents;
};

// A host root with the image's package folder and the staging directory beside it.
class CImageRoot
{
public:
    CImageRoot() : m_staging(m_root.path() + "/opt/vyn/tmp/stagingdirectory")
    {
        ::setenv("VYN_ROOT", m_root.path().toLocal8Bit().constData(), 1);
        CKdpImageOptions options;
        for (int i = 0; i < kComponents; ++i)
            options.components.append({QStringLiteral("component%1.rpm").arg(i, 3, 10, QLatin1Char('0')), kComponentSize});
        m_image = std::make_unique<CKdpImage>(QStringLiteral("/run/media/KDP"), kdpTestKey(), options);
    }
    ~CImageRoot()
    {
        m_image.reset();
        ::unsetenv("VYN_ROOT");
    }

    QString source() const { return m_image->sourceDirectory(); }
    QString staging() const { return m_staging; }
    bool emptyStaging() const { return QDir(m_staging).removeRecursively() && QDir().mkpath(m_staging); }
    bool stagedAll() const { return QDir(m_staging).entryList({QStringLiteral("*.rpm")}, QDir::Files).size() == kComponents; }

private:
    QTemporaryDir m_root;
    QString m_staging;
    std::unique_ptr<CKdpImage> m_image;
};

const CImageRoot &imageRoot()
{
    static const CImageRoot root;
    return root;
}

// Times one copy into an emptied staging directory a run.
template <class Copy>
void timeCopy(benchmark::State &state, Copy copy)
{
    const CImageRoot &root = imageRoot();
    for (auto _ : state) {
        state.PauseTiming();
        if (!root.emptyStaging()) {
            state.SkipWithError("the staging directory could not be emptied");
            return;
        }
        state.ResumeTiming();
        const bool done = copy(root);
        state.PauseTiming();
        if (!done || !root.stagedAll()) {
            state.SkipWithError("the components were not copied");
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * qint64(kComponents) * kComponentSize);
}

void BM_CopyComponents(benchmark::State &state)
{
    timeCopy(state, [](const CImageRoot &root) {
        CCopyingStage stage;
        HIntentList installSet;
        bool activated = false;
        return stage.copyComponents(root.source(), root.staging(), installSet, {}, false, true, activated) == 34;
    });
}
BENCHMARK(BM_CopyComponents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CpTool(benchmark::State &state)
{
    timeCopy(state, [](const CImageRoot &root) {
        const QString command = QStringLiteral("cp -- \"$0\"/*.rpm \"$0\"/bp_baseline.xml \"$1\"/");
        return QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), command, root.source(), root.staging()}) == 0;
    });
}
BENCHMARK(BM_CpTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
