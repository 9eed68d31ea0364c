// The queue status inventory of STATUS in task-queue mode over an expanded queue and repository of
// 20 and of 200 items, through the simulator: the two collection reads, the matching and the
// printed report (standard output to /dev/null). Time per item should stay flat.
#include "taskqueuebench.h"

#include "taskqueue/quarrinstatuscommandexecutor.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

void BM_QueueInventory(benchmark::State &state)
{
    taskqueuebench::CQueueBench &b = taskqueuebench::bench();
    const int items = int(state.range(0));
    b.fill(items);
    const int null = ::open("/dev/null", O_WRONLY);
    const int saved = ::dup(STDOUT_FILENO);
    for (auto _ : state) {
        CQuarrinStatusCommandExecutor status(false, true, b.metadata.get(), false, false);
        std::fflush(stdout);
        ::dup2(null, STDOUT_FILENO);
        status.getExpandedUpdateTask();
        status.getExpandedComponentInfo();
        status.printInventoryReport();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
    }
    ::close(saved);
    ::close(null);
    state.counters["per_item"] =
        benchmark::Counter(double(items), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueInventory)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

} // namespace
