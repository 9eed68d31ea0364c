/*
 * Pins down the behaviour of the library's basic building blocks: error texts, the growing Buffer
 * and Text, small text operations and the debug log. The Buffer and Text tests check capacity
 * steps and the cases where an argument points into the object being changed. The log tests share
 * a fixture, because the log is process-wide and is steered by environment variables: each sets
 * its variables first, then enables the log, writes, closes it and reads the file back.
 */
#include "support.h"

#include "support/nvsrvtest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace nvsrv;
using nvsrvtest::TempRoot;

// Covers both ends of the table: -34 is the last code with a text, while -35, a positive code and
// a far negative one fall back to "UNKNOWN".
TEST(ErrorText, KnownAndUnknownCodes)
{
    struct Case
    {
        int code;
        const char *text;
    } cases[] = {
        {0, "No error."},
        {-2, "Invalid parameter."},
        {-15, "Conflicting options were specified."},
        {-16, "Invalid data."},
        {-21, "Incorrect GCM tag."},
        {-34, "End of file."},
        {-35, "UNKNOWN"},
        {1, "UNKNOWN"},
        {-1000, "UNKNOWN"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(GetErrorText(c.code), c.text) << c.code;
}

// Small requests get 16 bytes in either mode. A request for 17 gets 48 normally but 32 when exact,
// 64 normally moves on to 128, and an exact 100 is not rounded at all.
TEST(Buffer, ReserveSteps)
{
    struct Case
    {
        size_t size;
        bool exact;
        size_t capacity;
    } cases[] = {
        {5, false, 16}, {17, false, 48}, {40, false, 64}, {100, false, 128},
        {17, true, 32},  {100, true, 100}, {1, true, 16},  {64, false, 128},
    };
    for (const Case &c : cases) {
        Buffer buffer;
        buffer.Reserve(c.size, c.exact);
        EXPECT_EQ(buffer.Capacity(), c.capacity) << c.size << (c.exact ? " exact" : "");
        EXPECT_EQ(buffer.Length(), 0u);
    }
}

TEST(Buffer, ReserveKeepsContentAndNeverShrinks)
{
    Buffer buffer("abcdef", 6);
    buffer.Reserve(200);
    EXPECT_EQ(buffer.Capacity(), 256u);
    // A smaller request must leave both the block and the content alone, so callers may reserve
    // without checking the capacity first.
    buffer.Reserve(10);
    EXPECT_EQ(buffer.Capacity(), 256u);
    ASSERT_EQ(buffer.Length(), 6u);
    EXPECT_EQ(std::memcmp(buffer.Data(), "abcdef", 6), 0);
}

// A borrowed buffer reports capacity 0 because it owns no memory. The first change must move the
// bytes into a block of its own: the source has no room for the fourth byte and must stay as it
// was.
TEST(Buffer, BorrowedDataIsCopiedBeforeAChange)
{
    const char source[] = {'x', 'y', 'z'};   // no terminating zero
    Buffer buffer;
    buffer.Borrow(source, sizeof(source));
    EXPECT_EQ(buffer.Capacity(), 0u);
    buffer.Append("!", 1);
    EXPECT_NE(buffer.Data(), reinterpret_cast<const uint8_t *>(source));
    ASSERT_EQ(buffer.Length(), 4u);
    EXPECT_EQ(std::memcmp(buffer.Data(), "xyz!", 4), 0);
    EXPECT_EQ(std::memcmp(source, "xyz", 3), 0);
}

TEST(Buffer, ResizeZeroFillsAndGapAndEraseMoveTheTail)
{
    Buffer buffer("abcd", 4);
    buffer.Resize(6);
    ASSERT_EQ(buffer.Length(), 6u);
    EXPECT_EQ(buffer.Data()[4], 0);
    EXPECT_EQ(buffer.Data()[5], 0);

    // Back to "abcd". A gap of 2 at offset 1 shifts "bcd" right, and filling it gives "aXYbcd".
    // Erasing 3 bytes from offset 2 takes out "Ybc" and leaves "aXd"; the last call asks for more
    // than there is and is clamped to the end.
    buffer.SetLength(4);
    buffer.InsertGap(1, 2);
    std::memcpy(buffer.Data() + 1, "XY", 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.Data()), buffer.Length()), "aXYbcd");
    buffer.Erase(2, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.Data()), buffer.Length()), "aXd");
    buffer.Erase(1, 100);
    EXPECT_EQ(buffer.Length(), 1u);
}

