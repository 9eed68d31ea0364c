// The post-deploy activation alone (restore, timing, results file and states, the verify step
// scripted to 34) after the update manager's fake install over 50 and 500 components, against
// the simulator; the controller requests of one activation are given as a counter.
#include "installcommandexecutor_itest_support.h"

#include "kol/nvkoladapter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace installtest;

QJsonArray components(int count)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("component-%1.kpak").arg(i);
        list.append(QJsonObject{{"filename", name},
                                {"name", QStringLiteral("Component number %1").arg(i)},
                                {"version", QStringLiteral("2.%1").arg(i)},
                                {"installedversion", QStringLiteral("1.%1").arg(i)},
                                {"typeofcomponent", i % 2 ? "Firmware" : "Software"},
                                {"success", true}});
    }
    return list;
}

// The deploy executor's test fixture, run outside the test runner.
class CPostDeployBench : public InstallTest
{
public:
    CPostDeployBench() { SetUp(); }
    ~CPostDeployBench() override { TearDown(); }
    void TestBody() override {}

    // A staged direct deploy that the fake installs with that many components, all successful.
    void install(int count)
    {
        prepare(Json::Value(), members({{"DirectDeploy", true}}));
        stageUpdateManager();
        scenario(QJsonObject{{"version", "8.8.0"}, {"deploy", QJsonObject{{"exit", 0}, {"components", components(count)}}}});
        CNVKOLAdapter(staging, staging, metadata.get(), false, true).install();
    }
    int activate()
    {
        return CInstallCommandExecutor::performPostDeployActivation(executor.get(), metadata.get(), adapter.get(),
                                                                    zep.get(), false, false, false, registerStep,
                                                                    reboot, verify);
    }
    size_t requestCount() const { return service->requests().size(); }
    // Activated with 34, that many components in the system inventory.
    bool activated(int result, int count) const
    {
        return result == 34 && stateNow() == "Activated" && inventoryNow()["ComponentCount"].asInt() == count;
    }
};

void check(bool ok, const char *what)
{
    if (ok)
        return;
    std::fprintf(stderr, "post-deploy bench: %s\n", what);
    std::abort();
}

void BM_PostDeployActivation(benchmark::State &state)
{
    check(CGlobal::loadLibcrypto3() == 0, "libcrypto 3 did not load");
    CPostDeployBench bench;
    size_t requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench.install(int(state.range(0)));
        const size_t before = bench.requestCount();
        int result = 0;
        standardOutputOf([&] {
            state.ResumeTiming();
            result = bench.activate();
            state.PauseTiming();
        });
        requests = bench.requestCount() - before;
        check(bench.activated(result, int(state.range(0))), "not \"Activated\" with 34 over every component");
        state.ResumeTiming();
    }
    state.counters["requests"] = double(requests);
}

BENCHMARK(BM_PostDeployActivation)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace
