// Scenario files configure the simulator.
#include "ctrlsim/config.h"

#include <gtest/gtest.h>

using namespace ctrlsim;

namespace {

// Fails in two ways, both reported through the same error: text that is not JSON, with the
// parser's message, and JSON that the configuration refuses, with the message of fromJson.
bool parse(const std::string &text, CConfig &c, std::string &error)
{
    Json::CharReaderBuilder builder;
    Json::Value v;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errs)) {
        error = errs;
        return false;
    }
    return CConfig::fromJson(v, c, error);
}

} // namespace

TEST(CtrlsimScenario, ReadsControllerAccountsAndFaults)
{
    CConfig c;
    std::string error;
    ASSERT_TRUE(parse(R"({"nodes": 2, "generation": 5, "firmware": "1.39", "securityState": 6,
        "certificate": {"key": "ec", "signer": "ca", "caFile": "/etc/tesk-ca.pem"},
        "users": [{"name": "admin", "password": "pw", "privileges": "0x1F"}],
        "busyNodes": [1], "stalePackets": 3,
        "tokens": ["00112233445566778899aabbccddeeff0011223344556677889900aabbccddee"],
        "faults": [{"action": "error", "command": "0x124", "code": "0xFFFF0004", "nth": 2, "times": 0},
                   {"action": "drop", "request": 7, "times": 0}]})",
                      c, error))
        << error;
    EXPECT_EQ(c.nodes, 2);
    // The firmware text is split at the dot into two numbers, so "1.39" gives 1 and 39, not a
    // fraction.
    EXPECT_EQ(c.firmwareMajor, 1);
    EXPECT_EQ(c.firmwareMinor, 39);
    EXPECT_EQ(c.securityState, 6);
    EXPECT_EQ(c.certificateKey, CConfig::Key::Ec);
    EXPECT_EQ(c.certificateSigner, CConfig::Signer::Ca);
    EXPECT_EQ(c.caFile, "/etc/tesk-ca.pem");
    ASSERT_EQ(c.accounts.size(), 1u);
    // Numbers may be given as hexadecimal text, which JSON itself has no form for: "0x1F" is 31.
    EXPECT_EQ(c.accounts[0].privileges, 0x1Fu);
    EXPECT_EQ(c.busyNodes, std::vector<int>{1});
    EXPECT_EQ(c.stalePackets, 3);
    ASSERT_EQ(c.tokens.size(), 1u);
    EXPECT_EQ(c.tokens[0][0], 0x00);
    // 64 hexadecimal digits make 32 bytes, so index 31 is the last one.
    EXPECT_EQ(c.tokens[0][31], 0xEE);
    EXPECT_EQ(c.toJson().toStyledString().find("aabbccddee"), std::string::npos) << "tokens stay out of dumps";
    ASSERT_EQ(c.faults.size(), 2u);
    // A fault that names a command and no request keeps request at 0.
    EXPECT_EQ(c.faults[0].request, 0);
    EXPECT_EQ(c.faults[1].action, CFault::Drop);
    EXPECT_EQ(c.faults[1].request, 7);
    EXPECT_EQ(c.toJson()["faults"][1]["request"].asInt(), 7);
    EXPECT_EQ(c.faults[0].action, CFault::Error);
    EXPECT_EQ(c.faults[0].command, 0x124);
    // Needs all 32 bits, so it would not fit a signed int.
    EXPECT_EQ(c.faults[0].code, 0xFFFF0004u);
    EXPECT_EQ(c.faults[0].nth, 2);
    EXPECT_EQ(c.faults[0].times, 0);
    // Searched with its quotes, so that only the password as a whole value counts and not the same
    // letters inside another word.
    EXPECT_FALSE(c.toJson().toStyledString().find("\"pw\"") != std::string::npos);
}

TEST(CtrlsimScenario, RefusesWhatItCannotPlay)
{
    // One mistake in each text: a wrong top-level type, node counts just outside the range 1 to
    // 24, a version without a dot, unknown names, bad hexadecimal digits, a wrong element type, a
    // field width of 3, and tokens that are too short or not text.
    for (const char *text : {R"([1])", R"({"nodes": 25})", R"({"nodes": 0})", R"({"firmware": "140"})",
                             R"({"certificate": {"key": "dsa"}})", R"({"faults": [{"action": "explode"}]})",
                             R"({"faults": [{"action": "error", "code": "0xZZ"}]})", R"({"busyNodes": ["a"]})",
                             R"({"faults": [{"action": "field", "width": 3}]})", R"({"tokens": ["00ff"]})",
                             R"({"tokens": [7]})"}) {
        CConfig c;
        std::string error;
        EXPECT_FALSE(parse(text, c, error)) << text;
        // A refusal must also say why; a bare false would leave the user of a scenario file
        // without a hint.
        EXPECT_FALSE(error.empty()) << text;
    }
}
