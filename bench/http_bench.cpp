// The client library's HTTP client over TLS against the simulator's HTTPS face, beside curl
// against the same server: 1,000 keep-alive GETs of a small resource, and one 256 MiB download.
#include "http.h"
#include "tlssocket.h"

#include "ctrlsim/httpsserver.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

const int kRequests = 1000;
const size_t kSmallSize = 512;
const size_t kLargeSize = size_t(256) << 20;

std::shared_ptr<const std::string> pattern(size_t size)
{
    auto text = std::make_shared<std::string>(size, '\0');
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (char &c : *text) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>(state >> 56);
    }
    return text;
}

// The server, its PKI and the resources, set up once for all runs.
class CPeer
{
public:
    CPeer()
    {
        char dir[] = "/tmp/vyn-httpbench-XXXXXX";
        if (!mkdtemp(dir))
            return;
        m_dir = dir;
        ctrlsim::CTestPki pki;
        if (!ctrlsim::makeTestPki(m_dir, pki))
            return;
        m_caFile = pki.caFile;
        setenv("SSL_CERT_FILE", m_caFile.c_str(), 1);
        ctrlsim::CHttpsOptions options;
        options.certificateFile = pki.goodCertificate;
        options.keyFile = pki.goodKey;
        m_server = std::make_unique<ctrlsim::CHttpsServer>(options);
        const auto small = pattern(kSmallSize);
        const auto large = pattern(kLargeSize);
        m_server->setHandler([small, large](const ctrlsim::CHttpRequestSeen &request) {
            ctrlsim::CHttpAnswer answer;
            answer.body = request.target.rfind("/large", 0) == 0 ? large : small;
            return answer;
        });
        m_ok = m_server->start();
    }
    ~CPeer()
    {
        m_server.reset();
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    bool ok() const { return m_ok; }
    std::string url(const std::string &path) const
    {
        return "https://127.0.0.1:" + std::to_string(m_server->port()) + path;
    }
    const std::string &caFile() const { return m_caFile; }
    const std::string &dir() const { return m_dir; }
    // Forgets the requests seen, which the server keeps for tests.
    void forget() { m_server->clearRequests(); }

private:
    std::string m_dir;
    std::string m_caFile;
    std::unique_ptr<ctrlsim::CHttpsServer> m_server;
    bool m_ok = false;
};

CPeer &peer()
{
    static CPeer instance;
    return instance;
}

int runCurl(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"curl", "-s", "-f", "--cacert", peer().caFile()});
    std::vector<char *> argv;
    for (std::string &a : arguments)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// GETs of the path on one client; false when one fails or its body has not the size.
bool clientGets(const std::string &path, int count, size_t size)
{
    nvsrv::URL url;
    nvsrv::HttpClient client;
    client.SetBodyLimit(size);
    if (!url.Parse(peer().url("/").c_str()) || client.SetURL(url) != 0)
        return false;
    nvsrv::HttpRequest request;
    request.method.Assign("GET");
    request.uri.Assign(path.c_str());
    nvsrv::HttpResponse response;
    for (int i = 0; i < count; ++i) {
        if (client.SendRequest(request) != 0 || client.ReceiveResponse(response) != 0
            || response.body.Length() != size)
            return false;
    }
    return true;
}

template <typename Run>
void measure(benchmark::State &state, Run run, size_t bytes)
{
    if (!peer().ok()) {
        state.SkipWithError("the HTTPS server did not start");
        return;
    }
    for (auto _ : state) {
        if (!run()) {
            state.SkipWithError("a request failed");
            return;
        }
        state.PauseTiming();
        peer().forget();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_ClientKeepAliveGets(benchmark::State &state)
{
    measure(state, [] { return clientGets("/small", kRequests, kSmallSize); }, kRequests * kSmallSize);
}

void BM_CurlKeepAliveGets(benchmark::State &state)
{
    // One curl run fetching the resource kRequests times over one connection.
    const std::string urls = peer().dir() + "/urls";
    {
        std::ofstream config(urls);
        for (int i = 0; i < kRequests; ++i)
            config << "url = \"" << peer().url("/small") << "\"\noutput = \"/dev/null\"\n";
    }
    measure(state, [&urls] { return runCurl({"-K", urls}) == 0; }, kRequests * kSmallSize);
}

void BM_ClientDownload(benchmark::State &state)
{
    measure(state, [] { return clientGets("/large", 1, kLargeSize); }, kLargeSize);
}

void BM_CurlDownload(benchmark::State &state)
{
    measure(state, [] { return runCurl({"-o", "/dev/null", peer().url("/large")}) == 0; }, kLargeSize);
}

BENCHMARK(BM_CurlKeepAliveGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ClientKeepAliveGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

// Measured (Release, wall time, loopback, shared 15-core machine with other builds running,
// several runs): 1,000 keep-alive GETs of 512 bytes took 248 to 448 ms against curl's 417 to
// 622 ms, 0.59 to 0.72 times curl's time per request. For the 256 MiB download curl writes to
// /dev/null while the client keeps the body in memory: mapping 256 MiB of fresh pages and
// unmapping them costs about 190 ms on this machine, against curl's 400 ms for the whole
// download. With the pages mapped in the reading thread the client ran at 0.73 of curl's
// throughput (median of 15 interleaved runs, 0.54 to 1.05); with each large read step's pages
// mapped on a helper thread beside the reads, at 0.98 (0.69 to 1.27; 413 ms against 401 ms).
