/*
 * Checks Base64 coding, key and value splitting, line reading, whole-file loading and path
 * handling through the public calls, largely as tables of inputs and expected results. The helpers
 * encode and decode copy the allocated results into std::string and release them, with "(null)"
 * for a refusal, so that a table can list refusals beside ordinary values. Tests that need files
 * build them under a TempRoot of their own and so share no state.
 */
#include "files.h"

#include "support/nvsrvtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace nvsrv;
using nvsrvtest::TempRoot;

namespace {

std::string encode(const std::string &bytes, const char *prefix = nullptr)
{
    // The caller owns the returned text and must release it with FreeMemory, which is also reached
    // with null when nothing was encoded.
    char *text = Base64Encode(bytes.data(), bytes.size(), prefix);
    std::string result = text ? text : "(null)";
    FreeMemory(text);
    return result;
}

// The decoded bytes, or "(null)" when the text is refused.
std::string decode(const std::string &text)
{
    // 99 is a marker: a refusal has to overwrite it with 0, not just leave the length alone.
    size_t length = 99;
    uint8_t *bytes = Base64Decode(text.data(), text.size(), &length);
    if (!bytes) {
        EXPECT_EQ(length, 0u);
        return "(null)";
    }
    // The result is built from the reported length, so decoded zero bytes do not cut it short.
    std::string result(reinterpret_cast<char *>(bytes), length);
    FreeMemory(bytes);
    return result;
}

// ftruncate sets the size without writing data, so files near MaxFileSize cost little time or disk
// and read as zeros. The ASSERT macros need a void function and, on failure, leave only this
// helper.
void makeSparseFile(const std::string &path, off_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

} // namespace

TEST(Base64, EncodeVectors)
{
    // RFC 4648 section 10.
    struct Case
    {
        const char *bytes;
        const char *text;
    } cases[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"a", "YQ=="},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode(c.bytes), c.text);
        EXPECT_EQ(decode(c.text), c.bytes);
    }
    // Zero bytes need an explicit length, which the table's C strings cannot give. The 24 bits
    // split into 63, 63, 56 and 0, hence "//4A".
    EXPECT_EQ(encode(std::string("\xff\xfe\x00", 3)), "//4A");
    // Empty input yields null, not an empty string.
    EXPECT_EQ(encode(""), "(null)");
    // The prefix is copied in front as it stands; only the bytes after it are encoded.
    EXPECT_EQ(encode("user:pass", "Basic "), "Basic dXNlcjpwYXNz");
}

