// Shared by the channel tests that run the client library against the controller simulator.
#pragma once

#include "quibchannel.h"
#include "quibsecurity.h"

#include "ctrlsim/simulator.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace channeltest {

using ctrlsim::Bytes;

// The real monotonic time plus every wait skipped so far: waits return at once, time-outs
// of the library still see them pass. Waits below waitBelowMs are waited for real.
class CSkippingClock : public nvsrv::ChannelClock
{
public:
    uint32_t waitBelowMs = 0;
    // Runs first in each wait, with its length; set before the waits begin.
    std::function<void(uint32_t)> beforeSleep;

    uint64_t NowMs() override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000 + m_skipped;
    }
    void SleepMs(uint32_t ms) override
    {
        if (beforeSleep)
            beforeSleep(ms);
        if (ms < waitBelowMs)
            usleep(ms * 1000);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ms >= waitBelowMs)
            m_skipped += ms;
        m_sleeps.push_back(ms);
    }
    // How many waits of exactly this length were asked for.
    int sleeps(uint32_t ms)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (uint32_t s : m_sleeps)
            n += s == ms;
        return n;
    }

private:
    std::mutex m_mutex;
    uint64_t m_skipped = 0;
    std::vector<uint32_t> m_sleeps;
};

// A packet of the given size with a header and a recognisable body.
inline Bytes packet(size_t size, uint16_t command, uint8_t service = 0, uint16_t sequence = 0x4242)
{
    Bytes p(size, 0);
    ctrlsim::CHeader h;
    h.size = static_cast<uint16_t>(size);
    h.sequence = sequence;
    h.command = command;
    h.service = service;
    h.store(p);
    for (size_t i = 8; i < size; ++i)
        p[i] = static_cast<uint8_t>(i);
    return p;
}

inline uint32_t status(const Bytes &answer)
{
    return ctrlsim::get32(answer, 8);
}

// A job that inChild runs in a fresh process of this test program, found there by its name.
// It gets the skipping clock, set as the channel clock; it initializes what it uses itself.
class CChildJob
{
public:
    using Run = int (*)(CSkippingClock &clock);

    CChildJob(const char *name, Run run) : m_name(name) { jobs()[name] = run; }
    const char *name() const { return m_name; }

    static std::map<std::string, Run> &jobs()
    {
        static std::map<std::string, Run> all;
        return all;
    }

private:
    const char *m_name;
};

constexpr const char *kChildJobVariable = "VYN_CHILD_JOB";

// In a process started by inChild: runs the job before any test and ends with its result.
class CChildJobRunner : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const char *name = std::getenv(kChildJobVariable);
        if (!name)
            return;
        const auto job = CChildJob::jobs().find(name);
        CSkippingClock clock;
        nvsrv::SetChannelClock(&clock);
        _exit(job == CChildJob::jobs().end() ? 127 : job->second(clock));
    }
};

inline ::testing::Environment *const childJobRunner = ::testing::AddGlobalTestEnvironment(new CChildJobRunner);

// Runs the job in a fresh process of this test program under the same host root and gives its
// exit status (the job's result), -1 when it died. Not a fork: a thread of the simulator may
// hold a lock of the allocator, which would stay held in a forked child. The child keeps no
// inherited descriptor: a copy of the simulator's listening sockets would hold a node open after
// the simulator gave it up.
inline int inChild(const CChildJob &job)
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string self = "/proc/self/exe";
    char *argv[] = {self.data(), filter.data(), nullptr};
    std::string variable = std::string(kChildJobVariable) + "=" + job.name();
    std::vector<char *> environment{variable.data()};
    // The test's own selection only: no sharding or filter of the parent's.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "GTEST_", 6) != 0)
            environment.push_back(*e);
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    fflush(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A simulator under a temporary host root, the skipping clock and one module use.
class CChannelTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (m_initialized)
            QuibTerminate();
        m_initialized = false;
        if (sim)
            sim->stop();
        nvsrv::SetChannelClock(nullptr);
    }

    // Starts the simulator and the module; a test that needs the simulator fails without it.
    void start(const ctrlsim::CConfig &config)
    {
        sim = std::make_unique<ctrlsim::CSimulator>(config);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        initialize();
    }

    void initialize()
    {
        nvsrv::SetChannelClock(&clock);
        QuibInitialize(nullptr);
        m_initialized = true;
    }

    // One exchange; the answer is resized to the bytes the answer's header claims.
    static int exchange(HCHANNEL channel, const Bytes &request, Bytes &answer, size_t room = 256, int timeoutMs = 0)
    {
        answer.assign(room, 0);
        const int rc = QuibPacketExchangeSpecifyTimeout(channel, request.data(), answer.data(), room, timeoutMs);
        answer.resize(std::min<size_t>(room, ctrlsim::get16(answer, 0)));
        return rc;
    }

    // The client's packets as the simulator received them.
    std::vector<ctrlsim::CPacketRecord> clientPackets() const
    {
        std::vector<ctrlsim::CPacketRecord> in;
        for (const auto &p : sim->controller().packets())
            if (p.fromClient && !p.wire.empty())
                in.push_back(p);
        return in;
    }

    std::vector<uint16_t> clientCommands() const
    {
        std::vector<uint16_t> commands;
        for (const auto &p : clientPackets())
            commands.push_back(p.header().command);
        return commands;
    }

    CTestRoot root;
    CSkippingClock clock;
    std::unique_ptr<ctrlsim::CSimulator> sim;

private:
    bool m_initialized = false;
};

} // namespace channeltest
