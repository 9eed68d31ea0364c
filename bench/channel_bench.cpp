// Request/answer exchanges with the controller simulator over the channel: protected
// (AES-256-GCM with the session token) beside the same exchange on an unprotected channel.
#include "quibchannel.h"
#include "quibsecurity.h"

#include "benchsim.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

const int kExchanges = 10000;

// One simulator under a temporary host root, a logged-in secured channel and a plain one.
struct SChannels
{
    std::string root;
    std::unique_ptr<ctrlsim::CSimulator> sim;
    HCHANNEL secured = nullptr;
    HCHANNEL plain = nullptr;

    SChannels()
    {
        root = benchsim::makeHostRoot("channel_bench");
        sim = benchsim::startSimulator({{"bench", "bench-password", 0x1F}});
        QuibInitialize(nullptr);
        std::string user = "bench", password = "bench-password";
        nvsrv::CredentialRecord record{};
        record.type = nvsrv::QUIB_CredentialType_UserAndPassword;
        record.fields.user = user.data();
        record.fields.password = password.data();
        if (QuibUseCredentials(&record) != 0 || QuibCreateSpecial(&secured, 0) != 0 || QuibCreateSpecial(&plain, 2) != 0)
            std::abort();
        // The first exchange of each opens its node; the secured one negotiates and logs in.
        uint8_t answer[64];
        if (exchange(secured, answer) != 0 || exchange(plain, answer) != 0)
            std::abort();
    }

    static int exchange(HCHANNEL channel, uint8_t (&answer)[64])
    {
        uint8_t request[16] = {};
        const QUIBHDR header{sizeof request, 0x2468, 0x0124, 0, 0};
        std::memcpy(request, &header, sizeof header);
        return QuibPacketExchange(channel, request, answer, sizeof answer);
    }
};

SChannels *s_channels = nullptr;

void removeChannels()
{
    QuibClose(s_channels->secured);
    QuibClose(s_channels->plain);
    QuibTerminate();
    s_channels->sim.reset();
    std::filesystem::remove_all(s_channels->root);
    delete s_channels;
}

SChannels &channels()
{
    if (!s_channels) {
        s_channels = new SChannels;
        std::atexit(removeChannels);
    }
    return *s_channels;
}

void exchanges(benchmark::State &state, HCHANNEL channel)
{
    uint8_t answer[64];
    for (auto _ : state) {
        if (SChannels::exchange(channel, answer) != 0) {
            state.SkipWithError("the exchange failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ProtectedExchange(benchmark::State &state)
{
    exchanges(state, channels().secured);
}

void BM_PlainExchange(benchmark::State &state)
{
    exchanges(state, channels().plain);
}

} // namespace

BENCHMARK(BM_ProtectedExchange)->Iterations(kExchanges)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainExchange)->Iterations(kExchanges)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Measured (Release, wall time, shared 15-core machine under other builds, medians of 7, two runs):
// a protected exchange took 41.6 and 31.6 us, i.e. 24,000 and 31,600 exchanges per second, beside
// 21.6 and 21.5 us (46,300 per second) for the same exchange unprotected: protection costs 1.5 to 1.9
// times a plain exchange. Single runs while the machine was busiest spread from 40 to 360 us.