TEST(Buffer, AppendOfItsOwnBytesSurvivesGrowth)
{
    Buffer buffer("0123456789abcdef", 16);
    // Trimming the spare room first makes the append grow the block while its source still points
    // into the old one, so the old bytes must stay readable until they are copied.
    buffer.Shrink();
    buffer.Append(buffer.Data(), buffer.Length());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.Data()), buffer.Length()),
              "0123456789abcdef0123456789abcdef");
}

TEST(Buffer, ElementsOfAnArray)
{
    Buffer list;
    for (int i = 0; i < 10; ++i)
        list.Add(i * 3);
    // The count is in elements of the given type, not in bytes.
    ASSERT_EQ(list.Count<int>(), 10u);
    EXPECT_EQ(list.Elements<int>()[9], 27);
}

// Capacity counts characters without the terminator, so a normal request for 15 already needs the
// next step and gives 31, while 63 still fits in 63. An exact 64 gives 64.
TEST(Text, ReserveGivesAllocationMinusOne)
{
    struct Case
    {
        size_t size;
        bool exact;
        size_t capacity;
    } cases[] = {
        {20, false, 31}, {0, false, 15}, {14, false, 15}, {15, false, 31},
        {63, false, 63}, {64, false, 127}, {64, true, 64}, {200, true, 200},
    };
    for (const Case &c : cases) {
        Text text;
        text.Reserve(c.size, c.exact);
        EXPECT_EQ(text.Capacity(), c.capacity) << c.size << (c.exact ? " exact" : "");
        // Reads the last byte of the allocation, which must already be the terminator.
        EXPECT_EQ(text.CStr()[text.Capacity()], 0);
    }
}

// Default texts point at one common empty string with capacity 0. Appending to one must therefore
// give it storage of its own, or the other would change as well.
TEST(Text, EmptyTextIsSharedUntilChanged)
{
    Text a;
    Text b;
    EXPECT_EQ(a.CStr(), b.CStr());
    EXPECT_EQ(a.Capacity(), 0u);
    a.Append("x");
    EXPECT_STREQ(a.CStr(), "x");
    EXPECT_STREQ(b.CStr(), "");
    a.Resize(0);
    EXPECT_STREQ(a.CStr(), "");
}

// The length is stored rather than measured, so a zero byte inside the content survives copying.
TEST(Text, HoldsZeroBytesAndKeepsATerminator)
{
    const char body[] = {'a', 0, 'b'};
    Text text(body, sizeof(body));
    EXPECT_EQ(text.Length(), 3u);
    EXPECT_EQ(text.CStr()[3], 0);
    Text copy(text);
    EXPECT_EQ(std::memcmp(copy.CStr(), body, 3), 0);
}

// From offset 6 only 5 of the 100 requested characters exist; a start past the end gives an empty
// text rather than an error.
TEST(Text, PartsAreClamped)
{
    Text text("hello world");
    EXPECT_STREQ(Text(text, 6, 100).CStr(), "world");
    EXPECT_STREQ(Text(text, 50, 3).CStr(), "");
    EXPECT_STREQ(Text(text, 0, 5).CStr(), "hello");
}

TEST(Text, FormatGrowsUntilItFitsAndMayReadItself)
{
    Text text;
    std::string long_(5000, 'q');
    text.Format("<%s>%d", long_.c_str(), 42);
    // 1 + 5000 + 1 + 2 characters. Index 0 is '<', so index 5000 is the last 'q' and the tail
    // reads "q>42".
    EXPECT_EQ(text.Length(), 5004u);
    EXPECT_EQ(std::string(text.CStr()).substr(5000), "q>42");
    text.Assign("abc");
    // The arguments point into the text being written, so the result must be complete before the
    // old characters go away.
    text.Format("%s-%s", text.CStr(), text.CStr());
    EXPECT_STREQ(text.CStr(), "abc-abc");
}

TEST(Text, AssignFromItsOwnCharacters)
{
    Text text("prefix-value");
    // Offset 7 lies just behind "prefix-", so the source overlaps the destination.
    text.Assign(text.CStr() + 7, 5);
    EXPECT_STREQ(text.CStr(), "value");
    text.Append(text.CStr(), text.Length());
    EXPECT_STREQ(text.CStr(), "valuevalue");
}

