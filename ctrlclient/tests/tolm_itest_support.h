// Shared by the tests of the TOLM commands, the BLOB store and the blackbox against the
// controller simulator: a secured controller, a channel holder and the requests it received.
#pragma once

#include "channel_itest_support.h"
#include "support/nvsrvtest.h"
#include "tolmcommands.h"

#include <memory>
#include <string>
#include <vector>

namespace tolmtest {

using channeltest::Bytes;
using ctrlsim::CConfig;
using ctrlsim::CFault;

constexpr uint16_t kBlobCommand = 0x011C;
constexpr uint16_t kListCommand = 0x0108;

// A generation-5 controller in the Production state: channels negotiate a session key and
// protect their command packets.
inline CConfig controller()
{
    CConfig c;
    c.generation = 5;
    c.securityState = 3;
    return c;
}

inline CFault fault(CFault::Action action, int command, uint32_t code = 0, int nth = 1, int times = 1)
{
    CFault f;
    f.action = action;
    f.command = command;
    f.code = code;
    f.nth = nth;
    f.times = times;
    return f;
}

inline std::string text(const nvsrv::Buffer &b)
{
    return std::string(reinterpret_cast<const char *>(b.Data()), b.Length());
}

inline Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

class CCommandTest : public channeltest::CChannelTest
{
protected:
    void TearDown() override
    {
        holder.reset();
        CChannelTest::TearDown();
    }

    // Starts the simulator and opens a channel of type 0 into the holder.
    void startController(const CConfig &config = controller())
    {
        start(config);
        holder = std::make_unique<TOLM::Channel>(0);
        ASSERT_EQ(holder->LastStatus, 0);
        ASSERT_TRUE(holder->Handle);
    }

    // The decoded requests of one command that reached the simulator, in order.
    std::vector<Bytes> requests(uint16_t command, int service = 0) const
    {
        std::vector<Bytes> out;
        for (const auto &p : clientPackets())
            if (p.header().command == command && p.header().service == service)
                out.push_back(p.plain);
        return out;
    }

    // The BLOB requests of one operation.
    std::vector<Bytes> blobRequests(uint8_t operation) const
    {
        std::vector<Bytes> out;
        for (const Bytes &r : requests(kBlobCommand))
            if (r.size() > 8 && r[8] == operation)
                out.push_back(r);
        return out;
    }

    std::unique_ptr<TOLM::Channel> holder;
};

} // namespace tolmtest
