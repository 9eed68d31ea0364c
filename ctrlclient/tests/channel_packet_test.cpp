// Protection of single packets on a channel with a fixed session key and nonces. The
// expected bytes were computed outside the library (AES-256-GCM of Python's cryptography).
#include "quibsecurity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the protection and the decoding of single packets on a hand-built channel and compares the
// outcome with fixed bytes. CSecuredChannel lays out the memory and puts in a known key, nonces
// and token; its protect and unprotect wrap the two library calls. A processed packet moves a
// nonce counter, so the order of calls within a test matters and the tests that decode or protect
// build a channel of their own. The suite's set-up has to initialize the security part first.
Bytes fromHex(const std::string &hex)
{
    Bytes b;
    // Takes digits in pairs, so an odd last digit is dropped. Written as i + 1 < size, the
    // condition also holds for an empty string, where size - 1 would wrap around.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// Consecutive byte values, wrapping after 255: sequence(0xA0, 12) gives a0 to ab, the send nonce.
Bytes sequence(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// The last four of the 12 nonce bytes in host order: a8 a9 aa ab reads as 0xABAAA9A8 on a
// little-endian machine.
uint32_t counter(const uint8_t *nonce)
{
    uint32_t c;
    std::memcpy(&c, nonce + 8, 4);
    return c;
}

// key 00..1f, send nonce a0..ab, receive nonce b0..bb, token "0123456789abcdef" twice.
const char kRequest[] = "4000341224010001f70a6f3950dd15a75254b5e0334ff6e948953872f1d3270aac3f14b54b9e4336ea4f269dcc4636"
                        "5b64fc1f633044131c176ff1414c3d367e";
// The same plain packet with the counter one higher: the eight header bytes travel in clear and
// stay equal, the rest differs.
const char kSecondRequest[] = "400034122401000180f8d4ae3a2ce8a6bd3930ca9d62f3f357371338faad131550029ddbc494ea6b1b42be"
                              "22ccf87703dc57267c461db1afef840596b241818c";
// An answer grows by the 16-byte tag alone: 24 plain bytes become 0x28 = 40. A request also
// carries the 32-byte token, so 16 become 0x40 = 64.
const char kAnswer[] = "280034122401000199555aabad8ff81b02bed0ea8417c38ed379ea03b880f73024c729ffd2e2423d";
const char kAnswerPlain[] = "1800341224010001000000004142434445464748494a4b4c";

// A secured channel as the packet channel lays it out, without a node.
class CSecuredChannel
{
public:
    CSecuredChannel()
    {
        // Adding 15 and clearing the low four bits rounds up to a multiple of 16: 100 bytes would
        // put the context at 112.
        const size_t contextOffset = (sizeof(CHANNEL) + 3 * QUIB_MaxPacketSize + 15) & ~size_t(15);
        m_block = static_cast<uint8_t *>(std::aligned_alloc(16, contextOffset + QuibSec_GetContextSize() + 16));
        // Flags the constructor doesn't set, such as bExpectProtected, start at 0; the
        // plain-answer test relies on it.
        std::memset(m_block, 0, contextOffset + QuibSec_GetContextSize());
        channel = reinterpret_cast<CHANNEL *>(m_block);
        uint8_t *scratch = m_block + sizeof(CHANNEL);
        channel->RecvBuffer = scratch;
        channel->SendBuffer = scratch + QUIB_MaxPacketSize;
        channel->DecryptBuffer = scratch + 2 * QUIB_MaxPacketSize;
        channel->SecurityContext = m_block + contextOffset;
        channel->bUsingSecurity = 1;
        // Comes after the pointers are set and before the key, nonces and token, which take the
        // place of a negotiated session.
        QuibSec_CreateChannel(channel);
        const Bytes key = sequence(0x00, 32);
        EXPECT_EQ(context()->SessionKey.SetKeyData(key.data(), key.size()), 0);
        EXPECT_EQ(context()->Cipher.SetKey(&context()->SessionKey), 0);
        std::memcpy(context()->SendNonce, sequence(0xA0, 12).data(), 12);
        std::memcpy(context()->RecvNonce, sequence(0xB0, 12).data(), 12);
        std::memcpy(context()->SessionToken, "0123456789abcdef0123456789abcdef", 32);
    }
    ~CSecuredChannel()
    {
        // The context lies inside the block, so the channel is closed before the memory goes.
        QuibSec_CloseChannel(channel);
        std::free(m_block);
    }

    QUIBSEC_CONTEXT *context() { return static_cast<QUIBSEC_CONTEXT *>(channel->SecurityContext); }

    Bytes protect(const Bytes &plain, int *rc)
    {
        const void *out = nullptr;
        // A value no failure should leave behind: a refused packet must set the length to 0.
        size_t length = 99;
        *rc = QuibSec_PrepareSendPacket(channel, plain.data(), plain.size(), &out, &length);
        if (*rc != 0) {
            EXPECT_EQ(length, 0u);
            return Bytes();
        }
        const uint8_t *p = static_cast<const uint8_t *>(out);
        // Copied at once, because out points to memory that belongs to the library or the channel.
        return Bytes(p, p + length);
    }

    int unprotect(const Bytes &wire, Bytes &plain, size_t room = 256)
    {
        plain.assign(room, 0);
        // Goes in as the room available and comes back as the bytes delivered.
        size_t length = room;
        const int rc = QuibSec_ProcessRecvPacket(channel, wire.data(), wire.size(), plain.data(), &length);
        plain.resize(length);
        return rc;
    }

    CHANNEL *channel;

private:
    // The one allocation behind the channel, its three packet buffers and the security context.
    uint8_t *m_block;
};

// The size must be at least 8 for the header. A size of 16 gives the body 11 to 18 that the golden
// requests contain.
Bytes plainRequest(size_t size, uint16_t command = 0x0124, uint8_t service = 0)
{
    Bytes p(size, 0);
    const QUIBHDR h{static_cast<uint16_t>(size), 0x1234, command, service, 0};
    std::memcpy(p.data(), &h, sizeof h);
    for (size_t i = 8; i < size; ++i)
        p[i] = static_cast<uint8_t>(0x11 + i - 8);
    return p;
}

class ChannelPacket : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { QuibSec_Initialize(); }
};

} // namespace

