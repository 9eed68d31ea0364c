// Files and directories: copies with retries, removal, whole-file reads and writes, trees, free
// space and the pid file.
#include "globaltest_support.h"

#include "fakes.h"
#include "global/clock.h"
#include "wallclockstep.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStorageInfo>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Stands in for the C library's fsync in this test program, to see the descriptors being synced:
// for each regular file, whether a child would inherit the descriptor.
namespace {
// Grows with each fsync of a regular file anywhere in the program, so a test clears it right
// before the step it looks at.
std::vector<bool> g_syncedInheritable;
} // namespace

// A definition in the program takes precedence over the shared C library's, and C linkage gives it
// the matching symbol name. Syncs of directories pass through without being recorded.
extern "C" int fsync(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        g_syncedInheritable.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0);
    // Still flushes the data, through a different call: calling fsync here would only call this
    // function again.
    return ::fdatasync(fd);
}

namespace {

QDateTime someTime()
{
    return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7));
}

// Looks at a link itself, not at its target. A path that can't be read gives 0, so a missing file
// fails a comparison with a real mode.
mode_t modeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A symbolic link owned by the given user, as another local user would plant it.
void plantLink(const QString &target, const QString &link, uid_t owner)
{
    ASSERT_TRUE(QFile::link(target, link));
    // lchown changes the owner of the link and leaves the target's alone; a group of -1 means no
    // change. Giving a file to another user needs root.
    ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), owner, gid_t(-1)), 0) << "the tests run as root";
}

const uid_t kOtherUser = 65534;

// Hidden entries and dangling links are listed too, so leftovers can't escape a comparison.
// Sorting by name puts capitals first: B.ZIP comes before a.zip.
QStringList entriesOfDir(const QString &path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A missing source can't appear by waiting, so the copy fails at once, without the retries and
// sleeps of the other failures.
TEST(CopyFile, MissingSourceIsNotTried)
{
    CLoggedRoot root;
    CInstalledFakeClock clock(someTime());
    EXPECT_FALSE(CGlobal::copyFile(root.path() + "/missing", root.path() + "/target", false));
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST(CopyFile, ExistingTargetFailsThreeTriesTwoSecondsApart)
{
    CLoggedRoot root;
    CInstalledFakeClock clock(someTime());
    QString source = root.write("a.txt", "new");
    QString target = root.write("b.txt", "old");
    EXPECT_FALSE(CGlobal::copyFile(source, target, false));
    // Three tries have two pauses between them; there is none after the last one.
    EXPECT_EQ(clock.sleeps(), (std::vector<int>{2000, 2000}));
    EXPECT_EQ(readWholeFile(target), "old");
}

TEST(CopyFile, RemoveTargetFlagReplacesIt)
{
    CLoggedRoot root;
    CInstalledFakeClock clock(someTime());
    QString source = root.write("a.txt", "new");
    QString target = root.write("b.txt", "old");
    EXPECT_TRUE(CGlobal::copyFile(source, target, true));
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(readWholeFile(target), "new");
}

// Unlike a missing source, a missing target directory goes through all three tries.
TEST(CopyFile, TargetDirectoryMissingFailsAfterRetries)
{
    CLoggedRoot root;
    CInstalledFakeClock clock(someTime());
    QString source = root.write("a.txt", "x");
    EXPECT_FALSE(CGlobal::copyFile(source, root.path() + "/no/dir/b.txt", false));
    EXPECT_EQ(clock.sleeps().size(), 2u);
}

// Every byte and the permission bits arrive: a file of two copy chunks and a part of one, an empty
// file whose mode the umask would narrow, and a file the kernel will not copy in place.
TEST(CopyFile, CopyHoldsEveryByteAndTheSourceMode)
{
    CLoggedRoot root;
    QByteArray large;
    // The bytes are 2097152 + 123 in all. Without the i / 251 term the pattern would repeat every
    // 256 bytes and the first two MiB would be identical, so a chunk written twice or in the wrong
    // place would not show.
    for (int i = 0; large.size() < (2 << 20) + 123; ++i)
        large.append(char(i * 7 + i / 251));
    struct Case {
        QString source;
        mode_t mode;
    } cases[] = {
        {root.write("large.bin", large), 0640},
        {root.write("empty", QByteArray()), 0757},
        {QStringLiteral("/proc/version"), 0444},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        // Only files whose mode differs are changed, so /proc/version, which normally has 0444
        // already, is left alone.
        if (modeOf(c.source) != c.mode) {
            ASSERT_EQ(::chmod(QFile::encodeName(c.source).constData(), c.mode), 0);
        }
        const QString target = root.path() + "/copy-" + QFileInfo(c.source).fileName();
        ASSERT_TRUE(CGlobal::copyFile(c.source, target, false));
        EXPECT_EQ(readWholeFile(target), readWholeFile(c.source));
        EXPECT_EQ(modeOf(target), c.mode);
    }
    // The same bytes and mode must arrive through the directory copy. Recursion is off, and the
    // name filter picks this one file out of the root, which also holds the copies made above.
    ASSERT_TRUE(CGlobal::copyDirectory(root.path(), root.path() + "/dst", {"large.bin"}, false, false, false, {}, 0));
    EXPECT_EQ(readWholeFile(root.path() + "/dst/large.bin"), large);
    EXPECT_EQ(modeOf(root.path() + "/dst/large.bin"), mode_t(0640));
}

TEST(CopyFile, ASourceThatIsNoRegularFileIsNoCopy)
{
    CLoggedRoot root;
    const QString fifo = root.path() + "/pipe";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QDir().mkpath(root.path() + "/folder");
    QDir().mkpath(root.path() + "/dst");
    for (const QString &source : {fifo, root.path() + "/folder"}) {
        SCOPED_TRACE(source.toStdString());
        // A FIFO without a writer would block a plain open and read for ever.
        EXPECT_FALSE(CGlobal::copyIntoDirectory(QFileInfo(source), root.path() + "/dst", false, false));
        // A refused source must not leave an empty target behind either.
        EXPECT_FALSE(QFileInfo::exists(root.path() + "/dst/" + QFileInfo(source).fileName()));
    }
}

// Removal is about the result: a file that was not there counts as removed, while an empty path is
// an error.
TEST(RemoveFile, EmptyMissingAndPresent)
{
    CLoggedRoot root;
    QString file = root.write("f", "x");
    EXPECT_FALSE(CGlobal::removeFile(""));
    EXPECT_TRUE(CGlobal::removeFile(root.path() + "/nothing-here"));
    EXPECT_TRUE(CGlobal::removeFile(file));
    EXPECT_FALSE(QFile::exists(file));
}

// A check for existence follows the link and would report nothing there, so the link has to be
// looked at itself or it would stay behind.
TEST(RemoveFile, DanglingLinkIsRemoved)
{
    CLoggedRoot root;
    QString link = root.path() + "/link";
    ASSERT_TRUE(QFile::link(root.path() + "/gone", link));
    EXPECT_TRUE(CGlobal::removeFile(link));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
}

// Both names are hard links to one file and share its mode. If removal first made the file
// writable, the change would show on the name that is kept.
TEST(RemoveFile, ModeOfTheFileIsNotChanged)
{
    CLoggedRoot root;
    QString kept = root.write("kept", "x");
    QString other = root.path() + "/other";
    ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0444), 0);
    ASSERT_EQ(::link(QFile::encodeName(kept).constData(), QFile::encodeName(other).constData()), 0);
    EXPECT_TRUE(CGlobal::removeFile(other));
    EXPECT_EQ(modeOf(kept), mode_t(0444));
}

