// Shared by the channel tests that run the client library against the controller simulator.
#pragma once

#include "quibchannel.h"
#include "quibsecurity.h"

#include "ctrlsim/simulator.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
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

    uint64_t NowMs() override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000 + m_skipped;
    }
    void SleepMs(uint32_t ms) override
    {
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

// Runs fn in a child process and gives its exit status (fn's result), -1 when it died.
// The child keeps no inherited descriptor: a copy of the simulator's listening sockets
// would hold a node open after the simulator gave it up.
inline int inChild(const std::function<int()> &fn)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close_range(3, ~0u, 0);
        _exit(fn());
    }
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
    int exchange(HCHANNEL channel, const Bytes &request, Bytes &answer, size_t room = 256, int timeoutMs = 0)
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
