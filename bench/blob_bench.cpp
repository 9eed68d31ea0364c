// A 1 MiB BLOB created, written and read back through the controller simulator over a
// protected channel: the time of the round and the number of exchanges it takes.
#include "tolmcommands.h"

#include "benchsim.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const uint32_t kSize = 1024 * 1024;

// One simulator under a temporary host root and a negotiated channel to it.
struct SStore
{
    std::string root;
    std::unique_ptr<ctrlsim::CSimulator> sim;
    TOLM::Channel *holder = nullptr;
    std::vector<uint8_t> data = std::vector<uint8_t>(kSize);

    SStore()
    {
        root = benchsim::makeHostRoot("blob_bench");
        sim = benchsim::startSimulator();
        QuibInitialize(nullptr);
        holder = new TOLM::Channel(0);
        for (uint32_t i = 0; i < kSize; ++i)
            data[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
        // The first command opens the node and negotiates the session key.
        if (holder->LastStatus != 0 || Tesk::BLOB::Create(holder, "tmp", "warm-up", nullptr, nullptr) != 0)
            std::abort();
    }

    // The client's exchanges since the last call.
    size_t takeExchanges()
    {
        size_t n = 0;
        for (const auto &p : sim->controller().packets())
            n += p.fromClient && !p.wire.empty();
        sim->controller().clearPackets();
        return n;
    }
};

SStore *s_store = nullptr;

void removeStore()
{
    delete s_store->holder;
    QuibTerminate();
    s_store->sim.reset();
    std::filesystem::remove_all(s_store->root);
    delete s_store;
}

SStore &store()
{
    if (!s_store) {
        s_store = new SStore;
        std::atexit(removeStore);
    }
    return *s_store;
}

void BM_WriteAndReadOneMiB(benchmark::State &state)
{
    SStore &s = store();
    s.takeExchanges();
    nvsrv::Buffer back;
    size_t exchanges = 0;
    for (auto _ : state) {
        if (Tesk::BLOB::Create(s.holder, "tmp", "bench", nullptr, nullptr) != 0
            || Tesk::BLOB::Write(s.holder, "tmp", "bench", s.data.data(), kSize, nullptr, nullptr) != 0
            || Tesk::BLOB::Read(s.holder, "tmp", "bench", back, nullptr, nullptr) != 0 || back.Length() != kSize) {
            state.SkipWithError("the BLOB round failed");
            break;
        }
        state.PauseTiming();
        exchanges = s.takeExchanges();
        state.ResumeTiming();
    }
    state.counters["exchanges"] = static_cast<double>(exchanges);
    state.counters["MiB/s"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_WriteAndReadOneMiB)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Measured (Release, wall time, shared 15-core machine under other builds, medians of 5 and 7, three
// runs): one round of create, 1 MiB written and read back took 79, 122 and 83 ms, i.e. 16 to 25 MiB/s
// moved, in 552 exchanges (a create, 275 write chunks, an information request and 275 read chunks of
// up to 3,820 bytes): 145 to 220 us an exchange. The client's own work is about a third of that
// (30 to 40 ms CPU a round); the rest is the two thread wake-ups of every socket exchange.