TEST(Base64, StrictDecoderTable)
{
    // Line breaks may fall anywhere, even inside a group of four, but blanks are accepted only
    // before a line break or at the end of the text. Missing padding is accepted, partial padding
    // is not: "YQ" gives "a", "YQ=" is refused.
    struct Case
    {
        const char *text;
        const char *bytes;
    } cases[] = {
        {"YWJj\r\n", "abc"},
        {"YW\nJj", "abc"},
        {"YWJj  ", "abc"},
        {"YWJj \r\nYQ==", "abca"},
        {"YWJj\t\nYQ==", "abca"},
        {"YW Jj", "(null)"},          // a blank inside a line
        {"YWJj\r", "(null)"},         // a lone carriage return
        {"YW*j", "(null)"},           // outside the alphabet
        {"YWJ\xc3\xa9", "(null)"},    // bytes above 127
        {"YQ===", "(null)"},          // more than two "="
        {"YQ==YQ==", "(null)"},       // characters after "="
        {"YQ=", "(null)"},            // padding that does not complete the group
        {"Y", "(null)"},              // one character cannot hold a byte
        {"", "(null)"},
        {"\r\n\n", "(null)"},         // no Base64 characters at all
        {"YQ", "a"},                  // a final group without padding
        {"YWI", "ab"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decode(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(Base64, LineBreaksEvery64CharactersAreIgnored)
{
    // 300 bytes make exactly 400 characters without padding, so the text wraps into six lines of
    // 64 and one of 16. The step of 7 runs through all 256 byte values.
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes += static_cast<char>(i * 7);
    const std::string flat = encode(bytes);
    std::string wrapped;
    // i is a multiple of 64, so i % 128 alternates between 0 and 64 and the two kinds of line end
    // take turns.
    for (size_t i = 0; i < flat.size(); i += 64)
        wrapped += flat.substr(i, 64) + (i % 128 ? "\n" : "\r\n");
    EXPECT_EQ(decode(wrapped), bytes);
    // Index 10 lies inside the first line, where a blank is an error and not layout.
    wrapped[10] = ' ';
    EXPECT_EQ(decode(wrapped), "(null)");
}

TEST(SplitKeyValue, Table)
{
    // The split is at the first separator, so "a=b=c" keeps "b=c" as its value. Blanks around key
    // and value are dropped, those within are kept.
    struct Case
    {
        const char *line;
        bool ok;
        const char *key;
        const char *value;
    } cases[] = {
        {"user=admin", true, "user", "admin"},
        {"  password =  two words here \t", true, "password", "two words here"},
        {"key=", true, "key", ""},
        {"a=b=c", true, "a", "b=c"},
        {"no separator", false, "", ""},
        {"    ", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case &c : cases) {
        // The function takes a writable buffer, so the literal is copied first.
        std::string line = c.line;
        char *key = nullptr;
        char *value = nullptr;
        ASSERT_EQ(SplitKeyValue(&line[0], '=', &key, &value), c.ok) << c.line;
        if (c.ok) {
            EXPECT_STREQ(key, c.key);
            EXPECT_STREQ(value, c.value);
        }
    }
}

TEST(LineReader, LinesWithBothLineEnds)
{
    TempRoot root;
    const std::string path = root.path() + "/lines.txt";
    nvsrvtest::writeFile(path, "first\r\nsecond\n\nlast");
    LineReader reader;
    ASSERT_TRUE(reader.Load(path.c_str()));
    EXPECT_STREQ(reader.NextLine(), "first");
    EXPECT_STREQ(reader.NextLine(), "second");
    // An empty line comes back as "", and only nullptr means the end, so a reading loop must test
    // the pointer.
    EXPECT_STREQ(reader.NextLine(), "");
    EXPECT_STREQ(reader.NextLine(), "last");
    EXPECT_EQ(reader.NextLine(), nullptr);
    // A failed Load also drops what was loaded before, leaving no line to read.
    EXPECT_FALSE(reader.Load((root.path() + "/missing").c_str()));
    EXPECT_EQ(reader.NextLine(), nullptr);
}

TEST(FileBuffer, SizeLimitIsInclusive)
{
    TempRoot root;
    const std::string exact = root.path() + "/exact";
    const std::string over = root.path() + "/over";
    makeSparseFile(exact, static_cast<off_t>(MaxFileSize));
    makeSparseFile(over, static_cast<off_t>(MaxFileSize) + 1);

    FileBuffer file;
    ASSERT_TRUE(file.Load(exact.c_str()));
    EXPECT_EQ(file.buffer.Length(), MaxFileSize);
    // The refused Load empties the buffer, which held MaxFileSize bytes until now.
    EXPECT_FALSE(file.Load(over.c_str()));
    EXPECT_EQ(file.buffer.Length(), 0u);

    LineReader reader;
    EXPECT_TRUE(reader.Load(exact.c_str()));
    EXPECT_FALSE(reader.Load(over.c_str()));
}

TEST(FileBuffer, AppendKeepsTwoZeroBytesAfterAndStaysWithinTheLimit)
{
    TempRoot root;
    const std::string a = root.path() + "/a";
    const std::string big = root.path() + "/big";
    nvsrvtest::writeFile(a, "abc");
    // The file fits by itself, but with the 6 bytes already held the total would be MaxFileSize +
    // 2.
    makeSparseFile(big, static_cast<off_t>(MaxFileSize) - 4);

    FileBuffer file;
    ASSERT_TRUE(file.Load(a.c_str()));
    ASSERT_TRUE(file.Append(a.c_str()));
    ASSERT_EQ(file.buffer.Length(), 6u);
    // Compares 8 bytes although Length is 6: the two zero bytes lie past the counted content.
    EXPECT_EQ(std::memcmp(file.buffer.Data(), "abcabc\0\0", 8), 0);
    EXPECT_FALSE(file.Append(big.c_str()));
    // Unlike Load, a refused Append keeps the earlier content.
    EXPECT_EQ(file.buffer.Length(), 6u);
    EXPECT_FALSE(file.Load(nullptr));
}

TEST(FileTests, ExistsRegularDirectory)
{
    TempRoot root;
    const std::string file = root.path() + "/f";
    nvsrvtest::writeFile(file, "x");
    EXPECT_TRUE(PathExists(file.c_str()));
    EXPECT_TRUE(IsRegularFile(file.c_str()));
    EXPECT_FALSE(IsDirectory(file.c_str()));
    EXPECT_TRUE(IsDirectory(root.path().c_str()));
    EXPECT_FALSE(PathExists((root.path() + "/none").c_str()));
    EXPECT_FALSE(IsRegularFile(nullptr));
}

TEST(Paths, PartsAndExtensions)
{
    // The directory part keeps its final slash, so directory and file part joined as text give the
    // path back.
    EXPECT_STREQ(DirectoryPart("/a/b/c.txt").CStr(), "/a/b/");
    EXPECT_STREQ(DirectoryPart("c.txt").CStr(), "");
    EXPECT_STREQ(DirectoryPart("/a/b/").CStr(), "/a/b/");
    EXPECT_STREQ(FilePart("/a/b/c.txt").CStr(), "c.txt");
    EXPECT_STREQ(FilePart("/a/b/").CStr(), "");
    EXPECT_STREQ(FileNameWithoutExtension("/a/b.tar.gz").CStr(), "b.tar");
    // The last dot starts the extension even at the front of a name, so nothing remains of
    // ".profile".
    EXPECT_STREQ(FileNameWithoutExtension("/a/.profile").CStr(), "");
    EXPECT_STREQ(FileNameWithoutExtension("/a.d/name").CStr(), "name");
    EXPECT_STREQ(Extension("/a/b.tar.gz").CStr(), "gz");
    EXPECT_STREQ(Extension("/a.d/name").CStr(), "");
    EXPECT_TRUE(HasExtension("c:name.txt"));
    EXPECT_FALSE(HasExtension("name.d/file"));
    // A backslash ends a directory name here just as a slash does, so the dot before it does not
    // count.
    EXPECT_FALSE(HasExtension("file.d\\x"));
    EXPECT_STREQ(ChangeExtension("/a/b.txt", ".pem").CStr(), "/a/b.pem");
    EXPECT_STREQ(ChangeExtension("/a/b.txt", "pem").CStr(), "/a/b.pem");
    EXPECT_STREQ(ChangeExtension("/a.d/b", "pem").CStr(), "/a.d/b.pem");
    // Null and "" both remove the extension together with its dot.
    EXPECT_STREQ(ChangeExtension("/a/b.txt", nullptr).CStr(), "/a/b");
    EXPECT_STREQ(ChangeExtension("/a/b.txt", "").CStr(), "/a/b");
}

TEST(Paths, JoinAndNormalise)
{
    const char *ab[] = {"/a", "b"};
    // A later part that starts with a slash discards everything before it.
    const char *ac[] = {"/a/", "/c"};
    // Empty and null parts are skipped, and no slash is put after a part that ends in a colon.
    const char *skip[] = {"x", "", nullptr, "y:", "z"};
    EXPECT_STREQ(JoinPaths(2, ab).CStr(), "/a/b");
    EXPECT_STREQ(JoinPaths(2, ac).CStr(), "/c");
    EXPECT_STREQ(JoinPaths(5, skip).CStr(), "x/y:z");
    EXPECT_STREQ(JoinWithDot("b").CStr(), "./b");
    EXPECT_STREQ(JoinWithDot("/b").CStr(), "/b");
    EXPECT_STREQ(NormalizedAbsolutePath("/a/./b/../c").CStr(), "/a/c");
    EXPECT_STREQ(NormalizedAbsolutePath("//a///b/").CStr(), "/a/b");
    // ".." at the root stays at the root.
    EXPECT_STREQ(NormalizedAbsolutePath("/../../x").CStr(), "/x");
    EXPECT_STREQ(NormalizedAbsolutePath("/a/..").CStr(), "/");

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(std::string(AbsolutePath("rel/x").CStr()), std::string(cwd) + "/rel/x");
    EXPECT_STREQ(AbsolutePath("/abs").CStr(), "/abs");
}
