// The channel driver and the packet channel against the controller simulator, on channels
// without security.
#include "channel_itest_support.h"
#include "support/nvsrvtest.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

using namespace channeltest;
using ctrlsim::CConfig;
using ctrlsim::CFault;

namespace {

const int kPlainType = 2; // a channel type that never uses security
const uint16_t kStatus = 0x0002;
const uint16_t kPing = 0x0FFF;

// The common configuration. Tests with busy or denied nodes pass a count that matches their list,
// so that no usable node is left over.
CConfig controller(int nodes = 4)
{
    CConfig c;
    c.nodes = nodes;
    c.generation = 5;
    c.securityState = 3;
    return c;
}

// Polls what another thread or the simulator does, on the real clock; false when it does not
// happen within a time no loaded machine needs.
bool eventually(const std::function<bool()> &condition)
{
    // The steady clock is used as the channel clock of these tests skips its sleeps, which would
    // use up the 20 seconds at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before the time, so one that already holds returns without a pause.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(1000);
    }
    return true;
}

// Sets just what the tests share. Callers fill in the number, length, delay or repetition they
// need on the returned fault.
CFault fault(CFault::Action action, int command = kStatus)
{
    CFault f;
    f.action = action;
    f.command = command;
    return f;
}

// The first status request gets no answer, the second one late.
CConfig unansweredThenLate(int delayMs)
{
    CConfig c = controller();
    CFault late = fault(CFault::Delay);
    late.delayMs = delayMs;
    // Counts status requests from 1. The unanswered one is the first, so the delay meets the next
    // exchange.
    late.nth = 2;
    c.faults = {fault(CFault::NoReply), late};
    return c;
}

class ChannelDriver : public CChannelTest
{
protected:
    // Returns null when the creation fails, after recording the failure. Creating a channel opens
    // no node, so this works even when each node is busy.
    HCHANNEL create(int type = kPlainType)
    {
        HCHANNEL channel = nullptr;
        EXPECT_EQ(QuibCreateSpecial(&channel, type), 0);
        return channel;
    }
};

} // namespace

TEST_F(ChannelDriver, CreatingOpensNoNodeAndTheFirstExchangeDrainsStalePackets)
{
    CConfig c = controller();
    c.stalePackets = 3;
    // One above the drain's pause of 100 ms.
    clock.waitBelowMs = 101; // the drain's pause lets the stale packets arrive
    // It begins once the simulator has them on their way, however late a loaded machine opens the node.
    clock.beforeSleep = [this](uint32_t ms) {
        // Only the drain's pause is held up. Other sleeps go through the same hook and must not
        // wait for packets.
        if (ms != 100)
            return;
        eventually([this] {
            int stale = 0;
            for (const auto &p : sim->controller().packets())
                stale += p.note == "stale";
            return stale >= 3;
        });
    };
    start(c);
    HCHANNEL channel = create();
    // The channel has no connection until its first exchange, which is also why it reports that it
    // needs a reset.
    EXPECT_EQ(sim->controller().connections(-1), 0);
    EXPECT_EQ(QuibNeedsReset(channel), 1);

    Bytes answer;
    // The three stale packets are already waiting when this request is sent. If they were not
    // drained first, one of them could be taken for its answer.
    ASSERT_EQ(exchange(channel, packet(8, kStatus), answer, 100), 0);
    EXPECT_EQ(sim->controller().connections(-1), 1);
    EXPECT_EQ(ctrlsim::get16(answer, 2), 0x4242);
    EXPECT_EQ(answer[72], 3);
    EXPECT_EQ(QuibNeedsReset(channel), 0);
    EXPECT_EQ(clientCommands(), std::vector<uint16_t>{kStatus});

    ASSERT_EQ(exchange(channel, packet(16, kPing), answer, 16), 0);
    // The second exchange uses the node already open.
    EXPECT_EQ(sim->controller().connections(-1), 1);
    EXPECT_EQ(QuibClose(channel), 0);
}

