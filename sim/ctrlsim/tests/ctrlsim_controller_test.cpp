// The simulated controller's packet handling, driven without sockets.
#include "ctrlsim/controller.h"

#include "protocol/quibprotocol.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

using namespace ctrlsim;

namespace {

// Builds a zeroed packet whose size field agrees with its length. The default sequence 0x1234 is
// what the tests look for in answers, at offset 2; the command is at offset 4.
Bytes request(uint16_t command, size_t size = 8, uint8_t service = 0, uint16_t sequence = 0x1234)
{
    Bytes p(size, 0);
    CHeader h;
    h.size = static_cast<uint16_t>(size);
    h.sequence = sequence;
    h.command = command;
    h.service = service;
    h.store(p);
    return p;
}

// State 3 is the default because generation 5 still takes plain commands in it, so most tests need
// no secured session.
CConfig config(int generation, int state = 3)
{
    CConfig c;
    c.generation = generation;
    c.securityState = state;
    return c;
}

// With command left at -1 no command is named; the tests that do so pick the request by its number
// instead.
CFault fault(CFault::Action action, int command = -1)
{
    CFault f;
    f.action = action;
    f.command = command;
    return f;
}

} // namespace

TEST(CtrlsimController, StatusAnswerCarriesGenerationFirmwareAndState)
{
    struct Case { int generation; int code; int number; };
    // Generations 4 and 5 share code 6 at offset 68, so only the number at offset 71 tells them
    // apart; it is 0 for the older ones.
    for (const Case c : {Case{1, 3, 0}, Case{2, 4, 0}, Case{3, 5, 0}, Case{4, 6, 4}, Case{5, 6, 5}}) {
        CConfig cfg = config(c.generation, 6);
        cfg.firmwareMajor = 1;
        cfg.firmwareMinor = 39;
        CController ctrl(cfg);
        CConnection conn;
        const COutgoing out = ctrl.receive(conn, request(cmd::Status));
        ASSERT_EQ(out.packets.size(), 1u);
        const Bytes &a = out.packets[0];
        // Stops the test before the reads below, which go up to offset 72.
        ASSERT_GE(a.size(), 73u);
        EXPECT_EQ(get16(a, 2), 0x1234);
        EXPECT_EQ(get32(a, 8), 0u);
        // This is the word that holds the error code in a refusal; 0 means success.
        EXPECT_EQ(a[16], 39);
        // The minor number comes before the major one: firmware 1.39 is stored as 39 at offset 16
        // and 1 at offset 17.
        EXPECT_EQ(a[17], 1);
        EXPECT_EQ(a[68], c.code) << c.generation;
        EXPECT_EQ(a[71], c.number) << c.generation;
        EXPECT_EQ(a[72], 6);
    }
}

TEST(CtrlsimController, PlainCommandRefusedOnlyWhileSecurityIsRequired)
{
    struct Case { int generation; int state; bool refused; };
    // Refusal needs both conditions: generation 5 refuses in state 4 but not in state 3, and
    // generation 4 accepts even in state 6.
    for (const Case c : {Case{5, 4, true}, Case{5, 3, false}, Case{4, 6, false}}) {
        CController ctrl(config(c.generation, c.state));
        CConnection conn;
        const COutgoing out = ctrl.receive(conn, request(cmd::CredentialCheck));
        ASSERT_EQ(out.packets.size(), 1u);
        const Bytes &a = out.packets[0];
        // Both the command and the code are compared, since offset 8 means an access error only in
        // an error response. Comparing with c.refused also checks the cases that must pass.
        EXPECT_EQ(get16(a, 4) == kErrorCommand && get32(a, 8) == kErrAccessDenied, c.refused)
            << c.generation << "/" << c.state;
    }
}

TEST(CtrlsimController, UnknownCommandGetsAnErrorResponse)
{
    CController ctrl(config(5));
    CConnection conn;
    const COutgoing out = ctrl.receive(conn, request(0x0777, 8, 3));
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(get16(out.packets[0], 4), kErrorCommand);
    EXPECT_EQ(get32(out.packets[0], 8), kErrUnsupported);
}