TEST(RemoveFile, DirectoryIsNotAFile)
{
    CLoggedRoot root;
    QString dir = root.make("/d");
    EXPECT_FALSE(CGlobal::removeFile(dir));
    EXPECT_TRUE(QDir(dir).exists());
}

TEST(ReadFileContents, DecodesUtf8)
{
    CLoggedRoot root;
    QString file = root.write("t.txt", "gr\xc3\xbc\xc3\x9f\nzwei");
    // Starts with a value to show that reading replaces the text and does not append to it.
    QString text = "old";
    ASSERT_TRUE(CGlobal::readFileContents(text, file));
    EXPECT_EQ(text, QString::fromUtf8("gr\xc3\xbc\xc3\x9f\nzwei"));
}

// A failed read leaves the caller's text alone, while an empty file is a successful read that
// clears it.
TEST(ReadFileContents, EmptyFileIsReadMissingIsNot)
{
    CLoggedRoot root;
    QString text = "old";
    EXPECT_FALSE(CGlobal::readFileContents(text, root.path() + "/missing"));
    EXPECT_EQ(text, "old");
    ASSERT_TRUE(CGlobal::readFileContents(text, root.write("empty", "")));
    EXPECT_TRUE(text.isEmpty());
}

TEST(WriteToFile, ReplacesWholeOwnerOnlyAndLeavesNoTemporary)
{
    CLoggedRoot root;
    // The old content is longer than the new one, so writing over it without cutting it off would
    // leave a tail.
    QString file = root.write("state.json", "a much longer previous content");
    ASSERT_TRUE(CGlobal::writeToFile(QString::fromUtf8("{\"k\":\"\xc3\xa9\"}"), file));
    EXPECT_EQ(readWholeFile(file), "{\"k\":\"\xc3\xa9\"}");
    EXPECT_EQ(modeOf(file), mode_t(0600));
    // The state file is the only entry left, so the temporary file the content went through is
    // gone.
    EXPECT_EQ(entriesOfDir(root.path()), QStringList{"state.json"});
}

TEST(WriteToFile, NoChildInheritsTheTemporaryFile)
{
    CLoggedRoot root;
    g_syncedInheritable.clear();
    ASSERT_TRUE(CGlobal::writeToFile("x", root.path() + "/state.json"));
    // Exactly one entry, and it is false: one regular file was synced, and its descriptor is
    // closed when a child starts another program.
    EXPECT_EQ(g_syncedInheritable, std::vector<bool>{false});
}

// Neither failure may leave a temporary file, be it beside the directory in the way or inside it.
TEST(WriteToFile, FailsWithoutADirectoryOrOverADirectory)
{
    CLoggedRoot root;
    EXPECT_FALSE(CGlobal::writeToFile("x", root.path() + "/missing/file"));
    QString dir = root.make("/sub");
    EXPECT_FALSE(CGlobal::writeToFile("x", dir));
    EXPECT_EQ(entriesOfDir(root.path()), QStringList{"sub"});
    EXPECT_TRUE(entriesOfDir(dir).isEmpty());
}

// The answer is inverted: false means that lines were read. They are added behind those already in
// the list, with runs of blanks reduced to one and empty lines left out.
TEST(ReadFileLines, LinesAreSimplifiedAndBlanksDropped)
{
    CLoggedRoot root;
    QStringList lines{"kept"};
    EXPECT_FALSE(CGlobal::readFileLines(root.write("l", "  one   two \n\n   \nthree\n"), lines));
    EXPECT_EQ(lines, (QStringList{"kept", "one two", "three"}));
}

// True stands for nothing read, whether the file could not be opened or held only blanks. The two
// cases differ only in the log.
TEST(ReadFileLines, NothingReadIsTrue)
{
    CLoggedRoot root;
    QStringList lines;
    QString missing = root.path() + "/missing";
    EXPECT_TRUE(CGlobal::readFileLines(missing, lines));
    EXPECT_TRUE(root.logged(QString("Failed to open file [%1] in read only mode").arg(missing)));
    QString blank = root.write("blank", " \n\t\n");
    EXPECT_TRUE(CGlobal::readFileLines(blank, lines));
    EXPECT_TRUE(root.logged(QString("Failed to read file [%1] or file is empty").arg(blank)));
    EXPECT_TRUE(lines.isEmpty());
}

TEST(ReadFileToBuffer, ReadsTheWholeFile)
{
    CLoggedRoot root;
    // A zero byte and one that is not valid text: only the returned length tells where the content
    // ends.
    QByteArray bytes("a\0b\xff", 4);
    char *buffer = nullptr;
    int length = 0;
    // Zero is success here, against the bool answers of the other readers.
    ASSERT_EQ(CGlobal::readFileToBuffer(root.write("bin", bytes), buffer, length), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(QByteArray(buffer, length), bytes);
    // The buffer belongs to the caller, who releases it with free and not with delete.
    std::free(buffer);
}

// An empty file counts as a failure for this reader, though readFileContents accepts it. In both
// cases the buffer stays null, so there is nothing to free.
TEST(ReadFileToBuffer, EmptyAndMissingFilesFail)
{
    CLoggedRoot root;
    char *buffer = nullptr;
    int length = -1;
    EXPECT_EQ(CGlobal::readFileToBuffer(root.write("empty", ""), buffer, length), 1);
    EXPECT_TRUE(root.logged("Failed during ftell while determining the length of the file"));
    QString missing = root.path() + "/missing";
    EXPECT_EQ(CGlobal::readFileToBuffer(missing, buffer, length), 1);
    EXPECT_TRUE(root.logged("Could not open the file " + missing));
    EXPECT_EQ(buffer, nullptr);
}

// A file of that size that takes no room: a head, a hole, and a tail.
QString sparseFile(const QString &path, qint64 size, const QByteArray &head = "x", const QByteArray &tail = "\n")
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(head);
    // Seeking past the end and writing there makes the file exactly size bytes long: for 10 bytes
    // and a tail of one, it seeks to 9 and writes the tenth.
    file.seek(size - tail.size());
    file.write(tail);
    return path;
}