TEST_F(ChannelDriver, PacketSizesOutsideTheHeaderToAPageAreRefusedUnsent)
{
    start(controller());
    HCHANNEL channel = create();
    struct Case { size_t size; int rc; bool sent; };
    // Sizes 7 and 4097 lie just outside the range and are refused with 22, with no packet sent.
    // The last case gives 8 as well, but from the controller's answer to its command, so the
    // packet does count as sent.
    for (const Case c : {Case{7, 22, false}, Case{4097, 22, false}, Case{8, 0, true}, Case{4096, 8, true}}) {
        sim->controller().clearPackets();
        // The buffer has at least 8 bytes even for size 7, so the header can be written in full.
        // The false size is then put into the header alone.
        Bytes request = packet(std::max<size_t>(c.size, 8), c.size == 8 ? kStatus : 0x0700, c.size == 8 ? 0 : 3);
        ctrlsim::put16(request, 0, static_cast<uint16_t>(c.size));
        Bytes answer;
        EXPECT_EQ(exchange(channel, request, answer, 100), c.rc) << c.size;
        EXPECT_EQ(clientPackets().size(), c.sent ? 1u : 0u) << c.size;
    }
    QuibClose(channel);
}

TEST_F(ChannelDriver, ForeignSequenceNumbersAreSkippedThreeTimesAtMost)
{
    CConfig c = controller();
    CFault two = fault(CFault::ForeignSequence);
    // Two foreign packets are skipped and the third one read is the real answer. In the next
    // exchange the third is foreign too, and the client gives up with 71.
    two.count = 2;
    CFault three = two;
    three.count = 3;
    three.nth = 2;
    c.faults = {two, three};
    start(c);
    HCHANNEL channel = create();
    Bytes answer;
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), 0);
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), 71);
    QuibClose(channel);
}

TEST_F(ChannelDriver, ErrorResponses)
{
    struct Case { uint32_t code; int length; int rc; };
    // The code 0xFFFF0004 becomes 13 and the other codes 8. Cut to 10 or 8 bytes, the packet no
    // longer holds the whole code behind its 8-byte header, so even 0xFFFF0004 gives the general
    // 8.
    for (const Case e : {Case{0xFFFF0004, -1, 13}, Case{0xFFFF0001, -1, 8}, Case{0x12345678, -1, 8},
                         Case{0xFFFF0004, 10, 8}, Case{0xFFFF0004, 8, 8}}) {
        CConfig c = controller();
        CFault f = fault(CFault::Error);
        f.code = e.code;
        f.length = e.length;
        c.faults = {f};
        start(c);
        HCHANNEL channel = create();
        Bytes answer;
        EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), e.rc) << std::hex << e.code << " " << e.length;
        QuibClose(channel);
        // Each case needs a controller with its own fault, so the fixture is taken down by hand
        // inside the loop. The framework does it once more after the last case, so TearDown must
        // bear a second call.
        TearDown();
    }
}

TEST_F(ChannelDriver, AnswerSizeBeyondTheBufferOrTheBytesReceived)
{
    struct Case { int size; int length; int rc; };
    // The status answer has 80 bytes; the buffer 100.
    for (const Case w : {Case{200, -1, 34}, Case{90, -1, 71}, Case{80, 4, 71}, Case{-1, 7, 71}}) {
        CConfig c = controller();
        CFault f = fault(CFault::Wire);
        f.size = w.size;
        f.length = w.length;
        c.faults = {f};
        start(c);
        HCHANNEL channel = create();
        Bytes answer;
        EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), w.rc) << w.size << " " << w.length;
        QuibClose(channel);
        TearDown();
    }
}

