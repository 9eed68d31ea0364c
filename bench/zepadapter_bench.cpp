// GETs of a small Redfish resource through the adapter's request path (request lock, session
// object, status read per request), beside the same GETs through the Redfish client alone over
// the tunnel and curl against the simulator's HTTPS face.
#include "global/global.h"
#include "redfish.h"
#include "rest/zepadapter.h"

#include "ctrlsim/httpsserver.h"
#include "ctrlsim/redfishservice.h"

#include "benchsim.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

const char kResource[] = "/redfish/v1/Managers/1";
const int kGets = 1000;

using benchsim::fail;

struct SBench
{
    std::string root;
    std::unique_ptr<ctrlsim::CSimulator> sim;
    std::unique_ptr<ctrlsim::CHttpsServer> https;
    ctrlsim::CRedfishService service;
    std::unique_ptr<CZEPAdapter> adapter;
    std::unique_ptr<redfish::Client> local;
    std::unique_ptr<redfish::Client> network;
    std::string caFile;

    SBench()
    {
        root = benchsim::makeHostRoot("zepadapter_bench");
        std::filesystem::create_directories(root + "/opt/vyn/tmp");
        https = benchsim::startHttpsFace(root, &caFile);
        sim = benchsim::startSimulator({{"admin", "s3cret!", 0x1F}});
        service.setAccounts({{"admin", "s3cret!"}});
        service.attachTunnel(sim->controller().blobs());
        service.attachHttps(*https);

        CGlobal::initLogDirectory();
        adapter = std::make_unique<CZEPAdapter>(QString(), false, true);
        local = std::make_unique<redfish::Client>("LOCAL:");
        network = std::make_unique<redfish::Client>(("https://127.0.0.1:" + std::to_string(https->port())).c_str());
        if (local->Login("admin", "s3cret!") != 0 || network->Login("admin", "s3cret!") != 0)
            fail("login");
    }

    ~SBench()
    {
        adapter.reset();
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

void BM_AdapterGet(benchmark::State &state)
{
    CZEPAdapter &adapter = *bench().adapter;
    for (auto _ : state) {
        QByteArray out;
        QString etag;
        if (adapter.executeRESTCall(QStringLiteral("rawget"), QLatin1String(kResource), out, QString(), etag) != 0) {
            state.SkipWithError("the GET failed");
            break;
        }
    }
    bench().sim->controller().clearPackets();
}

void BM_TunnelledGet(benchmark::State &state)
{
    nvsrv::HttpResponse response;
    for (auto _ : state) {
        if (bench().local->Transaction("GET", kResource, nullptr, nullptr, 0, response) != 0) {
            state.SkipWithError("the GET failed");
            break;
        }
    }
    bench().sim->controller().clearPackets();
}

// One curl run fetches the resource kGets times over one kept-alive connection: its time in ms is
// the time per GET in us.
void BM_CurlGets(benchmark::State &state)
{
    SBench &b = bench();
    const std::string config = b.root + "/curl.conf";
    {
        std::ofstream out(config);
        out << "silent\noutput = /dev/null\ncacert = \"" << b.caFile << "\"\nheader = \"X-Auth-Token: "
            << b.network->AuthToken().CStr() << "\"\n";
        for (int i = 0; i < kGets; ++i)
            out << "url = \"https://127.0.0.1:" << b.https->port() << kResource << "\"\n";
    }
    const std::string command = "curl -K '" + config + "' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
}

} // namespace

BENCHMARK(BM_AdapterGet)->Iterations(kGets)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TunnelledGet)->Iterations(kGets)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CurlGets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Measured (Release, wall time, shared 15-core machine, 1,000 GETs a run): through the adapter 197 to
// 212 us a GET on a quiet machine (414 to 418 us under load), through the client alone 66 to 69 us (157
// to 197 us), curl over HTTPS 243 to 301 us. The adapter takes 2.1 to 3.0 times the bare tunnelled GET,
// over the goal of 1.5: each of its requests is two exchanges, the tunnelled request and the status
// command that reads the security state after it (its CPU time, 35 to 116 us against 22 to 63 us, is
// that same double); the lock itself costs two flock calls.