// One byte over the limit. Each of the three readers refuses in its own way: false, true for
// nothing read, and 1. None of them touches its output.
TEST(WholeFileReads, AFileBeyondTheLimitIsRefusedUnread)
{
    CLoggedRoot root;
    const QString big = sparseFile(root.path() + "/big", CGlobal::kWholeFileLimit + 1);
    const QString refused = QString("The file %1 has %2 bytes, more than the %3 bytes")
                                .arg(big, QString::number(CGlobal::kWholeFileLimit + 1),
                                     QString::number(CGlobal::kWholeFileLimit));
    QString text = "kept";
    EXPECT_FALSE(CGlobal::readFileContents(text, big));
    EXPECT_EQ(text, "kept");
    QStringList lines;
    EXPECT_TRUE(CGlobal::readFileLines(big, lines));
    EXPECT_TRUE(lines.isEmpty());
    char *buffer = nullptr;
    int length = 0;
    EXPECT_EQ(CGlobal::readFileToBuffer(big, buffer, length), 1);
    EXPECT_EQ(buffer, nullptr);
    // Line breaks are taken out first, so a message that the log spreads over several lines is
    // still found. Three readers give three refusals.
    EXPECT_EQ(root.log().remove(QLatin1Char('\n')).count(refused), 3);
    EXPECT_TRUE(QFile::exists(big));
}

// The limit itself still belongs to the allowed sizes. Comparing both ends shows that the read
// reached the last byte without comparing the whole content.
TEST(WholeFileReads, AFileOfExactlyTheLimitIsRead)
{
    CLoggedRoot root;
    const QString full = sparseFile(root.path() + "/full", CGlobal::kWholeFileLimit, "head", "tail");
    char *buffer = nullptr;
    int length = 0;
    ASSERT_EQ(CGlobal::readFileToBuffer(full, buffer, length), 0);
    EXPECT_EQ(length, CGlobal::kWholeFileLimit);
    EXPECT_EQ(QByteArray(buffer, 4), "head");
    EXPECT_EQ(QByteArray(buffer + length - 4, 4), "tail");
    std::free(buffer);
}

// The size is added to the caller's total rather than set, so a missing directory leaves the 5 as
// it was.
TEST(DirectorySize, MissingDirectoryAddsNothing)
{
    CLoggedRoot root;
    qint64 total = 5;
    CGlobal::getDirectorySize(root.path() + "/missing", {"*"}, total);
    EXPECT_EQ(total, 5);
}

TEST(DirectorySize, MatchingFilesOfEveryLevelAreAdded)
{
    CLoggedRoot root;
    root.write("tree/a.zip", QByteArray(10, 'a'));
    root.write("tree/sub/b.ZIP", QByteArray(20, 'b'));
    root.write("tree/sub/c.txt", QByteArray(40, 'c'));
    qint64 total = 1;
    CGlobal::getDirectorySize(root.path() + "/tree", {"*.zip"}, total);
    // 1 from before, plus 10 and 20. The filter ignores case, so b.ZIP counts, and c.txt with its
    // 40 bytes does not.
    EXPECT_EQ(total, 31);
}

TEST(DirectorySize, LinkBackIntoTheTreeEnds)
{
    CLoggedRoot root;
    root.write("tree/sub/a.zip", QByteArray(10, 'a'));
    // The link leads back to the top of the tree. Following it would count a.zip again on every
    // round, so a total of 10 shows that it was not entered.
    ASSERT_TRUE(QFile::link(root.path() + "/tree", root.path() + "/tree/sub/loop"));
    qint64 total = 0;
    CGlobal::getDirectorySize(root.path() + "/tree", {"*.zip"}, total);
    EXPECT_EQ(total, 10);
}

TEST(FreeDiskSpace, RealDfOnAnAwkwardPath)
{
    CLoggedRoot root;
    // A name with a blank, a quote and a command substitution. If a shell ever saw it, touch would
    // create the file x, which the checks below look for.
    QString odd = root.make("/a b'c$(touch x)");
    quint64 bytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace(odd, bytes));
    QStorageInfo storage(odd);
    qint64 expected = storage.bytesAvailable();
    EXPECT_GT(bytes, 0u);
    // Other programs may use the disk between the two measurements, so 5 percent plus 64 MiB of
    // difference is allowed.
    EXPECT_NEAR(double(bytes), double(expected), double(expected) * 0.05 + 64 * 1024 * 1024);
    EXPECT_FALSE(QFile::exists(root.path() + "/x"));
    EXPECT_FALSE(QFile::exists("x"));
    EXPECT_TRUE(root.logged("space available in bytes  is"));
}

TEST(FreeDiskSpace, LargeBlockCountsAndTheArgumentVector)
{
    CLoggedRoot root;
    CHostFakes fakes(root.path());
    fakes.answer("df", {"*"},
                 "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                 "/dev/sda1 9000000000 4000000000 5000000000 45% /\n");
    quint64 bytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace("-x /a", bytes));
    // 5000000000 blocks of 1024 bytes. Both the block count and the product are beyond 32 bits.
    EXPECT_EQ(bytes, 5120000000000ULL);
    // The path begins with a dash and holds a blank. It must arrive as one argument, and after the
    // -- so that df doesn't take it for an option.
    EXPECT_EQ(fakes.calls("df"), (QList<QStringList>{{"-P", "--", "-x /a"}}));
}

TEST(FreeDiskSpace, FailingDfLeavesTheValue)
{
    CLoggedRoot root;
    quint64 bytes = 77;
    EXPECT_FALSE(CGlobal::getFreeDiskSpace(root.path() + "/missing", bytes));
    // The 77 is still there: on failure the output keeps the caller's value instead of becoming 0,
    // which would read as a full disk.
    EXPECT_EQ(bytes, 77u);
    EXPECT_TRUE(root.logged("failed with return code (1)"));
}

// A listing whose free blocks are not a number, or more than bytes can count, could not be read.
TEST(FreeDiskSpace, UnreadableListingLeavesTheValue)
{
    CLoggedRoot root;
    CHostFakes fakes(root.path());
    const char header[] = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
    // In turn: no line at all, too few columns, a word, a negative number, a number beyond 64
    // bits, and 18014398509481984. The last is 2 to the 54th, which fits, but times 1024 it is 2
    // to the 64th, one more than 64 bits can hold.
    for (const QByteArray &line : {QByteArray(), QByteArray("/dev/sda1 102400 51200\n"),
                                   QByteArray("/dev/sda1 102400 51200 lots 50% /\n"),
                                   QByteArray("/dev/sda1 1 1 -5 1% /\n"),
                                   QByteArray("/dev/sda1 1 1 99999999999999999999 1% /\n"),
                                   QByteArray("/dev/sda1 1 1 18014398509481984 1% /\n")}) {
        // The earlier answer for the same arguments is taken away first, so that each round sees
        // its own listing.
        fakes.forget("df", {"*"});
        fakes.answer("df", {"*"}, header + line);
        quint64 bytes = 77;
        EXPECT_FALSE(CGlobal::getFreeDiskSpace("/a", bytes)) << line.constData();
        EXPECT_EQ(bytes, 77u) << line.constData();
    }
    EXPECT_TRUE(root.logged("The free space of /a could not be read"));
}