TEST_F(ChannelDriver, EveryNodeBusy)
{
    CConfig c = controller(3);
    // The list names all three nodes, so each search for a free one fails.
    c.busyNodes = {0, 1, 2};
    start(c);
    HCHANNEL channel = create();
    Bytes answer;
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), QUIBERR_NoChannelFree);
    EXPECT_EQ(clock.sleeps(2000), 4); // five opening attempts
    // The failed opening leaves the channel without a node, so it still asks for a reset.
    EXPECT_EQ(QuibNeedsReset(channel), 1);
    QuibClose(channel);
}

TEST_F(ChannelDriver, TheOnlyNodeHeldByAnotherChannel)
{
    start(controller(1));
    HCHANNEL first = create(), second = create();
    Bytes answer;
    ASSERT_EQ(exchange(first, packet(8, kStatus), answer, 100), 0);
    // The first channel keeps the single node for as long as it is open, not just during its
    // exchange.
    EXPECT_EQ(exchange(second, packet(8, kStatus), answer, 100), QUIBERR_NoChannelFree);
    QuibClose(first);
    // The simulator notices the closing in its own time. Without this wait the reset could still
    // find the node taken.
    ASSERT_TRUE(sim->waitUntilListening(0, 5000));
    EXPECT_EQ(QuibResetAndVerify(second, 5), 0);
    EXPECT_EQ(exchange(second, packet(8, kStatus), answer, 100), 0);
    QuibClose(second);
}

namespace {

// One exchange as an unprivileged user; 102 when the client waited two seconds on the way.
const CChildJob kUnprivilegedExchange("UnprivilegedExchange", [](CSkippingClock &clock) {
    QuibInitialize(nullptr);
    // The group is changed before the user, because a process that has given up root may no longer
    // change its group. The codes 100 and 101 tell a failed preparation from a failed exchange.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        return 100;
    HCHANNEL channel = nullptr;
    if (QuibCreateSpecial(&channel, kPlainType) != 0)
        return 101;
    Bytes answer(100);
    const int rc = QuibPacketExchange(channel, packet(8, kStatus).data(), answer.data(), answer.size());
    // A pause of 2000 ms belongs to the search among busy nodes. Denied access must end the search
    // without it, so any such pause turns the result into 102.
    return clock.sleeps(2000) == 0 ? rc : 102;
});

} // namespace

TEST_F(ChannelDriver, AccessDeniedStopsTheSearch)
{
    CConfig c = controller(3);
    c.deniedNodes = {0, 1, 2};
    start(c);
    // Permissions bind only an unprivileged user: the client runs as one in a child.
    for (std::string dir = root.path().toStdString(); dir.size() > 1; dir = dir.substr(0, dir.rfind('/')))
        ::chmod(dir.c_str(), 0755);
    // The directories above the nodes were opened to everyone, so the child can reach the nodes
    // and the denial comes from them and not from the path.
    const int result = inChild(kUnprivilegedExchange);
    EXPECT_EQ(result, QUIBERR_AccessDenied);
}

TEST_F(ChannelDriver, ResetThenResetAndVerify)
{
    start(controller());
    HCHANNEL channel = create();
    Bytes answer;
    ASSERT_EQ(exchange(channel, packet(8, kStatus), answer, 100), 0);
    // The controller's side ends the connections, which the client learns only when it next writes
    // or reads.
    sim->resetConnections();
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), QUIBERR_BrokenPipe); // write or read failed
    EXPECT_EQ(QuibNeedsReset(channel), 1);
    // A second exchange fails in the same way: the channel does not reopen a node by itself, the
    // caller has to reset it.
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), QUIBERR_BrokenPipe);
    EXPECT_EQ(QuibResetAndVerify(channel, 0), 0);
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), 0);
    // One connection from the first exchange and one from the reset. The exchange after the reset
    // uses the latter.
    EXPECT_EQ(sim->controller().connections(-1), 2);
    QuibClose(channel);
}

