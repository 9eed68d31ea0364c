// GETs of a small Redfish resource from the simulator's Redfish service: through the BLOB tunnel
// over a protected channel, over HTTPS with a REST session, and the service's own time for the
// same request text.
#include "redfish.h"

#include "ctrlsim/httpsserver.h"
#include "ctrlsim/redfishservice.h"

#include "benchsim.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

const char kResource[] = "/redfish/v1/Managers/1";

using benchsim::fail;

// A simulator and its HTTPS face under a temporary host root, and a logged-in client on each.
struct SBench
{
    std::string root;
    std::unique_ptr<ctrlsim::CSimulator> sim;
    std::unique_ptr<ctrlsim::CHttpsServer> https;
    ctrlsim::CRedfishService service;
    std::unique_ptr<redfish::Client> local;
    std::unique_ptr<redfish::Client> network;
    std::string requestText;

    SBench()
    {
        root = benchsim::makeHostRoot("redfish_bench");
        https = benchsim::startHttpsFace(root);
        sim = benchsim::startSimulator({{"admin", "s3cret!", 0x1F}});
        service.setAccounts({{"admin", "s3cret!"}});
        service.attachTunnel(sim->controller().blobs());
        service.attachHttps(*https);

        local = std::make_unique<redfish::Client>("LOCAL:");
        network = std::make_unique<redfish::Client>(("https://127.0.0.1:" + std::to_string(https->port())).c_str());
        if (local->Login("admin", "s3cret!") != 0 || network->Login("admin", "s3cret!") != 0)
            fail("login");
        nvsrv::HttpResponse response;
        if (local->Transaction("GET", kResource, nullptr, nullptr, 0, response) != 0)
            fail("tunnel GET");
        requestText = service.requests().back().raw;
    }

    ~SBench()
    {
        local.reset();
        network.reset();
        https.reset();
        sim.reset();
        std::filesystem::remove_all(root);
    }
};

SBench &bench()
{
    return benchsim::instance<SBench>();
}

void get(benchmark::State &state, redfish::Client &client)
{
    nvsrv::HttpResponse response;
    for (auto _ : state) {
        if (client.Transaction("GET", kResource, nullptr, nullptr, 0, response) != 0) {
            state.SkipWithError("the GET failed");
            break;
        }
    }
    bench().sim->controller().clearPackets();
}

void BM_TunnelledGet(benchmark::State &state)
{
    get(state, *bench().local);
}

void BM_HttpsGet(benchmark::State &state)
{
    get(state, *bench().network);
}

// The service's own share of a tunnelled GET: the same request text answered directly.
void BM_ServiceOnly(benchmark::State &state)
{
    SBench &b = bench();
    ctrlsim::CRedfishCaller caller;
    caller.tunnel = true;
    caller.extraTokens.insert(b.local->AuthToken().CStr());
    for (auto _ : state)
        benchmark::DoNotOptimize(b.service.handleText(b.requestText, caller));
}

} // namespace

BENCHMARK(BM_TunnelledGet)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HttpsGet)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ServiceOnly)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Measured (Release, wall time, shared 15-core machine, two runs of 1,000 GETs each): a tunnelled GET
// took 302 and 347 us, an HTTPS GET on a kept-alive connection 389 and 323 us, and the service's own
// answer 18 to 22 us of that: about 0.3 ms a tunnelled GET beyond the simulator's time, against a goal
// of 2 ms. The client's CPU share is 55 to 80 us a GET; the rest is the thread wake-ups of the
// exchanges.
