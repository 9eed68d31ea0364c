// Hex text, Base64 and the credential scrambler.
#include "global/global.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct SHexCase
{
    const char *digits;
    // Cases whose bytes include a zero need the constructor with an explicit size, since
    // QByteArray built from a plain C string stops at the first zero.
    QByteArray bytes;
};

class CryptoHexDecodeTest : public ::testing::TestWithParam<SHexCase>
{
};

TEST_P(CryptoHexDecodeTest, ReadsPairsAndCountsOtherCharactersAsZero)
{
    EXPECT_EQ(CGlobal::hexDecode(GetParam().digits), GetParam().bytes);
}

// In "0G" the G counts as 0, so the pair gives one zero byte. "abc" gives only 0xab, because a
// last digit without a partner is dropped. "zz7f" gives 0x00 and 0x7f, so a bad pair keeps its
// place in the output.
INSTANTIATE_TEST_SUITE_P(Digits, CryptoHexDecodeTest,
                         ::testing::Values(SHexCase{"0G", QByteArray(1, '\0')}, SHexCase{"abc", QByteArray("\xab")},
                                           SHexCase{"ABcd09", QByteArray("\xab\xcd\x09")},
                                           SHexCase{"zz7f", QByteArray("\x00\x7f", 2)}, SHexCase{"", QByteArray()}));

TEST(CryptoHexTest, EncodesLowerCaseHighNibbleFirst)
{
    EXPECT_EQ(CGlobal::hexEncode(QByteArray("\x00\xab\x5f\xff", 4)), QByteArray("00ab5fff"));
}

struct SBase64Case
{
    const char *name;
    QByteArray input;
    bool accepted;
    QByteArray decoded;
};

class CryptoBase64DecodeTest : public ::testing::TestWithParam<SBase64Case>
{
};

TEST_P(CryptoBase64DecodeTest, FollowsTheCheckingRules)
{
    const SBase64Case &c = GetParam();
    unsigned char buffer[64];
    // Starts at a value no case expects, so a decoder that reports success without setting the
    // length fails the comparison below.
    size_t length = 99;
    const int result = CGlobal::base64Decode(buffer, sizeof buffer, length, c.input.constData(), size_t(c.input.size()));
    EXPECT_EQ(result, c.accepted ? 0 : -1);
    const QByteArray alloc = CGlobal::base64DecodeAlloc(c.input);
    // Null means refused and is distinct from empty: the "Empty" case is accepted, so its result
    // must have no bytes and still not be null.
    EXPECT_EQ(alloc.isNull(), !c.accepted);
    if (!c.accepted)
        return;
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(buffer), int(length)), c.decoded);
    EXPECT_EQ(alloc, c.decoded);
}

// Spaces are accepted only before a line end or the end of the input, and a CR only when an LF
// follows. A last group that is too short is dropped without an error: "QUJDRA" gives "ABC", while
// "RA==" in its place would add the "D".
INSTANTIATE_TEST_SUITE_P(
    Inputs, CryptoBase64DecodeTest,
    ::testing::Values(SBase64Case{"Plain", "QUJD", true, "ABC"},
                      SBase64Case{"CrLf", "QUJD\r\n", true, "ABC"},
                      SBase64Case{"SpacesThenLf", "QUJD  \n", true, "ABC"},
                      SBase64Case{"SpacesThenCrLf", "QUJD \r\nRA==", true, "ABCD"},
                      SBase64Case{"TrailingSpaces", "QUJD   ", true, "ABC"},
                      SBase64Case{"LinesOfGroups", "QUJD\nREVG\r\nRw==", true, "ABCDEFG"},
                      SBase64Case{"OnePad", "QUI=", true, "AB"},
                      SBase64Case{"IncompleteLastGroup", "QUJDRA", true, "ABC"},
                      SBase64Case{"Empty", "", true, ""},
                      SBase64Case{"SpaceInsideALine", "QU JD", false, ""},
                      SBase64Case{"DataAfterPad", "QUJD=A==", false, ""},
                      SBase64Case{"ThirdPad", "QQ===", false, ""},
                      SBase64Case{"LoneCr", "QUJD\rRA==", false, ""},
                      SBase64Case{"OutsideTheAlphabet", "QU*D", false, ""},
                      SBase64Case{"Above127", "QUJ\xc3", false, ""},
                      SBase64Case{"UrlAlphabet", "QU-_", false, ""}),
    [](const ::testing::TestParamInfo<SBase64Case> &info) { return std::string(info.param.name); });

TEST(CryptoBase64Test, DecoderReportsTheNeededSize)
{
    size_t length = 0;
    // A null buffer of size 0 serves as a size query: the call fails, yet the length is set. Eight
    // characters are two groups, so 6 bytes less 2 pads gives 4.
    EXPECT_EQ(CGlobal::base64Decode(nullptr, 0, length, "QUJDRA==", 8), -1);
    EXPECT_EQ(length, 4u);
    unsigned char small[3];
    EXPECT_EQ(CGlobal::base64Decode(small, sizeof small, length, "QUJDRA==", 8), -1);
    EXPECT_EQ(length, 4u);
    unsigned char exact[4];
    EXPECT_EQ(CGlobal::base64Decode(exact, sizeof exact, length, "QUJDRA==", 8), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::memcmp(exact, "ABCD", 4), 0);
}