TEST_F(ChannelDriver, ADroppedConnectionMarksTheChannelForReset)
{
    CConfig c = controller();
    // Only the first status request loses its connection, so the exchange after the reset is
    // served.
    c.faults = {fault(CFault::Drop)};
    start(c);
    HCHANNEL channel = create();
    Bytes answer;
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), QUIBERR_BrokenPipe);
    EXPECT_EQ(QuibNeedsReset(channel), 1);
    // A plain reset is enough here, as free nodes are there to be opened.
    EXPECT_EQ(QuibReset(channel), 0);
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), 0);
    QuibClose(channel);
}

TEST_F(ChannelDriver, ResetAndVerifyGivesUpAfterItsTime)
{
    CConfig c = controller(2);
    c.busyNodes = {0, 1};
    start(c);
    HCHANNEL channel = create();
    // Time is taken from the channel clock, so the minute the client waits costs the test next to
    // nothing.
    const uint64_t before = clock.NowMs();
    EXPECT_EQ(QuibResetAndVerify(channel, 0), QUIBERR_TimedOut);
    // A time of 0 stands for 60 seconds here. The upper bound leaves room for the attempt under
    // way when that time ends.
    EXPECT_GE(clock.NowMs() - before, 60000u);
    EXPECT_LT(clock.NowMs() - before, 75000u);
    QuibClose(channel);
}

TEST_F(ChannelDriver, WithoutDeviceNodesChannelsAreMadeAndTheFirstExchangeFails)
{
    // Only the module is initialised and no simulator is started, so there is no node to find.
    initialize();
    HCHANNEL channel = create();
    Bytes answer;
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), QUIBERR_NoDevice);
    const uint64_t before = clock.NowMs();
    // Busy nodes may become free and are waited for, as the test before shows. Missing ones end
    // the call at once, even though the same 60 seconds would be allowed.
    EXPECT_EQ(QuibResetAndVerify(channel, 0), QUIBERR_NoDevice);
    EXPECT_LT(clock.NowMs() - before, 1000u); // at once
    QuibClose(channel);
}

TEST_F(ChannelDriver, ReceiveTimeOutAndTheChannelDefault)
{
    start(unansweredThenLate(300));
    HCHANNEL channel = create();
    Bytes answer;
    // The first request is never answered, so the time-out of 1000 ms given with the call ends it.
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100, 1000), QUIBERR_NoData);

    int ms = 0;
    // Setting 0 selects the default of 15000 ms, which is what the getter then returns. The
    // default itself cannot be 0, as the check on it below shows.
    EXPECT_EQ(QuibSetRecvTimeout(channel, 0), 0);
    EXPECT_EQ(QuibGetRecvTimeout(channel, &ms), 0);
    EXPECT_EQ(ms, 15000);
    EXPECT_EQ(QuibSetRecvTimeout(channel, -1), QUIBERR_InvalidParameter);
    EXPECT_EQ(QuibSetDefaultRecvTimeout(0), QUIBERR_InvalidParameter);
    ASSERT_EQ(QuibSetRecvTimeout(channel, 2000), 0);
    // Time-out 0 is the channel's: the late answer comes within it.
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100, 0), 0);
    QuibClose(channel);
}

TEST_F(ChannelDriver, TheReceiveTimeOutPassesOnTheChannelClockAndAnAnswerEndsTheWait)
{
    start(unansweredThenLate(100));
    nvsrvtest::CWaitMovedClock waits(1000);
    HCHANNEL channel = create();
    Bytes answer;
    // No time-out was set on this channel, so the default of 15000 ms applies to the first
    // exchange.
    const uint64_t before = waits.NowMs();
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), QUIBERR_NoData);
    EXPECT_GE(waits.NowMs() - before, 15000u);
    EXPECT_GE(waits.movedByWaits(), 10000u); // most of it on the clock
    // Remembered so that the second exchange can be shown to add nothing: its answer arrives after
    // 100 ms, before the clock has to be moved.
    const uint64_t moved = waits.movedByWaits();
    EXPECT_EQ(exchange(channel, packet(8, kStatus), answer, 100), 0);
    EXPECT_EQ(waits.movedByWaits(), moved); // the answer came within the real wait
    QuibClose(channel);
}

