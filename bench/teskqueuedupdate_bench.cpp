// The reboot query of ACTIVATE in task-queue mode over a queue of 20 and of 200 members in the
// simulator, none of them a pending firmware item, so that every member is read once. Time per
// member should stay flat.
#include "taskqueuebench.h"

#include "taskqueue/teskqueuedupdateexecutor.h"

#include <benchmark/benchmark.h>

namespace {

void BM_RebootQuery(benchmark::State &state)
{
    taskqueuebench::CQueueBench &b = taskqueuebench::bench();
    const int members = int(state.range(0));
    b.fill(members);
    CTESKQueuedUpdateExecutor queued(false, true, b.metadata.get(), b.adapter.get(), nullptr, nullptr, nullptr, true,
                                     false, QString());
    for (auto _ : state)
        if (queued.isRebootDetected())
            state.SkipWithError("a reboot was detected");
    state.counters["per_member"] = benchmark::Counter(double(members),
                                                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RebootQuery)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

} // namespace
