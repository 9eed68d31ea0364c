// A whole STAGE in process on the test clock against the simulator, the fake update manager (450
// of 500 components applicable) and a fake image of 500 packages of 4 MiB (2 GiB), branded and debranded,
// beside the same work done by the tools: cp of the copied files plus sha512sum -c of the checksum
// list (branded), cp of the applicable files (debranded). The staging directory is emptied and the
// request made pending again, untimed, before every run.
#include "stagecommandexecutor_itest_support.h"

#include <QJsonArray>
#include <QProcess>

#include <benchmark/benchmark.h>

using namespace stagetest;

namespace {

const int kComponents = 500;
const int kApplicable = 450;
const int kComponentSize = 4 << 20;

QString componentName(int i)
{
    return QStringLiteral("component%1.kpak").arg(i, 3, 10, QLatin1Char('0'));
}

// The stage fixture outside a test: set up once per benchmark, one image.
class CStageBench : public StageRunTest
{
public:
    explicit CStageBench(bool debranded) : m_debranded(debranded)
    {
        SetUp();
        QJsonArray packages;
        QJsonArray components;
        CKdpImageOptions options;
        options.debranded = debranded;
        for (int i = 0; i < kComponents; ++i) {
            options.components.append({componentName(i), kComponentSize});
            packages.append(componentName(i));
            components.append(i < kApplicable ? QJsonObject{{"filename", componentName(i)}, {"name", componentName(i)},
                                                            {"version", "2.0"}, {"typeofcomponent", "Firmware"}}
                                              : QJsonObject{{"filename", componentName(i)}, {"install", false}});
        }
        setPackages(packages);
        makeImage(options, members({{"SaveLogs", false}}));
        kol->setScenario(QJsonObject{{"version", "8.8.0"}, {"stage", QJsonObject{{"components", components}}}});
    }
    ~CStageBench() override { TearDown(); }
    // Before the host root exists: the library is looked for on the real system.
    static void loadCrypto() { SetUpTestSuite(); }
    void TestBody() override {}

    // An empty staging directory and a pending request.
    void reset()
    {
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
        resetFakes();
        prepare(Json::Value(), members({{"UriBaseline", kImageUri}, {"StageRetryCount", 0}, {"SaveLogs", false}}));
        showImage();
    }
    bool stage() { return run() == 34; }
    int stagedCount() const { return QDir(staging).entryList({QStringLiteral("*.kpak")}, QDir::Files).size(); }
    // The floor: cp into the emptied staging directory, then the checksum check when branded.
    bool tools() const
    {
        const QString source = image->sourceDirectory();
        if (m_debranded) {
            QStringList arguments{QStringLiteral("--")};
            for (int i = 0; i < kApplicable; ++i)
                arguments << source + QLatin1Char('/') + componentName(i);
            arguments << staging;
            return QProcess::execute(QStringLiteral("cp"), arguments) == 0;
        }
        const QString command = QStringLiteral("cp -- \"$0\"/*.kpak \"$0\"/bp_baseline.xml \"$1\"/ && cd \"$1\" && "
                                               "sha512sum --quiet -c \"$2\"");
        return QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), command, source, staging,
                                                        CKdpImage::securityDirectory() + "/kdpUnsignedComponents.sha512"})
               == 0;
    }
    bool isDebranded() const { return m_debranded; }
    // What a failed run showed, for the benchmark's error.
    std::string failure() const
    {
        return QStringLiteral("%1 packages staged; %2").arg(stagedCount()).arg(console.right(400)).toStdString();
    }

private:
    void setPackages(const QJsonArray &names) const
    {
        QFile file(root.path() + "/opt/vyn/data/updatemanager.json");
        if (!file.open(QIODevice::ReadOnly))
            return;
        QJsonObject data = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        data.insert("ComponentPackages", names);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(data).toJson());
    }

    bool m_debranded;
};

template <class Work>
void timeRuns(benchmark::State &state, CStageBench &bench, int expected, Work work)
{
    for (auto _ : state) {
        state.PauseTiming();
        bench.reset();
        state.ResumeTiming();
        const bool done = work();
        state.PauseTiming();
        if (!done || bench.stagedCount() != expected) {
            state.SkipWithError(bench.failure().c_str());
            break;
        }
        state.ResumeTiming();
    }
}

void BM_Stage(benchmark::State &state)
{
    CStageBench::loadCrypto();
    CStageBench bench(state.range(0) != 0);
    timeRuns(state, bench, kApplicable, [&] { return bench.stage(); });
}
BENCHMARK(BM_Stage)->ArgName("debranded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Tools(benchmark::State &state)
{
    CStageBench::loadCrypto();
    CStageBench bench(state.range(0) != 0);
    timeRuns(state, bench, bench.isDebranded() ? kApplicable : kComponents, [&] { return bench.tools(); });
}
BENCHMARK(BM_Tools)->ArgName("debranded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