TEST_F(ChannelDriver, HandleAndModuleChecks)
{
    HCHANNEL channel = nullptr;
    Bytes answer(100);
    // The module has not been initialised at this point, so even a valid request for a channel is
    // refused.
    EXPECT_EQ(QuibCreateSpecial(&channel, kPlainType), QUIBERR_NotReady);
    start(controller());
    EXPECT_EQ(QuibCreateSpecial(nullptr, kPlainType), QUIBERR_InvalidParameter);
    channel = create();
    const Bytes request = packet(8, kStatus);
    EXPECT_EQ(QuibPacketExchangeSpecifyTimeout(nullptr, request.data(), answer.data(), 100, 0), 22);
    EXPECT_EQ(QuibPacketExchangeSpecifyTimeout(channel, nullptr, answer.data(), 100, 0), 22);
    EXPECT_EQ(QuibPacketExchangeSpecifyTimeout(channel, request.data(), nullptr, 100, 0), 22);
    // An answer buffer of 7 bytes could not hold the 8-byte header.
    EXPECT_EQ(QuibPacketExchangeSpecifyTimeout(channel, request.data(), answer.data(), 7, 0), 22);
    EXPECT_EQ(QuibPacketExchangeSpecifyTimeout(channel, request.data(), answer.data(), 100, -1), 22);
    int garbage[16] = {};
    // The pointer leads to readable memory but was never returned by a creation, so it must be
    // refused as a handle.
    EXPECT_EQ(QuibPacketExchange(reinterpret_cast<HCHANNEL>(garbage), request.data(), answer.data(), 100), 22);
    EXPECT_EQ(QuibClose(channel), 0);
    EXPECT_EQ(QuibClose(channel), QUIBERR_InvalidParameter); // closed: refused, not read
}

TEST_F(ChannelDriver, NestedInitialiseAndTerminateLeaveOthersChannelsOpen)
{
    start(controller());
    HCHANNEL held = create();
    Bytes answer;
    ASSERT_EQ(exchange(held, packet(8, kStatus), answer, 100), 0);

    // The second use of the module, after the one made by start(). Each use needs its own
    // QuibTerminate, and only the last one closes channels.
    QuibInitialize(nullptr);
    HCHANNEL nested = create();
    ASSERT_EQ(exchange(nested, packet(8, kStatus), answer, 100), 0);
    QuibTerminate(); // the nested user leaves without closing its channel

    EXPECT_EQ(exchange(held, packet(8, kStatus), answer, 100), 0);
    EXPECT_EQ(exchange(nested, packet(8, kStatus), answer, 100), 0);
    // Still the two connections made before the first QuibTerminate, so neither channel was closed
    // and opened again in between.
    EXPECT_EQ(sim->controller().connections(-1), 2);

    QuibTerminate(); // the last use closes both
    const auto closed = [this] {
        int count = 0;
        for (const auto &p : sim->controller().packets())
            count += p.note == "closed";
        return count;
    };
    // The simulator records the closings in its own time, so they are awaited before their exact
    // number is checked.
    eventually([&] { return closed() >= 2; });
    EXPECT_EQ(closed(), 2);
    QuibInitialize(nullptr);
    // After a new initialisation the old handle is still unknown, so channels do not outlive the
    // last QuibTerminate.
    EXPECT_EQ(QuibClose(held), QUIBERR_InvalidParameter);
    EXPECT_EQ(QuibCreateSpecial(&held, kPlainType), 0);
    EXPECT_EQ(QuibClose(held), 0);
}