// A NUL inside the free blocks does not cut the answer short into a number (a df of its own, since
// the fakes' answers are texts).
TEST(FreeDiskSpace, ListingHoldingANulIsNotRead)
{
    CLoggedRoot root;
    CHostFakes fakes(root.path());
    const QString df = root.path() + "/fakebin/df";
    QFile script(df);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The shell's printf reads at most three octal digits, so the text becomes 510, a zero byte
    // and another 0. Cut off at the zero byte, it would pass as 510 blocks.
    script.write("#!/bin/sh\nprintf 'Filesystem 1024-blocks Used Available Capacity Mounted on\\n"
                 "/dev/sda1 1 1 510\\0000 1%% /\\n'\n");
    // Must be closed before it is run: Linux refuses to execute a file that is still open for
    // writing.
    script.close();
    ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    quint64 bytes = 77;
    EXPECT_FALSE(CGlobal::getFreeDiskSpace("/a", bytes));
    EXPECT_EQ(bytes, 77u);
}

// The directory object only serves as the base for relative paths. An absolute path is created
// where it says, even outside that directory, and a path that already exists is a success.
TEST(MakePath, TableOfDirectoryObjectsAndPaths)
{
    CLoggedRoot root;
    QString tmp = root.make("/opt/vyn/tmp");
    QString cwd = QDir::currentPath();

    EXPECT_TRUE(CGlobal::makePath(QDir(tmp), tmp + "/x"));
    EXPECT_TRUE(QDir(tmp + "/x").exists());

    QString staging = root.path() + "/var/tmp/vyn/stagingdirectory";
    EXPECT_TRUE(CGlobal::makePath(QDir(tmp), staging));
    EXPECT_TRUE(QDir(staging).exists());

    QString own = root.path() + "/opt/vyn/own/dir";
    EXPECT_TRUE(CGlobal::makePath(QDir(own), own));
    EXPECT_TRUE(QDir(own).exists());

    EXPECT_TRUE(CGlobal::makePath(QDir(tmp), "rel/inside"));
    EXPECT_TRUE(QDir(tmp + "/rel/inside").exists());

    EXPECT_TRUE(CGlobal::makePath(QDir(tmp), tmp));
    // Relative paths are resolved without changing the working directory, which belongs to the
    // whole process.
    EXPECT_EQ(QDir::currentPath(), cwd);
}

// Here /opt/vyn does not exist, and the call fails instead of creating it along the way. In the
// test before, the same kind of path worked because the folder was already there.
TEST(MakePath, ProductRootItselfIsNeverCreated)
{
    CLoggedRoot root;
    QString target = root.path() + "/opt/vyn/vital/sub";
    EXPECT_FALSE(CGlobal::makePath(QDir(root.path()), target));
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/opt/vyn"));
}

TEST(MakePath, FileInTheWayFails)
{
    CLoggedRoot root;
    QString file = root.write("plain", "x");
    EXPECT_FALSE(CGlobal::makePath(QDir(root.path()), file + "/sub"));
}

TEST(RemoveDirectory, LinksAreRemovedNotFollowed)
{
    CLoggedRoot root;
    root.write("outside/keep.txt", "keep");
    root.write("tree/a.txt", "a");
    root.write("tree/sub/b.txt", "b");
    // Three kinds of link: to a directory, to a file and to nothing. If the first were followed,
    // keep.txt outside the tree would be deleted.
    ASSERT_TRUE(QFile::link(root.path() + "/outside", root.path() + "/tree/sub/dirlink"));
    ASSERT_TRUE(QFile::link(root.path() + "/outside/keep.txt", root.path() + "/tree/filelink"));
    ASSERT_TRUE(QFile::link(root.path() + "/nowhere", root.path() + "/tree/dangling"));
    EXPECT_TRUE(CGlobal::removeDirectory(root.path() + "/tree"));
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/tree"));
    EXPECT_EQ(readWholeFile(root.path() + "/outside/keep.txt"), "keep");
}

// The visible file is removed all the same; the hidden one keeps the directory from being deleted,
// which makes the answer false. recreateDirectory, by contrast, clears hidden entries too.
TEST(RemoveDirectory, HiddenEntryIsKeptAndTheAnswerIsFalse)
{
    CLoggedRoot root;
    root.write("tree/.hidden", "h");
    root.write("tree/plain", "p");
    EXPECT_FALSE(CGlobal::removeDirectory(root.path() + "/tree"));
    EXPECT_EQ(entriesOfDir(root.path() + "/tree"), QStringList{".hidden"});
}

TEST(RemoveDirectory, FilesKeepTheirMode)
{
    CLoggedRoot root;
    QString kept = root.write("kept", "x");
    root.make("/tree");
    ::chmod(QFile::encodeName(kept).constData(), 0640);
    // A second name for the kept file, so a change of mode made before deleting would show on the
    // one outside the tree.
    ASSERT_EQ(::link(QFile::encodeName(kept).constData(), QFile::encodeName(root.path() + "/tree/f").constData()), 0);
    EXPECT_TRUE(CGlobal::removeDirectory(root.path() + "/tree"));
    EXPECT_EQ(modeOf(kept), mode_t(0640));
}

// Differs from removeFile, for which a missing path is a success.
TEST(RemoveDirectory, MissingDirectoryIsFalse)
{
    CLoggedRoot root;
    EXPECT_FALSE(CGlobal::removeDirectory(root.path() + "/missing"));
}

// /proc stands for the system's top-level directories: nothing in it can be removed anyway, so a
// missing refusal shows only in the log.
TEST(RemoveDirectory, SystemTopLevelDirectoriesAreRefused)
{
    CLoggedRoot root;
    // The test runs as root and makes this link itself, so it counts as the administrator's and is
    // followed to /proc, which is then refused.
    QString link = root.path() + "/staging";
    ASSERT_TRUE(QFile::link("/proc", link));
    EXPECT_FALSE(CGlobal::removeDirectory(link));
    EXPECT_FALSE(CGlobal::removeDirectory("/proc/"));
    EXPECT_FALSE(CGlobal::recreateDirectory(link));
    EXPECT_EQ(root.log().count("Refusing to remove the system directory"), 3);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    // recreateDirectory has to refuse before it announces the deletion.
    EXPECT_FALSE(root.logged("exists. Deleting it."));

    // Planted by another user, the same link is taken away and its target left alone.
    QString planted = root.path() + "/planted";
    plantLink("/proc", planted, kOtherUser);
    EXPECT_TRUE(CGlobal::removeDirectory(planted));
    EXPECT_FALSE(QFileInfo(planted).isSymLink());
    // Still three: a link of another user is never followed, so its target is not even considered.
    EXPECT_EQ(root.log().count("Refusing to remove the system directory"), 3);
}