// The first three fields are stored low byte first (78 56 34 12 prints as 12345678); the last
// eight bytes print in stored order. The short buffer cannot take the 36 characters and the
// terminator.
TEST(TextOperations, GuidFormats)
{
    const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_STREQ(GuidToText(guid, false).CStr(), "12345678-9abc-def0-0123-456789abcdef");
    EXPECT_STREQ(GuidToText(guid, true).CStr(), "{12345678-9abc-def0-0123-456789abcdef}");
    char small[10];
    EXPECT_EQ(GuidToString(guid, small, sizeof(small), false), NVSRV_RC_BufferTooSmall);
}

TEST(TextOperations, CaseAndRandom)
{
    char text[] = "MiXeD 1";
    UpperCase(text);
    EXPECT_STREQ(text, "MIXED 1");
    LowerCase(text);
    EXPECT_STREQ(text, "mixed 1");
    // The low byte must never be zero. If it could be, with a chance of 1 in 256, a thousand draws
    // would miss it only about 2% of the time.
    for (int i = 0; i < 1000; ++i)
        EXPECT_NE(RandomNumber() & 0xFF, 0);
}

// Duplicating null gives an empty string that is freed like any other copy, and freeing null is
// allowed.
TEST(TextOperations, SecureFreeAndDuplicate)
{
    char *copy = DuplicateText(nullptr);
    EXPECT_STREQ(copy, "");
    SecureFreeText(copy);
    copy = DuplicateText("secret");
    EXPECT_STREQ(copy, "secret");
    SecureFreeText(copy);
    SecureFreeText(nullptr);
}

namespace {

int s_onceRuns = 0;
void countOnce()
{
    ++s_onceRuns;
}

} // namespace

TEST(TextOperations, CallOnceRunsOnce)
{
    // Static, so the control keeps its "done" state along with the counter, and the count stays 1
    // even if the test is repeated in one process.
    static pthread_once_t control = PTHREAD_ONCE_INIT;
    CallOnce(&control, countOnce);
    CallOnce(&control, countOnce);
    EXPECT_EQ(s_onceRuns, 1);
}

// TearDown also runs after a failed assertion, so neither an open log nor a variable leaks into
// the next test. It closes the log before the root member is destroyed and its directory removed.
class DebugLog : public ::testing::Test
{
protected:
    void TearDown() override
    {
        CloseDebugLog();
        ::unsetenv("DBTDEBUGLEVEL");
        ::unsetenv("DBTDEBUGLOG");
    }
    TempRoot root;
};

TEST_F(DebugLog, OffUnlessEnabled)
{
    EXPECT_FALSE(IsDebugLevelEnabled(NVSRV_DEBUG_E));
    DebugLogPrintf("nothing %d\n", 1);
}

// The letter w sets the threshold to 4: levels up to it are written, and 6 and above are not.
TEST_F(DebugLog, LevelWWritesOnlyErrorsAndWarnings)
{
    ::setenv("DBTDEBUGLEVEL", "w", 1);
    const std::string path = root.path() + "/debug.log";
    EnableDebugLog("DBT", path.c_str(), "Test Title");
    EXPECT_TRUE(IsDebugLevelEnabled(2));
    EXPECT_TRUE(IsDebugLevelEnabled(4));
    EXPECT_FALSE(IsDebugLevelEnabled(6));
    EXPECT_FALSE(IsDebugLevelEnabled(8));
    for (int level : {2, 4, 8, 10})
        NVSRV_DEBUG(level, "entry at %d\n", level);
    CloseDebugLog();

    const std::string text = nvsrvtest::readFile(path);
    EXPECT_NE(text.find("entry at 2\n"), std::string::npos);
    EXPECT_NE(text.find("entry at 4\n"), std::string::npos);
    EXPECT_EQ(text.find("entry at 8"), std::string::npos);
    EXPECT_EQ(text.find("entry at 10"), std::string::npos);
    // rfind() with position 0 tests whether the text starts with the banner. The prefix must be
    // missing because the path was given explicitly.
    EXPECT_EQ(text.rfind(std::string(79, '-') + "\n\n\t\tTest Title\n\n\t\t", 0), 0u) << text;
    EXPECT_EQ(text.find("<DBT>"), std::string::npos);
}

// Letters work in either case, a number is taken as it is but capped at 15 (31 becomes 15), and
// unknown or empty values give 15.
TEST_F(DebugLog, LevelVariableTable)
{
    struct Case
    {
        const char *value;
        int threshold;
    } cases[] = {{"E", 2}, {"t", 6}, {"I", 8}, {"s", 10}, {"3", 3}, {"31", 15}, {"x", 15}, {"", 15}};
    const std::string path = root.path() + "/levels.log";
    for (const Case &c : cases) {
        ::setenv("DBTDEBUGLEVEL", c.value, 1);
        EnableDebugLog("DBT", path.c_str(), nullptr);
        EXPECT_TRUE(IsDebugLevelEnabled(c.threshold)) << c.value;
        // 15 is the highest threshold, so there is no level above it to test.
        if (c.threshold < 15) {
            EXPECT_FALSE(IsDebugLevelEnabled(c.threshold + 1)) << c.value;
        }
        CloseDebugLog();
    }
}