TEST(CtrlsimController, SizeFieldMustMatchThePacket)
{
    CController ctrl(config(5));
    CConnection conn;
    Bytes r = request(cmd::Ping, 16);
    // The packet stays 16 bytes long while its header now claims 20.
    put16(r, 0, 20);
    const COutgoing out = ctrl.receive(conn, r);
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(get32(out.packets[0], 8), kErrMalformed);
}

TEST(CtrlsimController, FaultFiresOnTheNthMatchingRequestForItsTimes)
{
    CConfig cfg = config(5);
    CFault f = fault(CFault::NoReply, cmd::Ping);
    // Only matching requests count, so the Status sent before each Ping does not move the count.
    // Ping 1 is answered, 2 and 3 get no reply, and 4 and 5 are answered again: "A--AA".
    f.nth = 2;
    f.times = 2;
    cfg.faults.push_back(f);
    CController ctrl(cfg);
    CConnection conn;
    std::string answered;
    for (int i = 0; i < 5; ++i) {
        ctrl.receive(conn, request(cmd::Status)); // never matches
        answered += ctrl.receive(conn, request(cmd::Ping, 16)).packets.empty() ? '-' : 'A';
    }
    EXPECT_EQ(answered, "A--AA");
}

// One count over channel exchanges and HTTPS requests: a numbered fault fires on that request
// whatever its kind, alone (times 1) or on every one from it on (times 0), and the dump shows the count.
TEST(CtrlsimController, NumberedFaultsFireOnTheServedRequestWhateverItsKind)
{
    CConfig cfg = config(5);
    CFault alone = fault(CFault::NoReply, cmd::Status); // the filter gives way to the number
    alone.request = 3;
    CFault down = fault(CFault::Drop);
    down.request = 6;
    down.times = 0;
    cfg.faults = {alone, down};
    CController ctrl(cfg);
    CConnection conn;
    std::string served;
    const auto channel = [&] {
        const COutgoing out = ctrl.receive(conn, request(cmd::Ping, 16));
        // Drop is tested before the empty list, as a dropped exchange may carry no packets either
        // and would then be taken for a missing reply.
        served += out.drop ? 'D' : out.packets.empty() ? '-' : 'A';
    };
    const auto https = [&] {
        const std::optional<CFault::Action> f = ctrl.countHttpsRequest();
        // Small letters mark HTTPS requests, which get only the action back and no packets; '?'
        // would show a fault other than the expected drop.
        served += !f ? 'h' : *f == CFault::Drop ? 'd' : '?';
    };
    channel();
    https();
    channel();
    https();
    channel();
    https();
    channel();
    https();
    // Channel and HTTPS take turns. Request 3 is a Ping and gets no reply although its fault names
    // Status; 4 and 5 pass; 6, 7 and 8 are all dropped, because times 0 sets no end.
    EXPECT_EQ(served, "Ah-hAdDd");
    EXPECT_EQ(ctrl.state()["requests"].asInt(), 8);
    ctrl.receive(conn, Bytes(3, 0)); // a runt is no request
    EXPECT_EQ(ctrl.state()["requests"].asInt(), 8);
}

TEST(CtrlsimController, FaultsSetLaterCountTheirRequestFromThoseServedSoFarAndReplaceTheOldOnes)
{
    CConfig cfg = config(5);
    CFault first = fault(CFault::Drop);
    // Drops the first Ping only; the second is answered before the faults are replaced.
    first.request = 1;
    cfg.faults = {first};
    CController ctrl(cfg);
    CConnection conn;
    std::string served;
    const auto channel = [&] {
        const COutgoing out = ctrl.receive(conn, request(cmd::Ping, 16));
        served += out.drop ? 'D' : 'A';
    };
    channel();
    channel();
    CFault later = fault(CFault::Drop);
    later.request = 2; // the second from here: the fourth served
    ctrl.setFaults({later});
    channel();
    channel();
    channel();
    // An empty list removes the faults that were set before.
    ctrl.setFaults({});
    channel();
    // Pings 1 and 2 run under the first fault and give "DA". The new fault counts from there, so
    // ping 3 passes, 4 is dropped and 5 passes; ping 6 follows the cleared list.
    EXPECT_EQ(served, "DAADAA");
}

