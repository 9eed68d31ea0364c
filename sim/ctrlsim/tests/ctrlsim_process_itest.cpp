// The simulator executable: ready line, state dump, and its end with its owner.
#include "testroot.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// The parent's side of a running simulator. Nothing is released on destruction: a test ends the
// child by closing its input or by a signal, then calls wait to reap it.
struct CChild
{
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output

    // Reads one byte at a time so that nothing after the newline is consumed and the next call
    // starts at the next line. The timeout applies to each byte, not to the whole line. On timeout
    // or end of file the text so far is returned, possibly empty.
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
    // Blocks until the child ends. A child killed by a signal gives -1, which no exit status can
    // equal, so a test expecting 0 also proves an orderly end.
    int wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// The simulator with these arguments; an empty list runs it without any, under VYN_ROOT.
CChild spawnWith(const std::vector<std::string> &arguments)
{
    // Close-on-exec matters for the end of the simulator: if the child kept its inherited copy of
    // the write end of its own input, it would never see end of file when the parent closes that
    // pipe. The copies dup2 makes on 0 and 1 do not carry the flag and survive the exec.
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    CChild c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // The pointers refer to the caller's strings, which stay alive until execv replaces the
        // process. If execv fails, _exit leaves without running the test program's exit handlers
        // in the child.
        std::vector<char *> argv{const_cast<char *>("ctrlsim")};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(CTRLSIM_EXECUTABLE, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

CChild spawn(const std::string &root, const std::string &scenario)
{
    return spawnWith({"--root", root, "--scenario", scenario});
}

// The simulator on a scenario file of that text in the root.
CChild spawnOn(const std::string &root, const std::string &text)
{
    const std::string scenario = root + "/scenario.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the simulator is started on it.
    std::ofstream(scenario) << text;
    return spawn(root, scenario);
}

// Bad JSON is recorded as a test failure with the parser's message, but the caller still gets a
// value and goes on.
Json::Value parsed(const std::string &text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

// A file that cannot be opened gives an empty string, which then fails in the parser or in a size
// check.
std::string contents(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
    // The nodes are looked for only after this line, because the process needs time to create
    // them.
    ASSERT_EQ(sim.line(), "ready");
    EXPECT_TRUE(exists(dir + "/vmfs/devices/char/vmkdriver/nvtesk-d0ccb1"));
    // Two nodes take the suffixes 0 and 1, so 2 is the first name that must be absent.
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
    // End of file on its input is an orderly end: status 0, with the nodes removed.
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_FALSE(exists(dir + "/vmfs/devices/char/vmkdriver/nvtesk-d0ccb0"));
}

TEST(CtrlsimProcess, FaultsFromStandardInputReplaceTheControllersAndABadListChangesNothing)
{
    CTestRoot root;
    const std::string dir = root.path().toStdString();
    const std::string scenario = dir + "/scenario.json";
    std::ofstream(scenario) << R"({"faults": [{"action": "noReply", "nth": 9}]})";
    CChild sim = spawn(dir, scenario);
    ASSERT_EQ(sim.line(), "ready");
    // Reads the list back from the running process. Each command is answered by one line, so the
    // earlier answer must have been read before this is called, or the dump would be mistaken for
    // it.
    const auto faults = [&] {
        sim.send("dump\n");
        return parsed(sim.line())["config"]["faults"];
    };
    sim.send(R"(faults [{"action": "error", "request": 3, "code": 7}, {"action": "drop", "request": 1, "times": 0}])"
             "\n");
    EXPECT_EQ(sim.line(), "faulted");
    Json::Value now = faults();
    // Two, not three: the fault from the scenario file is gone, so the new list replaced it and
    // was not appended.
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0]["action"].asString(), "error");
    EXPECT_EQ(now[0]["request"].asInt(), 3);
    EXPECT_EQ(now[0]["code"].asInt(), 7);
    EXPECT_EQ(now[1]["times"].asInt(), 0);
    // An object in place of a list, an unknown action and broken JSON. Each is refused with its
    // own line, and the count after the loop shows that the earlier two faults survived.
    for (const char *bad : {"faults {}\n", "faults [{\"action\": \"melt\"}]\n", "faults [\n"}) {
        sim.send(bad);
        EXPECT_EQ(sim.line(), "unfaulted") << bad;
    }
    EXPECT_EQ(faults().size(), 2u);
    // An empty list is valid and clears the faults, unlike the refused ones above.
    sim.send("faults []\n");
    EXPECT_EQ(sim.line(), "faulted");
    EXPECT_EQ(faults().size(), 0u);
    ::close(sim.in);
    EXPECT_EQ(sim.wait(), 0);
}

TEST(CtrlsimProcess, KeepsTheLatestPacketsAndCountsEveryRequest)
{
    CTestRoot root;
    const std::string dir = root.path().toStdString();
    CChild sim = spawnOn(dir, "{}");
    ASSERT_EQ(sim.line(), "ready");
    const int node = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir + "/vmfs/devices/char/vmkdriver/nvtesk-d0ccb0";
    // copy adds no terminator; the zeroed address and the byte held back supply it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(node, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const int pings = 2500;
    // Each answer is read before the next ping goes out, so the order is fixed and no queue fills
    // up. The sequence is split low byte first: 300 becomes 0x2C, 0x01.
    for (int i = 0; i < pings; ++i) {
        // A ping: size 8, sequence i, command 0x0FFF of service 0, as the header lays them out.
        const uint8_t ping[8] = {8, 0, uint8_t(i), uint8_t(i >> 8), 0xFF, 0x0F, 0, 0};
        uint8_t answer[64];
        ASSERT_EQ(::send(node, ping, sizeof ping, 0), ssize_t(sizeof ping));
        ASSERT_GT(::recv(node, answer, sizeof answer, 0), 0);
    }
    ::close(node);
    sim.send("dump\n");
    const Json::Value state = parsed(sim.line());
    // The counter covers the whole run, although the packet list below keeps only its end.
    EXPECT_EQ(state["requests"].asInt(), pings);
    const Json::Value &packets = state["packets"];
    ASSERT_EQ(packets.size(), 2000u) << "the latest packets of a long run";
    // The list holds answers as well as requests: the last ping, sequence 2499, is next to last
    // and its answer follows. With requests alone this entry would be 2498.
    EXPECT_EQ(packets[packets.size() - 2]["sequence"].asInt(), pings - 1);
    ::close(sim.in);
    EXPECT_EQ(sim.wait(), 0);
}

TEST(CtrlsimProcess, RefusesABadScenario)
{
    CTestRoot root;
    const std::string dir = root.path().toStdString();
    const std::string scenario = dir + "/scenario.json";
    std::ofstream(scenario) << R"({"nodes": 99})";
    CChild sim = spawn(dir, scenario);
    // A refused scenario ends the process by itself with status 1, while its input is still open.
    EXPECT_EQ(sim.wait(), 1);
}

TEST(CtrlsimProcess, EndsOnTerminate)
{
    CTestRoot root;
    const std::string dir = root.path().toStdString();
    CChild sim = spawnOn(dir, "{}");
    // Waiting for this line makes sure the signal meets a process that is already serving. Status
    // 0 then shows that SIGTERM was handled, since a death by the signal would give -1.
    ASSERT_EQ(sim.line(), "ready");
    ::kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_FALSE(exists(dir + "/vmfs/devices/char/vmkdriver/nvtesk-d0ccb0"));
}

TEST(CtrlsimProcess, WithoutArgumentsServesItsEmbeddedDefaultAndDumpsItsStateToAFile)
{
    CTestRoot root;
    const std::string dir = root.path().toStdString();
    CChild sim = spawnWith({});
    ASSERT_EQ(sim.line(), "ready");
    EXPECT_TRUE(exists(dir + "/vmfs/devices/char/vmkdriver/nvtesk-d0ccb0"));

    // The SMBIOS table's host interface names the HTTPS face, which listens.
    const std::string table = contents(dir + "/vmfs/devices/char/mem/smbios");
    // The highest byte read below is at 31 + 4 + 13 + 85 = 133, so a table longer than 134 bytes
    // covers every access.
    ASSERT_GT(table.size(), 31u + 4 + 13 + 86);
    EXPECT_EQ(table.substr(0, 4), "_SM_");
    // The first structure follows the 31-byte entry point directly, and its first byte is its
    // type.
    EXPECT_EQ(uint8_t(table[31]), 42);
    // Skips the entry point, the 4-byte structure header and 13 more bytes; the offsets below
    // count from there.
    const uint8_t *data = reinterpret_cast<const uint8_t *>(table.data()) + 31 + 4 + 13;
    // The port is stored low byte first: 0xBB, 0x01 would be 443. It is taken from the table
    // because the test does not know it beforehand.
    const int port = data[84] | (data[85] << 8);
    EXPECT_EQ(std::vector<int>(data + 52, data + 56), (std::vector<int>{127, 0, 0, 1}));
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A completed TCP connection is enough to show that the port listens; no TLS handshake is
    // made.
    EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(probe);

    sim.send("dump\n");
    const Json::Value state = parsed(sim.line());
    EXPECT_EQ(state["config"]["generation"].asInt(), 5);
    EXPECT_EQ(state["config"]["firmware"].asString(), "1.40");
    EXPECT_EQ(state["config"]["securityState"].asInt(), 3);
    EXPECT_TRUE(state["blobs"].isObject() || state["blobs"].isArray());
    EXPECT_TRUE(state.isMember("blackbox"));
    const Json::Value &resources = state["redfish"]["resources"];
    // Resources are keyed by path in lower case without a trailing slash, so a lookup by the usual
    // spelling would find nothing.
    EXPECT_EQ(resources["/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings"]["body"]["InstallState"]
                       ["State"]
                  .asString(),
              "Uninitialized");
    EXPECT_EQ(resources["/redfish/v1/updateservice/updatetaskqueue"]["body"]["Members@odata.count"].asInt(), 0);
    const std::string dumpFile = dir + "/ctrlsim-state.json";
    // Read without polling: the file is in place once the answer to the dump command has arrived.
    EXPECT_EQ(parsed(contents(dumpFile))["config"]["generation"].asInt(), 5);

    // On SIGUSR1 the file is written again; at the end once more.
    ASSERT_EQ(::unlink(dumpFile.c_str()), 0);
    ::kill(sim.pid, SIGUSR1);
    // A signal has no answer line to wait for, so the test polls for the file it removed
    // beforehand.
    for (int i = 0; i < 2000 && !exists(dumpFile); ++i) // up to 20 s on a loaded machine
        ::usleep(10000);
    EXPECT_TRUE(exists(dumpFile));
    // Removed again so that the file read at the end can only be the one written on exit.
    ASSERT_EQ(::unlink(dumpFile.c_str()), 0);
    ::close(sim.in);
    EXPECT_EQ(sim.wait(), 0);
    // Read after wait, when the process has ended and the file can no longer be half written.
    EXPECT_TRUE(parsed(contents(dumpFile))["redfish"].isMember("resources"));
}