// The category sits above the low eight bits, so (3 << 8) | 4 is level 4 of category 3. Setting a
// level returns the former threshold, here the default 15. Category -1 returns 0 and lowers
// category 0 as well, so even level 2 is off afterwards.
TEST_F(DebugLog, CategoriesHaveTheirOwnThresholds)
{
    EnableDebugLog("DBT", (root.path() + "/categories.log").c_str(), nullptr);
    EXPECT_EQ(SetDebugLevel(3, 2), 15);
    EXPECT_FALSE(IsDebugLevelEnabled((3 << 8) | 4));
    EXPECT_TRUE(IsDebugLevelEnabled((4 << 8) | 4));
    EXPECT_EQ(SetDebugLevel(-1, 1), 0);
    EXPECT_FALSE(IsDebugLevelEnabled(2));
}

TEST_F(DebugLog, NullDeviceNamesDisableIt)
{
    for (const char *value : {"none", "NUL", "null", "/DEV/NULL"}) {
        ::setenv("DBTDEBUGLOG", value, 1);
        EnableDebugLog("DBT", nullptr, nullptr);
        EXPECT_FALSE(IsDebugLevelEnabled(2)) << value;
        CloseDebugLog();
    }
}

TEST_F(DebugLog, VariablePathAndPrefixOnDefaultPath)
{
    const std::string path = root.path() + "/from-variable.log";
    ::setenv("DBTDEBUGLOG", path.c_str(), 1);
    // With a null path the variable decides; with no variable either, as further down, the default
    // path is used.
    EnableDebugLog("DBT", nullptr, nullptr);
    DebugLogPrintf("via variable\n");
    CloseDebugLog();
    EXPECT_NE(nvsrvtest::readFile(path).find("via variable"), std::string::npos);

    // The default path lies under /opt/vyn/tmp of the host root; a foreign prefix is shown there.
    ::unsetenv("DBTDEBUGLOG");
    // host() also creates the directory that the log file goes into.
    const std::string defaultPath = root.host("/opt/vyn/tmp/server.debug.log");
    EnableDebugLog("DBT", nullptr, nullptr);
    DebugLogPrintf("on default path\n");
    CloseDebugLog();
    EXPECT_NE(nvsrvtest::readFile(defaultPath).find("<DBT> on default path"), std::string::npos);
}

// Enabling does not open the file yet: the error appears in the capture that starts afterwards, on
// the first write. It appears once only, since the failure turns the log off before the second
// write.
TEST_F(DebugLog, LinkIsNotFollowedAndOpenFailureDisablesIt)
{
    const std::string target = root.path() + "/target";
    const std::string link = root.path() + "/link.log";
    nvsrvtest::writeFile(target, "untouched");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EnableDebugLog("DBT", link.c_str(), nullptr);
    testing::internal::CaptureStderr();
    DebugLogPrintf("first\n");
    DebugLogPrintf("second\n");
    const std::string errors = testing::internal::GetCapturedStderr();
    CloseDebugLog();
    EXPECT_EQ(nvsrvtest::readFile(target), "untouched");
    EXPECT_EQ(errors, "Failed to open log file: " + link + "\n");
}

TEST_F(DebugLog, HexDumpLayout)
{
    const std::string path = root.path() + "/hex.log";
    EnableDebugLog("DBT", path.c_str(), nullptr);
    const char bytes[] = "ABCDEFGHIJ\x01\x02KLMNOPQ";
    // 18 bytes fill one row of 16 and leave "OP" for the second; the final Q is not dumped.
    // Unprintable bytes show as dots, and the 14 missing cells are padded with three blanks each,
    // so the text column stays aligned.
    DebugLogHexDump(bytes, 18);
    CloseDebugLog();
    const std::string text = nvsrvtest::readFile(path);
    EXPECT_NE(text.find(" 0000:  41 42 43 44 45 46 47 48-49 4A 01 02 4B 4C 4D 4E  ABCDEFGHIJ..KLMN\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" 0010:  4F 50" + std::string(14 * 3, ' ') + "  OP" + std::string(14, ' ') + "\n"),
              std::string::npos)
        << text;
}