// A link that another user planted where a directory is expected: only the link goes, and the
// re-created directory is a real one.
TEST(RemoveDirectory, ALinkPlantedByAnotherUserIsRemovedNotFollowed)
{
    // Runs the same attempt through each function that removes a directory. The last field tells
    // whether a directory should stand at the path afterwards, which holds for recreateDirectory
    // only.
    struct Case
    {
        const char *name;
        const char *link;
        std::function<bool(const QString &link)> remove;
        bool recreated;
    };
    const Case cases[] = {
        {"removeDirectory", "staging", [](const QString &link) { return CGlobal::removeDirectory(link); }, false},
        {"recreateDirectory", "staging", [](const QString &link) { return CGlobal::recreateDirectory(link); }, true},
        {"removeUpdateManagerTempDir", "tmp/NVKOL", [](const QString &) { return CGlobal::removeUpdateManagerTempDir(true); },
         false},
    };
    for (const Case &c : cases) {
        // Each case gets a root of its own, so that nothing left by one can decide the next.
        CLoggedRoot root;
        // One file deep in the target and one at its top, so both a recursive and a shallow
        // deletion through the link would be noticed.
        root.write("etc/ssh/deep/sshd_config", "keep");
        root.write("etc/ssh/host_key", "keep");
        root.make("/tmp");
        QString link = root.path() + "/" + c.link;
        plantLink(root.path() + "/etc/ssh", link, kOtherUser);
        EXPECT_TRUE(c.remove(link)) << c.name;
        EXPECT_EQ(readWholeFile(root.path() + "/etc/ssh/deep/sshd_config"), "keep") << c.name;
        EXPECT_EQ(readWholeFile(root.path() + "/etc/ssh/host_key"), "keep") << c.name;
        EXPECT_FALSE(QFileInfo(link).isSymLink()) << c.name;
        // isDir follows links, so it proves a real directory only together with the check above
        // that no link is left.
        EXPECT_EQ(QFileInfo(link).isDir(), c.recreated) << c.name;
    }
}

// The administrator's own link (root's, or the agent user's) points the directory elsewhere: its
// target is emptied as before.
TEST(RecreateDirectory, ALinkOfRootIsFollowed)
{
    CLoggedRoot root;
    root.write("volume/staging/old.txt", "old");
    QString link = root.path() + "/staging";
    plantLink(root.path() + "/volume/staging", link, 0);
    EXPECT_TRUE(CGlobal::recreateDirectory(link));
    // The link stays and only the content behind it goes, so the place the administrator chose
    // remains in use.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QDir(root.path() + "/volume/staging").exists());
    EXPECT_TRUE(entriesOfDir(root.path() + "/volume/staging").isEmpty());
}

// Only replaces what exists: a missing directory is an error and is not created.
TEST(RecreateDirectory, MissingDirectoryIsFalseAndNotCreated)
{
    CLoggedRoot root;
    EXPECT_FALSE(CGlobal::recreateDirectory(root.path() + "/missing"));
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/missing"));
}

// Covers what could survive the emptying: a hidden file, a nested one, a read-only one and a link.
// The file behind the link must stay.
TEST(RecreateDirectory, EverythingGoesAndTheDirectoryComesBackEmpty)
{
    CLoggedRoot root;
    QString dir = root.path() + "/staging";
    root.write("staging/.hidden", "h");
    root.write("staging/sub/deep.txt", "d");
    QString readOnly = root.write("staging/ro.txt", "r");
    ::chmod(QFile::encodeName(readOnly).constData(), 0400);
    root.write("outside/keep", "k");
    ASSERT_TRUE(QFile::link(root.path() + "/outside", dir + "/link"));
    EXPECT_TRUE(CGlobal::recreateDirectory(dir));
    EXPECT_TRUE(QDir(dir).exists());
    EXPECT_TRUE(entriesOfDir(dir).isEmpty());
    EXPECT_EQ(readWholeFile(root.path() + "/outside/keep"), "k");
    EXPECT_TRUE(root.logged(QString("Directory: %1 exists. Deleting it.").arg(dir)));
    EXPECT_TRUE(root.logged(QString("Directory: %1 does not exists. Recreating it.").arg(dir)));
}

// Nothing to remove is a success, and other folders in the temporary directory are left alone.
TEST(UpdateManagerTempDir, NoneIsTrue)
{
    CLoggedRoot root;
    root.make("/tmp/other");
    EXPECT_TRUE(CGlobal::removeUpdateManagerTempDir(true));
    EXPECT_TRUE(QDir(root.path() + "/tmp/other").exists());
}

TEST(UpdateManagerTempDir, FolderIsRemoved)
{
    CLoggedRoot root;
    root.write("tmp/NVKOL/log.txt", "x");
    EXPECT_TRUE(CGlobal::removeUpdateManagerTempDir(false));
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/tmp/NVKOL"));
}

// The search ignores case but the removal does not, so a folder in small letters is noticed, stays
// where it is and gives false.
TEST(UpdateManagerTempDir, LowerCaseFolderIsFoundButNotRemoved)
{
    CLoggedRoot root;
    root.make("/tmp/nvkol");
    EXPECT_FALSE(CGlobal::removeUpdateManagerTempDir(true));
    EXPECT_TRUE(QDir(root.path() + "/tmp/nvkol").exists());
}

// Only names the two directories; each test creates the source by writing into it, and
// copyDirectory makes the target.
class CopyDirectory : public ::testing::Test
{
protected:
    QString src() const { return root.path() + "/src"; }
    QString dst() const { return root.path() + "/dst"; }
    CLoggedRoot root;
};

TEST_F(CopyDirectory, FiltersRecursionAndFlags)
{
    root.write("src/a.zip", "a");
    root.write("src/B.ZIP", "b");
    root.write("src/skip.txt", "s");
    root.write("src/.hidden.zip", "h");
    root.write("src/sub/c.zip", "c");
    root.write("src/sub/d.txt", "d");
    // The first of the three flags is recursion; the other two between them make the copies
    // executable and remove the copied source files.
    ASSERT_TRUE(CGlobal::copyDirectory(src(), dst(), {"*.zip"}, true, true, true, {}, 0));
    EXPECT_EQ(entriesOfDir(dst()), (QStringList{"B.ZIP", "a.zip", "sub"}));
    EXPECT_EQ(entriesOfDir(dst() + "/sub"), QStringList{"c.zip"});
    EXPECT_TRUE(QFile::permissions(dst() + "/a.zip") & QFileDevice::ExeOwner);
    // The copied files are gone from the source. The hidden one matched the filter by name but was
    // neither copied nor removed, and sub stays because d.txt is still in it.
    EXPECT_EQ(entriesOfDir(src()), (QStringList{".hidden.zip", "skip.txt", "sub"}));
}