TEST(CryptoBase64Test, EncoderReportsTheNeededSizeWithTheTerminator)
{
    const auto *input = reinterpret_cast<const unsigned char *>("ABCD");
    size_t length = 0;
    EXPECT_EQ(CGlobal::base64Encode(nullptr, 0, length, input, 4), -1);
    // The length has two meanings. On failure it is the buffer size needed, here 8 characters plus
    // the terminator; on success it is 8, the characters alone.
    EXPECT_EQ(length, 9u);
    char buffer[9];
    // Eight bytes would hold the characters but not the terminator, so the call must fail.
    EXPECT_EQ(CGlobal::base64Encode(buffer, 8, length, input, 4), -1);
    EXPECT_EQ(CGlobal::base64Encode(buffer, sizeof buffer, length, input, 4), 0);
    EXPECT_EQ(length, 8u);
    EXPECT_STREQ(buffer, "QUJDRA==");
    EXPECT_EQ(CGlobal::base64Encode(buffer, sizeof buffer, length, input, 0), 0);
    EXPECT_EQ(length, 0u);
}

TEST(CryptoBase64Test, AllocatingEncoderTakesAPrefixAndRoundTrips)
{
    EXPECT_EQ(CGlobal::base64EncodeAlloc("user:pass", "Basic "), QByteArray("Basic dXNlcjpwYXNz"));
    EXPECT_TRUE(CGlobal::base64EncodeAlloc(QByteArray()).isNull());
    QByteArray bytes;
    // The lengths 1 to 39 pass through all three padding forms, and the growing multiples of 37
    // bring in bytes above 127, which are negative where char is signed.
    for (int length = 1; length < 40; ++length) {
        bytes.append(char(length * 37));
        EXPECT_EQ(CGlobal::base64DecodeAlloc(CGlobal::base64EncodeAlloc(bytes)), bytes) << length;
    }
}

// Undoes the masking without the code under test. The last 4 bytes are the mask and stay as they
// are; the bytes before them are XORed from the back. With 13 bytes, byte 8 pairs with byte 9,
// byte 7 with byte 10, and byte 4 with byte 9 again.
QByteArray unmasked(const QByteArray &scrambled)
{
    QByteArray bytes = QByteArray::fromBase64(scrambled);
    const int last = bytes.size() - 5;
    for (int i = last; i >= 0; --i)
        bytes[i] = char(bytes.at(i) ^ bytes.at(bytes.size() - 4 + (last - i) % 4));
    return bytes;
}

TEST(CryptoScrambleTest, LayoutIsTheMaskedTextCheckValueAndMask)
{
    const QByteArray scrambled = CGlobal::scrambleString("admin");
    const QByteArray bytes = QByteArray::fromBase64(scrambled);
    // Five text bytes at 0 to 4, the check value at 5 to 8 and the mask at 9 to 12.
    ASSERT_EQ(bytes.size(), 5 + 8);
    for (int i = 9; i < 13; ++i)
        EXPECT_NE(bytes.at(i), '\0');
    EXPECT_EQ(unmasked(scrambled).left(5), QByteArray("admin"));
    EXPECT_EQ(CGlobal::unscrambleString(scrambled), QByteArray("admin"));
}

TEST(CryptoScrambleTest, EveryScramblingDrawsNewMaskBytes)
{
    const QByteArray first = CGlobal::scrambleString("p@ssw0rd!");
    const QByteArray second = CGlobal::scrambleString("p@ssw0rd!");
    EXPECT_NE(first, second);
    // Both texts can be read back although their masks differ, because each carries its own mask.
    EXPECT_EQ(CGlobal::unscrambleString(first), QByteArray("p@ssw0rd!"));
    EXPECT_EQ(CGlobal::unscrambleString(second), QByteArray("p@ssw0rd!"));
}

TEST(CryptoScrambleTest, TamperedTextsGiveNull)
{
    const QByteArray scrambled = CGlobal::scrambleString("secret");
    for (int position : {0, 5, 6, 9}) { // a text byte, the last text byte, check-value bytes
        QByteArray bytes = QByteArray::fromBase64(scrambled);
        // XOR masking passes a flipped bit straight through to the unmasked byte, so just one bit
        // of the text or of the check value is wrong. With 6 text bytes, the check value lies at 6
        // to 9.
        bytes[position] = char(bytes.at(position) ^ 0x01);
        EXPECT_TRUE(CGlobal::unscrambleString(bytes.toBase64()).isNull()) << position;
    }
    EXPECT_TRUE(CGlobal::unscrambleString(QByteArray("AAAAAA==")).isNull()); // 4 bytes
    EXPECT_TRUE(CGlobal::unscrambleString(QByteArray("QUJD*EVGR0hJ")).isNull());
    EXPECT_TRUE(CGlobal::unscrambleString(QByteArray()).isNull());
    EXPECT_TRUE(CGlobal::scrambleString(QByteArray()).isNull());
    // An empty text is refused just like a null one, so callers can't scramble an empty
    // credential.
    EXPECT_TRUE(CGlobal::scrambleString(QByteArray("")).isNull());
}

TEST(CryptoScrambleTest, RandomByteIsNeverZeroInItsLowBits)
{
    // If zero were not excluded, 1000 uniform draws would give about four zeros on average, so the
    // loop is long enough to notice.
    for (int i = 0; i < 1000; ++i)
        EXPECT_NE(CGlobal::randomNonZeroByte() & 0xff, 0);
}

} // namespace
