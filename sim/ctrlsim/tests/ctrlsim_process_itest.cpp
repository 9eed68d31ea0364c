// The simulator executable: ready line, state dump, and its end with its owner.
#include "testroot.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

struct CChild
{
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output

    std::string line(int timeoutMs = 20000)
    {
        std::string s;
        char c;
        pollfd p{out, POLLIN, 0};
        while (::poll(&p, 1, timeoutMs) > 0 && ::read(out, &c, 1) == 1 && c != '\n')
            s.push_back(c);
        return s;
    }
    void send(const std::string &text)
    {
        ASSERT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    int wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

CChild spawn(const std::string &root, const std::string &scenario)
{
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    CChild c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(CTRLSIM_EXECUTABLE, "ctrlsim", "--root", root.c_str(), "--scenario", scenario.c_str(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

bool exists(const std::string &path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

TEST(CtrlsimProcess, ServesTheScenarioDumpsItsStateAndEndsWithItsInput)
{
    CTestRoot root;
    const std::string dir = root.path().toStdString();
    const std::string scenario = dir + "/scenario.json";
    std::ofstream(scenario) << R"({"nodes": 2, "generation": 5, "securityState": 4, "stalePackets": 1})";
    CChild sim = spawn(dir, scenario);
    ASSERT_EQ(sim.line(), "ready");
    EXPECT_TRUE(exists(dir + "/vmfs/devices/char/vmkdriver/nvtesk-d0ccb1"));
    EXPECT_FALSE(exists(dir + "/vmfs/devices/char/vmkdriver/nvtesk-d0ccb2"));

    sim.send("dump\n");
    Json::Value state;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::string dump = sim.line();
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(dump.data(), dump.data() + dump.size(), &state, &errors)) << errors;
    EXPECT_EQ(state["config"]["securityState"].asInt(), 4);
    EXPECT_TRUE(state["packets"].isArray());

    ::close(sim.in);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_FALSE(exists(dir + "/vmfs/devices/char/vmkdriver/nvtesk-d0ccb0"));
}

TEST(CtrlsimProcess, RefusesABadScenario)
{
    CTestRoot root;
    const std::string dir = root.path().toStdString();
    const std::string scenario = dir + "/scenario.json";
    std::ofstream(scenario) << R"({"nodes": 99})";
    CChild sim = spawn(dir, scenario);
    EXPECT_EQ(sim.wait(), 1);
}

TEST(CtrlsimProcess, EndsOnTerminate)
{
    CTestRoot root;
    const std::string dir = root.path().toStdString();
    const std::string scenario = dir + "/scenario.json";
    std::ofstream(scenario) << "{}";
    CChild sim = spawn(dir, scenario);
    ASSERT_EQ(sim.line(), "ready");
    ::kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_FALSE(exists(dir + "/vmfs/devices/char/vmkdriver/nvtesk-d0ccb0"));
}