TEST_F(ChannelPacket, GoldenProtectedRequests)
{
    ASSERT_EQ(QuibIsSecurityDisabled(), 0) << "the crypto library did not load";
    CSecuredChannel c;
    int rc = -1;
    EXPECT_EQ(c.protect(plainRequest(16), &rc), fromHex(kRequest));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(counter(c.context()->SendNonce), 0xABAAA9A8u + 1);
    // Equal input must give different bytes the second time, since the counter has moved.
    EXPECT_EQ(c.protect(plainRequest(16), &rc), fromHex(kSecondRequest));
}

TEST_F(ChannelPacket, GoldenProtectedAnswer)
{
    CSecuredChannel c;
    // Set by hand in place of a protected request sent earlier; it makes a plain answer an error.
    c.channel->bExpectProtected = 1;
    Bytes plain;
    ASSERT_EQ(c.unprotect(fromHex(kAnswer), plain), 0);
    EXPECT_EQ(plain, fromHex(kAnswerPlain));
    EXPECT_EQ(counter(c.context()->RecvNonce), 0xBBBAB9B8u + 1);
}

TEST_F(ChannelPacket, AFlippedTagIsRefusedAndTheCounterMovesOn)
{
    CSecuredChannel c;
    c.channel->bExpectProtected = 1;
    Bytes wire = fromHex(kAnswer), plain;
    // The tag is at the end, so the header and the encrypted bytes stay as they were.
    wire.back() ^= 0x80;
    EXPECT_EQ(c.unprotect(wire, plain), QUIBERR_AccessDenied);
    // The sender has used up this counter value too. If it stayed here, the next good answer would
    // be decoded with the wrong nonce.
    EXPECT_EQ(counter(c.context()->RecvNonce), 0xBBBAB9B8u + 1);
}

TEST_F(ChannelPacket, AnAnswerToAProtectedRequestMustBeProtectedAndWhole)
{
    CSecuredChannel c;
    c.channel->bExpectProtected = 1;
    Bytes plain;
    const Bytes forged = fromHex("1800341224010000000000004142434445464748494a4b4c");
    EXPECT_EQ(c.unprotect(forged, plain), QUIBERR_ProtocolError); // flags 0: not protected
    Bytes error = fromHex("0c003412ffff000004" "00ffff");                         // an error response, unprotected
    EXPECT_EQ(c.unprotect(error, plain), QUIBERR_ProtocolError);
    Bytes runt = fromHex(kAnswer);
    runt.resize(23);
    // The size field agrees with the 23 bytes, so what is tested is the minimum of 8 + 16 = 24.
    runt[0] = 23;
    EXPECT_EQ(c.unprotect(runt, plain), QUIBERR_ProtocolError); // shorter than header and tag
    Bytes cut = fromHex(kAnswer);
    cut.resize(39);
    EXPECT_EQ(c.unprotect(cut, plain), QUIBERR_ProtocolError); // size beyond the bytes received
    // These four were refused before any decoding, so unlike a bad tag they use up no counter
    // value.
    EXPECT_EQ(counter(c.context()->RecvNonce), 0xBBBAB9B8u);
}