TEST_F(CopyDirectory, WithoutRecursionSubdirectoriesStay)
{
    root.write("src/a", "a");
    root.write("src/sub/b", "b");
    // An empty filter list lets every file through, unlike a list that names patterns.
    ASSERT_TRUE(CGlobal::copyDirectory(src(), dst(), {}, false, false, false, {}, 0));
    EXPECT_EQ(entriesOfDir(dst()), QStringList{"a"});
    EXPECT_FALSE(QFile::permissions(dst() + "/a") & QFileDevice::ExeOwner);
    EXPECT_TRUE(QFile::exists(src() + "/a"));
}

TEST_F(CopyDirectory, ExistingTargetFileFailsAfterThreeTries)
{
    root.write("src/a", "new");
    root.write("src/b", "b");
    root.write("dst/a", "old");
    EXPECT_FALSE(CGlobal::copyDirectory(src(), dst(), {}, true, false, false, {}, 0));
    EXPECT_EQ(root.log().count(QString("File : %1 copy failed. Retrying the operation").arg(src() + "/a")), 3);
    EXPECT_EQ(readWholeFile(dst() + "/a"), "old");
    // The copy ends at the first file that fails for good, so b, which comes after a, is never
    // reached.
    EXPECT_FALSE(QFile::exists(dst() + "/b"));
}

// The entry is in capitals and the file in small letters, yet it is left out. Skipping a file this
// way does not make the copy fail.
TEST_F(CopyDirectory, ExclusionListIgnoresCase)
{
    root.write("src/keep.txt", "k");
    root.write("src/secret.txt", "s");
    ASSERT_TRUE(CGlobal::copyDirectory(src(), dst(), {}, false, false, false, {"SECRET.TXT"}, 0));
    EXPECT_EQ(entriesOfDir(dst()), QStringList{"keep.txt"});
    EXPECT_TRUE(root.logged("File secret.txt present in exclusion List. Not copying it"));
}

// The limit is 1 ms and 5 ms have already passed, but ten of the fifteen files are still copied,
// which shows that the time is not checked before the tenth. Running out of time gives true, so
// the caller can't tell from the answer that files are missing.
TEST_F(CopyDirectory, TimeLimitStopsAfterTenFiles)
{
    CInstalledFakeClock clock(someTime());
    for (int i = 0; i < 15; ++i)
        root.write(QString("src/f%1").arg(i, 2, 10, QLatin1Char('0')), "x");
    root.write("src/sub/g", "x");
    // The limit is measured from here and not from the start of the copy, so the clock has to be
    // started first.
    CGlobal::startStageClock();
    clock.sleepMilliseconds(5);
    EXPECT_TRUE(CGlobal::copyDirectory(src(), dst(), {}, true, false, false, {}, 1));
    EXPECT_EQ(entriesOfDir(dst()).size(), 10);
    EXPECT_TRUE(root.logged("Count  =10 Time elapsed = 5, TimeOut = 1"));
}

TEST_F(CopyDirectory, MissingSourceOrTargetParent)
{
    EXPECT_FALSE(CGlobal::copyDirectory(src(), dst(), {}, true, false, false, {}, 0));
    root.write("src/a", "a");
    // Only the last level of the target is created: a missing parent makes the copy fail.
    EXPECT_FALSE(CGlobal::copyDirectory(src(), root.path() + "/no/parent", {}, true, false, false, {}, 0));
}

// An image below "image" whose folder "pkg" is copied, and a host folder beside it.
class CopyFromOutside : public CopyDirectory
{
protected:
    CopyFromOutside()
    {
        root.write("outside/secret.txt", "secret");
        root.write("outside/deeper/key.txt", "key");
        root.write("image/other/data.bin", "data");
        root.write("image/pkg/plain.txt", "plain");
        root.write("image/pkg/sub/deep.txt", "deep");
        // Relative targets count from the folder of the link: from image/pkg this is
        // image/other/data.bin, outside the copied folder but inside the image.
        link("../other/data.bin", "pkg/inside.lnk");
        link(outside() + "/secret.txt", "pkg/outside.lnk");
        link("missing.txt", "pkg/dangling.lnk");
        link(outside(), "pkg/l_conf");
        // Leads back to pkg itself, so entering it would never end.
        link("../pkg", "pkg/loop");
        link(outside() + "/secret.txt", "pkg/sub/out.lnk");
    }
    QString image() const { return root.path() + "/image"; }
    QString outside() const { return root.path() + "/outside"; }
    void link(const QString &target, const QString &name) const
    {
        // An ASSERT needs a function that returns void, so it stands here and not in the
        // constructor that uses it.
        ASSERT_TRUE(QFile::link(target, image() + "/" + name)) << name.toStdString();
    }
};

TEST_F(CopyFromOutside, OnlyLinksToRegularFilesInsideTheRootAreCopiedAsTheirBytes)
{
    // The last argument is the root that the copy must not leave. A link to a file below it is
    // copied as that file's bytes; the links to folders are skipped, even loop, whose target is
    // inside.
    ASSERT_TRUE(CGlobal::copyDirectory(image() + "/pkg", dst(), {}, true, false, false, {}, 0, image()));
    EXPECT_EQ(entriesOfDir(dst()), (QStringList{"inside.lnk", "plain.txt", "sub"}));
    EXPECT_EQ(entriesOfDir(dst() + "/sub"), QStringList{"deep.txt"});
    EXPECT_FALSE(QFileInfo(dst() + "/inside.lnk").isSymLink()) << "a copy, no link";
    EXPECT_EQ(readWholeFile(dst() + "/inside.lnk"), "data");
    for (const char *skipped : {"pkg/outside.lnk", "pkg/l_conf", "pkg/loop", "pkg/sub/out.lnk"})
        EXPECT_TRUE(root.logged(image() + "/" + skipped)) << skipped << " named in a WARN";
    // The agent's own directories keep following links of files.
    ASSERT_TRUE(CGlobal::copyDirectory(image() + "/pkg", root.path() + "/own", {}, true, false, false, {}, 0));
    // Without a root outside.lnk is copied as well, but the links to folders are still not
    // entered.
    EXPECT_EQ(entriesOfDir(root.path() + "/own"), (QStringList{"inside.lnk", "outside.lnk", "plain.txt", "sub"}));
}

