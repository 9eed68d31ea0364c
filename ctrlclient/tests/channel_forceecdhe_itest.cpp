// FORCE_ECDHE, read once per process, makes the channel security agree its keys by ECDHE.
#include "channel_itest_support.h"

#include <cstdlib>

using namespace channeltest;

// Sets FORCE_ECDHE before the library starts and runs one credential check in security state 4,
// where the key agreement would otherwise be RSA. The proof is on the controller's side: among the
// recorded client packets it looks for command 0x0141, whose byte 900 is 1 for ECDHE.
TEST(ChannelForceEcdhe, TheVariableChoosesEcdheWhereRsaWouldDo)
{
    ::setenv("FORCE_ECDHE", "", 1); // any value, even empty
    CTestRoot root;
    ctrlsim::CConfig config;
    config.generation = 5;
    config.securityState = 4;
    ctrlsim::CSimulator sim(config);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    CSkippingClock clock;
    nvsrv::SetChannelClock(&clock);
    QuibInitialize(nullptr);
    HCHANNEL channel = nullptr;
    ASSERT_EQ(QuibCreate(&channel), 0);
    const Bytes request = packet(8, 0x0124);
    Bytes answer(24);
    EXPECT_EQ(QuibPacketExchange(channel, request.data(), answer.data(), answer.size()), 0);
    int agreements = 0;
    for (const auto &p : sim.controller().packets()) {
        if (p.fromClient && p.header().command == 0x0141) {
            ++agreements;
            EXPECT_EQ(p.plain.at(900), 1);
        }
    }
    // Without this count the test would also pass if no key agreement had been sent.
    EXPECT_EQ(agreements, 1);
    QuibClose(channel);
    QuibTerminate();
    nvsrv::SetChannelClock(nullptr);
    ::unsetenv("FORCE_ECDHE");
}
