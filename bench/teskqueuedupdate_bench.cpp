// The reboot query of ACTIVATE in task-queue mode over a queue of 20 and of 200 members in the
// simulator, none of them a pending firmware item, so that every member is read once; and one walk
// of the queued-update executor over 20 and 200 completed items with component links, each item
// and its component read once. Time per member should stay flat.
#include "taskqueuebench.h"

#include "deploy/clearstagingdirectorycommandexecutor.h"
#include "deploy/rebootcommandexecutor.h"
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

bool isMemberOf(const std::string &target, const std::string &collection)
{
    return target.size() > collection.size() && target.compare(0, collection.size(), collection) == 0;
}

// GETs of the queue's items and of the repository's components since the first request given.
size_t itemReads(const std::vector<ctrlsim::CHttpRequestSeen> &seen, size_t first)
{
    size_t reads = 0;
    for (size_t i = first; i < seen.size(); ++i)
        reads += seen[i].method == "GET"
                 && (isMemberOf(seen[i].target, taskqueuebench::kItems)
                     || isMemberOf(seen[i].target, taskqueuebench::kRepository));
    return reads;
}

void BM_QueueWalk(benchmark::State &state)
{
    taskqueuebench::CQueueBench &b = taskqueuebench::bench();
    const int items = int(state.range(0));
    b.fill(items, "Complete", true);
    // The agent's pages into its local records, as the service tick leaves them before the walk.
    if (b.metadata->syncFromZEP(true, true, true, true) != 0) {
        state.SkipWithError("the pages were not read");
        return;
    }
    const auto clear = QSharedPointer<CClearStagingDirectoryCommandExecutor>::create(false, true, b.metadata.get(), true,
                                                                                     true);
    const auto reboot = QSharedPointer<CRebootCommandExecutor>::create(false, true, b.metadata.get(), false, true);
    CTESKQueuedUpdateExecutor queued(false, true, b.metadata.get(), b.adapter.get(), clear, reboot, nullptr, false, false,
                                     QString());
    // One walk outside the timing, for the controller's requests it makes.
    const size_t first = b.service.requests().size();
    const int walked = queued.execute();
    if (walked != 0) {
        state.SkipWithError(("the walk failed with " + std::to_string(walked)).c_str());
        return;
    }
    const std::vector<ctrlsim::CHttpRequestSeen> seen = b.service.requests();
    for (auto _ : state)
        if (queued.execute() != 0)
            state.SkipWithError("the walk failed");
    state.counters["requests_per_item"] = double(seen.size() - first) / items;
    state.counters["item_gets_per_item"] = double(itemReads(seen, first)) / items;
    state.counters["per_item"] = benchmark::Counter(double(items),
                                                    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Wall time: the walk waits on the simulator and on the host's process list.
BENCHMARK(BM_QueueWalk)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