TEST(CtrlsimController, AnswerFaultsShapeWhatLeaves)
{
    CConfig cfg = config(5);
    CFault foreign = fault(CFault::ForeignSequence, cmd::Ping);
    // Three packets with another sequence go out ahead of the real answer, which makes four in all
    // with the matching one last.
    foreign.count = 3;
    cfg.faults.push_back(foreign);
    CFault shortError = fault(CFault::Error, cmd::Status);
    shortError.code = 0x12345678;
    // An Error fault with a length cuts the answer to 10 bytes and sets its size field to 10, so
    // the packet still agrees with itself.
    shortError.length = 10;
    cfg.faults.push_back(shortError);
    CFault wire = fault(CFault::Wire, cmd::CredentialCheck);
    // Here size and length are independent: the header claims 0x200 bytes while only 4 are sent.
    wire.size = 0x200;
    wire.length = 4;
    cfg.faults.push_back(wire);
    CController ctrl(cfg);
    CConnection conn;

    const COutgoing pings = ctrl.receive(conn, request(cmd::Ping, 16));
    ASSERT_EQ(pings.packets.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(get16(pings.packets[i], 2), 0x1234);
    EXPECT_EQ(get16(pings.packets[3], 2), 0x1234);

    const COutgoing status = ctrl.receive(conn, request(cmd::Status));
    ASSERT_EQ(status.packets.size(), 1u);
    EXPECT_EQ(status.packets[0].size(), 10u);
    EXPECT_EQ(get16(status.packets[0], 0), 10);
    EXPECT_EQ(get16(status.packets[0], 4), kErrorCommand);

    const COutgoing check = ctrl.receive(conn, request(cmd::CredentialCheck));
    ASSERT_EQ(check.packets.size(), 1u);
    EXPECT_EQ(check.packets[0].size(), 4u);
    EXPECT_EQ(get16(check.packets[0], 0), 0x200);
}

TEST(CtrlsimController, FieldFlipAndTruncateFaultsChangeThePlainAnswer)
{
    CConfig cfg = config(5);
    // 0x27 would stand at offset 16 without the Field fault, so reading 0x1234 there proves the
    // overwrite.
    cfg.firmwareMinor = 0x27;
    CFault field = fault(CFault::Field, cmd::Status);
    field.offset = 16;
    field.width = 2;
    // Only the low two bytes are used, as width is 2: 0x1234 is written and 0xABCD is left out.
    field.code = 0xABCD1234;
    CFault flip = fault(CFault::Flip, cmd::Status);
    // Offset 72 holds the security state. The flip changes its lowest bit, so the default state 3
    // arrives as 2.
    flip.offset = 72;
    cfg.faults = {field, flip};
    CFault truncate = fault(CFault::Truncate, cmd::Status);
    // The second Status answer is the one cut, so the first can show the other two faults at full
    // length.
    truncate.nth = 2;
    truncate.length = 40;
    cfg.faults.push_back(truncate);
    CController ctrl(cfg);
    CConnection conn;

    const Bytes a = ctrl.receive(conn, request(cmd::Status)).packets.at(0);
    ASSERT_EQ(a.size(), 80u);
    EXPECT_EQ(get16(a, 16), 0x1234) << "two bytes set";
    EXPECT_EQ(a[18], 0) << "the byte after the field is kept";
    EXPECT_EQ(a[72], 3 ^ 0x01);

    const Bytes cut = ctrl.receive(conn, request(cmd::Status)).packets.at(0);
    EXPECT_EQ(cut.size(), 40u);
    // The size field follows the cut, so the shortened packet is still consistent and the receiver
    // has to notice the missing fields.
    EXPECT_EQ(get16(cut, 0), 40);
}

TEST(CtrlsimController, ScriptedTokensAreIssuedInTurn)
{
    CConfig cfg = config(5);
    // The scripted tokens leave in list order and unchanged, even 0x80 bytes, which are not ASCII.
    // Once they are used up, issueToken() makes its own from hex digits.
    cfg.tokens = {Bytes(kTokenSize, 0x07), Bytes(kTokenSize, 0x80)};
    CController ctrl(cfg);
    EXPECT_EQ(ctrl.issueToken(), Bytes(kTokenSize, 0x07));
    EXPECT_EQ(ctrl.issueToken(), Bytes(kTokenSize, 0x80));
    const Bytes fresh = ctrl.issueToken();
    ASSERT_EQ(fresh.size(), kTokenSize);
    for (uint8_t c : fresh)
        EXPECT_TRUE(std::isxdigit(c)) << "a fresh token is printable";
}

TEST(CtrlsimController, PacketsAreLogged)
{
    CController ctrl(config(5));
    CConnection conn;
    // The answer's log entry takes its node from the connection, which is why a value other than 0
    // is set.
    conn.node = 2;
    ctrl.receive(conn, request(cmd::Ping, 16));
    const auto log = ctrl.packets();
    // One exchange leaves two entries, the request first and then the answer.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].fromClient);
    EXPECT_FALSE(log[1].fromClient);
    EXPECT_EQ(log[1].node, 2);
    EXPECT_EQ(log[1].header().command, cmd::Ping);
    EXPECT_EQ(ctrl.state()["packets"].size(), 2u);
}

namespace {

// Returns what the shell command prints. A command that cannot be run gives an empty or short
// text, which the callers catch with their length checks.
std::string run(const std::string &command)
{
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        ::pclose(p);
    // The tools end their output with a newline, which would spoil the length checks and the
    // joined hex strings.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace

// The counter-mode derivation, computed independently with the openssl tool.
TEST(CtrlsimCrypto, SessionKeyDerivationMatchesTheOpensslTool)
{
    const Bytes secret = fromHex("00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef"
                                 "fedcba9876543210fedcba9876543210");
    // First step: the 48-byte secret is hashed with SHA-384. The 48 bytes of the digest print as
    // 96 hex digits.
    const std::string k = run("printf '%s' " + toHex(secret)
                              + " | xxd -r -p | openssl dgst -sha384 -binary | xxd -p -c 256");
    ASSERT_EQ(k.size(), 96u);
    // The input block is built in hex: the counter 1 in four bytes, the label, a zero byte, the
    // context and a closing four-byte field. The label and context come from the protocol header,
    // so only the derivation steps are checked independently here.
    const std::string block = "01000000" + toHex(Bytes(std::begin(nvsrv::protocol::KdfLabel), std::end(nvsrv::protocol::KdfLabel)))
        + "00" + toHex(Bytes(std::begin(nvsrv::protocol::KdfContext), std::end(nvsrv::protocol::KdfContext))) + "00020000";
    // The 48-byte digest becomes the HMAC key after 32 zero digits, or 16 zero bytes, are added,
    // which makes 64 bytes.
    const std::string mac = run("printf '%s' " + block + " | xxd -r -p | openssl mac -digest SHA512 -macopt hexkey:" + k
                                + std::string(32, '0') + " HMAC");
    ASSERT_EQ(mac.size(), 128u);
    // HMAC-SHA512 gives 64 bytes, 128 digits; the session key is the first 32 bytes, so 64 digits
    // are kept.
    std::string expected = mac.substr(0, 64);
    // The openssl tool prints the MAC in capitals, while the comparison needs lower case.
    for (char &c : expected)
        c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(toHex(crypto::deriveSessionKey(secret)), expected);
}