TEST_F(ChannelPacket, AnAnswerLargerThanTheBufferKeepsItsSize)
{
    CSecuredChannel c;
    c.channel->bExpectProtected = 1;
    Bytes plain;
    ASSERT_EQ(c.unprotect(fromHex(kAnswer), plain, 16), 0);
    ASSERT_EQ(plain.size(), 16u);
    const Bytes whole = fromHex(kAnswerPlain);
    EXPECT_EQ(plain, Bytes(whole.begin(), whole.begin() + 16));
    EXPECT_EQ(plain[0], 24); // the caller sees that 24 bytes did not fit
}

TEST_F(ChannelPacket, AnswersToPlainRequestsAreCopied)
{
    CSecuredChannel c;
    Bytes plain;
    const Bytes ping = plainRequest(16, 0x0FFF);
    ASSERT_EQ(c.unprotect(ping, plain), 0);
    EXPECT_EQ(plain, ping);
    ASSERT_EQ(c.unprotect(ping, plain, 8), 0);
    EXPECT_EQ(plain.size(), 8u);
}

TEST_F(ChannelPacket, ThePlainPacketMayFillThePageLessTheProtection)
{
    CSecuredChannel c;
    int rc = -1;
    // 4048 + 32 for the token + 16 for the tag fills the 4096 bytes exactly; one byte more has no
    // room.
    EXPECT_EQ(c.protect(plainRequest(4048), &rc).size(), 4096u);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(c.protect(plainRequest(4049), &rc).empty());
    EXPECT_EQ(rc, QUIBERR_InvalidSize);
}

TEST_F(ChannelPacket, WhichPacketsAreProtected)
{
    // The top bit of the command makes no difference: 0x8002 is exempt like 0x0002. Service 17
    // exempts a command that would otherwise be protected.
    struct Case { uint16_t command; uint8_t service; bool protectedPacket; };
    for (const Case c : {Case{0x0002, 0, false}, Case{0x0140, 0, false}, Case{0x0141, 0, false}, Case{0x0FFF, 0, false},
                         Case{0x8002, 0, false}, Case{0x8FFF, 0, false}, Case{0x0124, 0, true}, Case{0x8124, 0, true},
                         Case{0x0078, 0, true}, Case{0x0003, 0, true}, Case{0x0124, 17, false}, Case{0x0002, 17, false}}) {
        const Bytes p = plainRequest(8, c.command, c.service);
        EXPECT_EQ(QuibSec_PacketNeedsEncryption(p.data()), c.protectedPacket) << std::hex << c.command << " " << int(c.service);
    }
}

TEST_F(ChannelPacket, SessionKeyOfTheChannel)
{
    CSecuredChannel c;
    uint8_t key[40];
    // One byte less than the token needs.
    size_t length = 31;
    EXPECT_EQ(QuibSec_GetSessionKey(c.channel, key, &length), QUIBERR_BufferTooSmall);
    length = sizeof key;
    ASSERT_EQ(QuibSec_GetSessionKey(c.channel, key, &length), 0);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(key), 32), "0123456789abcdef0123456789abcdef");
    // A zero first byte means that there is no session, so there is nothing to give out. What the
    // call returns is the token, not the AES key.
    c.context()->SessionToken[0] = 0;
    EXPECT_EQ(QuibSec_GetSessionKey(c.channel, key, &length), QUIBERR_NotSupported);
}

TEST(ChannelSecurityCodes, LibraryResultsTranslate)
{
    struct Case { int library; int channel; };
    // The last row, -99, shows that a code without a translation of its own becomes 5.
    for (const Case c : {Case{0, 0}, Case{-2, 22}, Case{-14, 22}, Case{-15, 71}, Case{-16, 71}, Case{-4, 95},
                         Case{-31, 84}, Case{-8, 13}, Case{-1, 5}, Case{-21, 5}, Case{-99, 5}})
        EXPECT_EQ(TranslateErrorCode(c.library), c.channel) << c.library;
}

TEST(ChannelSecurityCodes, WipeKeyOverwritesSixtyFourBytes)
{
    // The 65th byte is a guard: it shows that the wipe stops after 64. The fill is 0xFF, not zero.
    uint8_t buffer[65] = {};
    QuibSec_WipeKey(buffer);
    EXPECT_EQ(std::count(buffer, buffer + 64, 0xFF), 64);
    EXPECT_EQ(buffer[64], 0);
}