TEST_F(CopyFromOutside, AFolderReachedThroughALinkIsNotEntered)
{
    link(outside(), "linked");
    link("pkg", "via");
    // A link anywhere on the way from the root is enough to refuse, also one that stays inside
    // like via, and also when the last part is a real folder as in via/sub.
    for (const char *folder : {"linked", "via", "via/sub", "pkg/l_conf", "pkg/loop/sub"}) {
        SCOPED_TRACE(folder);
        EXPECT_FALSE(CGlobal::copyDirectory(image() + "/" + folder, dst(), {}, true, false, false, {}, 0, image()));
        EXPECT_FALSE(QFileInfo::exists(dst()));
        const QString text = QString("Folder %1 is reached through a link: not copied").arg(image() + "/" + folder);
        EXPECT_TRUE(root.logged(text));
    }
    // Only a trailing slash distinguishes the root from the folder here, and that must not count
    // as a link. The image holds nothing but folders and links to folders, so without recursion
    // the result is empty.
    EXPECT_TRUE(CGlobal::copyDirectory(image(), dst(), {}, false, false, false, {}, 0, image() + "/"));
    EXPECT_EQ(entriesOfDir(dst()), QStringList{}) << "the root itself, written another way, is no link";
}

TEST_F(CopyFromOutside, SingleFilesComeOnlyFromInsideTheRoot)
{
    QDir().mkpath(dst());
    link("pkg", "via");
    const struct
    {
        const char *source;
        bool copied;
        // For a refused source the expected content is empty, as nothing may be written.
        QByteArray bytes;
    } cases[] = {{"pkg/plain.txt", true, "plain"},  {"pkg/inside.lnk", true, "data"},
                 {"via/plain.txt", true, "plain"},  {"pkg/outside.lnk", false, ""},
                 {"pkg/l_conf/secret.txt", false, ""}, {"pkg/dangling.lnk", false, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        const QString target = dst() + "/copy";
        // Takes away the copy of the case before, which could otherwise pass for the result of
        // this one.
        QFile::remove(target);
        EXPECT_EQ(CGlobal::copyFile(image() + "/" + c.source, target, true, image()), c.copied);
        EXPECT_EQ(readWholeFile(target), c.bytes);
        EXPECT_FALSE(QFileInfo(target).isSymLink());
        QFile::remove(target);
        EXPECT_EQ(CGlobal::copyIntoDirectory(QFileInfo(image() + "/" + c.source), dst(), false, false, image()),
                  c.copied);
        EXPECT_EQ(QFileInfo::exists(dst() + "/" + QFileInfo(c.source).fileName()), c.copied);
        QFile::remove(dst() + "/" + QFileInfo(c.source).fileName());
    }
    EXPECT_TRUE(root.logged(image() + "/pkg/outside.lnk leads out of " + image()));
}

TEST(StageClock, ElapsedWrapsAfterADay)
{
    CInstalledFakeClock clock(someTime());
    CGlobal::startStageClock();
    // One day has 86400000 ms, and the elapsed time starts again after it, so only the 1234 are
    // left.
    clock.sleepMilliseconds(86400000 + 1234);
    EXPECT_EQ(CGlobal::stageClockElapsed(), 1234);
}

// The time of day is set back an hour and then forward two, with 1234 ms of sleep after each step.
// The result is twice 1234, so the steps themselves do not count.
TEST(StageClock, ASteppedTimeOfDayMovesNotTheElapsedTime)
{
    CInstalledFakeClock clock(someTime());
    CWallClockStep wall;
    CGlobal::startStageClock();
    for (const qint64 step : {-3600000LL, 7200000LL}) {
        wall.step(step);
        wall.sleepMilliseconds(1234);
    }
    EXPECT_EQ(CGlobal::stageClockElapsed(), 2468);
}

TEST(SingleVmexe, ExactlyOneIsFound)
{
    CLoggedRoot root;
    root.write("d/one.VMEXE", "x");
    root.write("d/other.txt", "x");
    QString name;
    // Zero means that exactly one file was found. The ending is compared without regard to case,
    // so .VMEXE counts here and .vmexe below.
    EXPECT_EQ(CGlobal::findSingleVmexeFile(root.path() + "/d", name), 0);
    EXPECT_EQ(name, "one.VMEXE");
    root.write("d/two.vmexe", "x");
    name.clear();
    EXPECT_EQ(CGlobal::findSingleVmexeFile(root.path() + "/d", name), 1);
    // With two candidates neither is chosen: the name stays empty and the log tells how many there
    // were.
    EXPECT_TRUE(name.isEmpty());
    EXPECT_TRUE(root.logged(QString("One vmexe file is expected in path %1, but 2 number vmexe files found")
                                .arg(root.path() + "/d")));
}

TEST(LastPathComponent, Table)
{
    EXPECT_EQ(CGlobal::lastPathComponent("/a/b/c"), "c");
    // A trailing slash leaves nothing after it, so the last component is empty and not b.
    EXPECT_EQ(CGlobal::lastPathComponent("/a/b/"), "");
    EXPECT_EQ(CGlobal::lastPathComponent("plain"), "plain");
}

// Dots are refused only as the whole names . and .., so ..vyn is allowed. Any slash is refused,
// and so is a zero byte, at which C functions would end the name.
TEST(PlainFileName, Table)
{
    const struct {
        QString name;
        bool plain;
    } cases[] = {{"vyn.rpm", true}, {"..vyn", true}, {"a b", true}, {"", false}, {".", false}, {"..", false},
                 {"../vyn.rpm", false}, {"/etc/passwd", false}, {"d/x", false}, {QString("a") + QChar(0) + "b", false}};
    for (const auto &c : cases)
        EXPECT_EQ(CGlobal::isPlainFileName(c.name), c.plain) << c.name.toStdString();
}

TEST(PidFile, WrittenOverAStaleLongerNumberReadAndDeleted)
{
    CLoggedRoot root;
    // Twelve digits and a line break, longer than any process number: digits left over from it
    // would turn the new number into a wrong one.
    QString pidFile = root.write("var/run/vmware/daemon-vyn-vyn.pid", "123456789012\n");
    ASSERT_TRUE(CGlobal::writeLinuxServicePidToFile());
    EXPECT_EQ(readWholeFile(pidFile), QByteArray::number(qint64(::getpid())));
    int pid = 0;
    ASSERT_TRUE(CGlobal::readLinuxServicePidFromFile(pid));
    EXPECT_EQ(pid, int(::getpid()));
    CGlobal::deleteLinuxServicePidFile();
    EXPECT_FALSE(QFile::exists(pidFile));
    // After the deletion reading fails, which is how a caller learns that no pid file exists.
    EXPECT_FALSE(CGlobal::readLinuxServicePidFromFile(pid));
}

TEST(PidFile, MissingDirectoryFailsToWrite)
{
    CLoggedRoot root;
    EXPECT_FALSE(CGlobal::writeLinuxServicePidToFile());
}

// An unreadable number is not reported as a failure: the call gives true and sets the pid to 0, so
// a caller has to check for 0 before using it.
TEST(PidFile, GarbageReadsAsZero)
{
    CLoggedRoot root;
    root.write("var/run/vmware/daemon-vyn-vyn.pid", "not a number");
    int pid = 5;
    ASSERT_TRUE(CGlobal::readLinuxServicePidFromFile(pid));
    EXPECT_EQ(pid, 0);
}

TEST(StagingDirectories, SystemTreesAndTheAgentsFoldersAreProtectedWhateverPathNamesThem)
{
    CLoggedRoot root;
    root.make("/usr/lib/x86_64");
    root.make("/var/tmp/s1");
    root.make("/etc");
    // Three links that try the rule from different sides: from a staging area into a system tree,
    // from a system tree to a staging area, and out to the real /usr of the machine.
    ASSERT_TRUE(QFile::link(root.path() + "/usr/lib", root.path() + "/var/tmp/tolib"));
    ASSERT_TRUE(QFile::link(root.path() + "/var/tmp/s1", root.path() + "/etc/tostage"));
    ASSERT_TRUE(QFile::link("/usr", root.path() + "/var/tmp/outside"));
    struct Case
    {
        const char *path;
        bool isProtected;
    };
    // A path is protected if either its spelling or its target is: /etc/tostage leads to an
    // allowed folder but lies in /etc. Case is ignored, as in /USR, and .. is resolved first.
    // Whole components are compared, so /var/tmp/library is free. Inside /opt/vyn only
    // tmp/stagingdirectory and signature_files are open, while tmp itself is not.
    const Case cases[] = {
        {"", true},
        {"/", true},
        {"/data", true},
        {"/var/", true},
        {"/usr/lib", true},
        {"/USR/lib/x86_64", true},
        {"/usr/local/vyn/bin", true},
        {"/lib64/modules", true},
        {"/libexec/x", true},
        {"/bin/x", true},
        {"/sbin/x", true},
        {"/etc/ssh", true},
        {"/boot/efi", true},
        {"/var/lib/rpm", true},
        {"/home/alice", true},
        {"/home/alice/stage", true},
        {"/root/stage", true},
        {"/opt/vyn", true},
        {"/opt/vyn/bin", true},
        {"/opt/vyn/data", true},
        {"/opt/vyn/config/x", true},
        {"/opt/vyn/vital/sub", true},
        {"/opt/vyn/tmp", true},
        {"/opt/vyn/tmp/other", true},
        {"/var/tmp/../../etc/x", true},
        {"/var/tmp/tolib", true},
        {"/var/tmp/tolib/new/deeper", true},
        {"/var/tmp/outside/share", true},
        {"/etc/tostage", true},
        {"/opt/vyn/tmp/stagingdirectory", false},
        {"/opt/vyn/tmp/stagingdirectory/sub", false},
        {"/opt/vyn/tmp/./stagingdirectory/", false},
        {"/opt/vyn/signature_files", false},
        {"/var/tmp/s1", false},
        {"/var/tmp//s1/", false},
        {"/var/tmp/library", false},
        {"/vmfs/volumes/datastore1/stage", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CGlobal::isProtectedDirectory(QLatin1String(c.path)), c.isProtected) << c.path;
}

// The answers lack the test root's prefix, as the host would name them.
TEST(StagingDirectories, CanonicalPathsAreTheHostsWithLinksResolvedAsFarAsTheyExist)
{
    CLoggedRoot root;
    root.make("/var/tmp/s1");
    ASSERT_TRUE(QFile::link(root.path() + "/var/tmp/s1", root.path() + "/var/tmp/link"));
    EXPECT_EQ(CGlobal::canonicalHostPath("/var/tmp//s1/"), "/var/tmp/s1");
    EXPECT_EQ(CGlobal::canonicalHostPath("/var/tmp/./link"), "/var/tmp/s1");
    // The folder new does not exist. The link before it is resolved, and the rest is worked out on
    // the text alone: new and .. cancel out, which leaves sub below s1.
    EXPECT_EQ(CGlobal::canonicalHostPath("/var/tmp/link/new/../sub"), "/var/tmp/s1/sub");
    EXPECT_EQ(CGlobal::canonicalHostPath("/"), "/");
    EXPECT_EQ(CGlobal::canonicalHostPath(""), "");
}

// The record lives in the agent's vital folder, so clearing the directory itself cannot lose it.
TEST(StagingDirectories, OnlyTheDefaultAndTheMarkedDirectoriesAreTheAgents)
{
    CLoggedRoot root;
    root.make("/opt/vyn/vital");
    root.make("/var/tmp/s1");
    root.make("/var/tmp/s2");
    ASSERT_TRUE(QFile::link(root.path() + "/var/tmp/s1", root.path() + "/var/tmp/link"));
    EXPECT_TRUE(CGlobal::isAgentStagingDirectory("/opt/vyn/tmp/stagingdirectory"));
    EXPECT_FALSE(CGlobal::isAgentStagingDirectory("/var/tmp/s1"));

    ASSERT_TRUE(CGlobal::markAgentStagingDirectory("/var/tmp/s1/"));
    // The link resolves to s1, which is already recorded, so this succeeds without a second entry
    // in the file.
    ASSERT_TRUE(CGlobal::markAgentStagingDirectory("/var/tmp/link"));
    ASSERT_TRUE(CGlobal::markAgentStagingDirectory("/var/tmp/s2"));
    EXPECT_EQ(readWholeFile(root.path() + "/opt/vyn/vital/stagingdirectories.dat"), "/var/tmp/s1\n/var/tmp/s2\n");
    ASSERT_TRUE(CGlobal::recreateDirectory(root.path() + "/var/tmp/s1"));
    // Each spelling is resolved before it is looked up, so a slash too many or a link finds the
    // same record.
    for (const char *spelling : {"/var/tmp/s1", "/var/tmp//s1/", "/var/tmp/link", "/var/tmp/s2"})
        EXPECT_TRUE(CGlobal::isAgentStagingDirectory(QLatin1String(spelling))) << spelling;
    // A mark covers the directory itself and not the folders below it.
    EXPECT_FALSE(CGlobal::isAgentStagingDirectory("/var/tmp/s1/sub"));

    // Unmarking works through the link as well and removes only that one entry; s2 stays marked.
    ASSERT_TRUE(CGlobal::unmarkAgentStagingDirectory("/var/tmp/link"));
    EXPECT_FALSE(CGlobal::isAgentStagingDirectory("/var/tmp/s1"));
    EXPECT_TRUE(CGlobal::isAgentStagingDirectory("/var/tmp/s2"));
    EXPECT_TRUE(CGlobal::unmarkAgentStagingDirectory("/var/tmp/s1")) << "nothing to take away";

    // A protected directory can't be marked, so the record never makes a system tree count as the
    // agent's own.
    EXPECT_FALSE(CGlobal::markAgentStagingDirectory("/usr/lib"));
    EXPECT_FALSE(CGlobal::isAgentStagingDirectory("/usr/lib"));
}

} // namespace