TEST_F(ChannelDriver, TerminateWaitsForAnExchangeInProgressBeforeClosing)
{
    CConfig c = controller();
    CFault slow = fault(CFault::Delay, kStatus);
    // The delay holds the exchange open for 300 ms, long enough for QuibTerminate to be called in
    // the middle of it.
    slow.delayMs = 300;
    c.faults = {slow};
    start(c);
    HCHANNEL channel = create();
    Bytes answer;
    // The start value cannot be mistaken for success if the exchange never sets it.
    int rc = -1;
    std::thread exchanging([&] { rc = exchange(channel, packet(8, kStatus), answer, 100); });
    // Without this wait QuibTerminate could run before the exchange had begun, and the test would
    // show nothing about waiting.
    ASSERT_TRUE(eventually([this] { return !clientCommands().empty(); })) << "the request reached the controller";
    QuibTerminate(); // the last use: closes the channel under its lock
    // The other thread writes rc and answer, so both may be read only after it has ended.
    exchanging.join();
    EXPECT_EQ(rc, 0) << "the exchange ended before its channel closed";
    EXPECT_EQ(status(answer), 0u);
    QuibInitialize(nullptr);
    EXPECT_EQ(QuibClose(channel), QUIBERR_InvalidParameter);
}

namespace {

// Channels made and closed in turn: each closed handle is refused while the next channel lives.
bool closedHandlesStayRefused()
{
    CSkippingClock clock;
    // Set before QuibInitialize, so that the module runs on the skipping clock from its beginning.
    nvsrv::SetChannelClock(&clock);
    QuibInitialize(nullptr);
    // Twenty rounds give the allocator many chances to hand the closed channel's memory to the
    // next one.
    for (int i = 0; i < 20; ++i) {
        HCHANNEL closed = nullptr;
        HCHANNEL live = nullptr;
        QuibCreateSpecial(&closed, kPlainType);
        QuibClose(closed);
        QuibCreateSpecial(&live, kPlainType);
        // The order matters: the old handle is tried while the new channel lives, when a check by
        // address alone could take one for the other. Closing the live one with 0 then shows that
        // the refused call did not harm it.
        if (closed == live || QuibClose(closed) != QUIBERR_InvalidParameter || QuibClose(live) != 0)
            return false;
    }
    return true;
}

} // namespace

TEST(ChannelHandleDeathTest, AClosedHandleStaysRefusedWhenANewChannelTakesItsMemory)
{
    // A child without the sanitizer's quarantine, so that freed blocks are handed out again at once.
    const char *kept = std::getenv("ASAN_OPTIONS");
    // The options are appended because the sanitizer lets a later setting override an earlier one,
    // so they win over those already in the environment.
    const std::string options = std::string(kept ? kept : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    // This style starts the test program anew for the child, so the sanitizer reads the changed
    // variable. A plain fork would keep the settings the parent started with.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The result leaves the child as its exit code, where 0 means that each closed handle was
    // refused.
    EXPECT_EXIT(std::exit(closedHandlesStayRefused() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    if (kept)
        ::setenv("ASAN_OPTIONS", kept, 1);
    else
        ::unsetenv("ASAN_OPTIONS");
}

TEST_F(ChannelDriver, SecurityDisabledChannelRunsPlainInProductionState)
{
    start(controller());
    // Called before the channel is created. Type 0 is used instead of kPlainType, so the plain
    // traffic comes from this switch and not from the type.
    QuibSetSecurityDisabled();
    HCHANNEL channel = create(0);
    Bytes answer;
    EXPECT_EQ(exchange(channel, packet(8, 0x0124), answer, 24), 0); // served unprotected
    const auto in = clientPackets();
    ASSERT_EQ(in.size(), 1u);
    // The simulator's record of the wire is checked too, since a successful exchange alone would
    // not tell plain from protected.
    EXPECT_FALSE(in[0].protectedOnWire);
    EXPECT_EQ(in[0].header().command, 0x0124);
    QuibClose(channel);
}
