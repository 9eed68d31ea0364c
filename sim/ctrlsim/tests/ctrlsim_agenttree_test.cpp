// The simulator's agent tree: lost until the next provider registration, the root's type as set,
// and a simulator stopped and started again within one test.
#include "ctrlsim/redfishservice.h"
#include "ctrlsim/simulator.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace ctrlsim;

namespace {

const char kProviders[] = "/redfish/v1/Providers/";
const char kRoot[] = "/redfish/v1/systems/1/nvvyn/";
const char kSettings[] = "/redfish/v1/systems/1/nvvyn/Settings/";

// GoogleTest builds a new fixture for each test, so each starts with its own service and no tree
// left by another.
class AgentTree : public ::testing::Test
{
protected:
    // Hands the request straight to the service with no socket between, and with the token check
    // off, so the tests need no login.
    CHttpAnswer send(const std::string &method, const std::string &target, const std::string &body = std::string())
    {
        CHttpRequestSeen r;
        r.method = method;
        r.target = target;
        r.version = "HTTP/1.1";
        r.body = body;
        CRedfishCaller caller;
        caller.tokenRequired = false;
        return service.handle(r, caller);
    }
    // Registration has to come first, since the pages answer 404 without it. The ASSERT macros
    // need a void function and leave only this helper, not the calling test.
    void registerWithPages()
    {
        ASSERT_EQ(send("POST", kProviders, R"({"Name":"vyn"})").status, 201);
        ASSERT_EQ(send("PUT", kRoot, R"({"Mode":"autostage"})").status, 200);
        ASSERT_EQ(send("PUT", kSettings, R"({"RequestStatus":"Idle"})").status, 200);
    }
    Json::Value providers() const { return service.resource(kProviders); }

    CRedfishService service;
};

TEST_F(AgentTree, LostTreeAnswers404UntilTheNextRegistration)
{
    registerWithPages();
    service.loseAgentTree();
    // Writes are tried as well as reads: a PUT must not bring a lost page back without a
    // registration.
    for (const char *method : {"GET", "PATCH", "PUT"})
        EXPECT_EQ(send(method, kSettings, R"({"RequestStatus":"Staging"})").status, 404) << method;
    EXPECT_EQ(send("GET", kRoot).status, 404);
    EXPECT_EQ(providers()["Members"].size(), 0u);
    ASSERT_EQ(send("POST", kProviders, R"({"Name":"vyn"})").status, 201) << "the registration is taken again";
    // 204 tells a page that exists but has no content from the 404 of a lost tree, and shows that
    // the old "Idle" content did not survive.
    EXPECT_EQ(send("GET", kSettings).status, 204) << "the pages start unwritten";
    EXPECT_EQ(send("PUT", kSettings, R"({"RequestStatus":"Staging"})").status, 200);
    EXPECT_EQ(service.resource(kSettings)["RequestStatus"], "Staging");
}

TEST_F(AgentTree, RootTypeWithAndWithoutTheVersion)
{
    for (const std::string type : {"#VYN.v4_7_0.VYN", "#VYN.VYN"}) {
        // Losing the tree first makes each pass register afresh, and the type is set before that
        // registration. The PUT in registerWithPages() names no type, so the one read back comes
        // from the setting.
        service.loseAgentTree();
        service.setAgentRootType(type);
        registerWithPages();
        EXPECT_EQ(service.resource(kRoot)["@odata.type"], type);
    }
}

// Whether a client can connect to the node's socket now.
bool reachable(int node)
{
    const std::string path = CSimulator::nodePath(node);
    // The address is zeroed and at most size - 1 bytes are copied, so the path always ends in a
    // null byte.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The socket type has to match the listening one, or connect() fails even while the node is
    // up.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

TEST(SimulatorRestart, StoppedIsUnreachableAndStartsAgain)
{
    // VYN_ROOT is set before start() and removed after the last reachable() call, because both
    // sides build the socket path through hostPath() and must get the same one.
    QTemporaryDir dir;
    ::setenv("VYN_ROOT", dir.path().toLocal8Bit().constData(), 1);
    CConfig config;
    config.nodes = 1;
    CSimulator sim(config);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    EXPECT_TRUE(reachable(0));
    sim.stop();
    // Checked between the two starts, so that the later success can only come from the second
    // start and not from a socket left open by the first.
    EXPECT_FALSE(reachable(0));
    ASSERT_TRUE(sim.start(&error)) << error;
    EXPECT_TRUE(sim.waitUntilListening(0, 1000));
    EXPECT_TRUE(reachable(0));
    sim.stop();
    ::unsetenv("VYN_ROOT");
}

} // namespace
