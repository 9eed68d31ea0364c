// Zip extraction: folders, full names, sizes and CRCs checked, names that leave the destination
// refused, and nothing left behind when an archive fails.
#include "globaltest_support.h"

#include "fakes.h"
#include "zipbuilder.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// Every path below dir, relative to it, sorted; directories end with "/".
QStringList treeOf(const QString &dir)
{
    // Hidden and System bring in dot files and broken links, so a temporary file left behind by
    // the extraction would show up in the list.
    QStringList found;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // The extra 1 drops the slash after dir, so dir has to be passed without one at its end.
        QString relative = it.filePath().mid(dir.length() + 1);
        // A link to a directory is listed without the slash, and the iterator does not go into it,
        // as FollowSymlinks is not set.
        found << (it.fileInfo().isDir() && !it.fileInfo().isSymLink() ? relative + "/" : relative);
    }
    // The iterator promises no order, so the lists in the tests are written in sorted order.
    found.sort();
    return found;
}

// The macro must be a string literal, since it is joined with "/" when the test is compiled.
QString fixture(const QString &name) { return QStringLiteral(VYN_TEST_FIXTURES "/") + name; }

// The df fake reports this many free bytes (a multiple of 1 KiB) for any path, or fails with -1.
class CFreeSpace
{
public:
    explicit CFreeSpace(qint64 bytes)
    {
        // The fake counts in blocks of 1024 bytes, so 1 << 30 bytes become 1048576 blocks and any
        // remainder is dropped.
        const QByteArray line = "/dev/test 1 1 " + QByteArray::number(bytes / 1024) + " 1% /\n";
        m_fakes.answer("df", {"*"}, bytes < 0 ? QByteArray() : "Filesystem 1024-blocks Used Available Capacity Mounted on\n" + line,
                       bytes < 0 ? 1 : 0);
    }

private:
    // Declared before m_fakes, whose initialiser needs the path, and so also destroyed after it.
    QTemporaryDir m_dir;
    CHostFakes m_fakes{m_dir.path()};
};

// Gives each test its own root folder. The destination is not created here, so when a test expects
// it to be absent, the failed extraction must not have left even an empty folder.
class Unzip : public ::testing::Test
{
protected:
    QString archive() const { return root.path() + "/in.zip"; }
    QString target() const { return root.path() + "/out"; }
    // The archive's folder: only the archive and the destination may be there.
    QStringList outside() const { return QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }
    CLoggedRoot root;
};

TEST_F(Unzip, NestedFoldersAndFiles)
{
    {
        // The builder lives in a block of its own, so it is gone before the archive is read.
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.addDirectory("a/b/"));
        ASSERT_TRUE(zip.add("a/b/c.txt", "see"));
        // x/ and x/y/ have no entries of their own, unlike a/b/, so extraction has to make them
        // from the file's name.
        ASSERT_TRUE(zip.add("x/y/z.bin", QByteArray(70000, '\x01')));
        ASSERT_TRUE(zip.add("top.txt", ""));
    }
    ASSERT_EQ(CGlobal::unzipFile(archive(), target()), 0);
    EXPECT_EQ(treeOf(target()), (QStringList{"a/", "a/b/", "a/b/c.txt", "top.txt", "x/", "x/y/", "x/y/z.bin"}));
    EXPECT_EQ(readWholeFile(target() + "/a/b/c.txt"), "see");
    EXPECT_EQ(readWholeFile(target() + "/x/y/z.bin"), QByteArray(70000, '\x01'));
}

TEST_F(Unzip, ExistingDestinationKeepsItsFiles)
{
    root.write("out/old.txt", "old");
    // Shares its name with the entry and must be replaced, while old.txt is not in the archive and
    // must stay.
    root.write("out/a.txt", "replaced");
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add("a.txt", "new"));
    }
    ASSERT_EQ(CGlobal::unzipFile(archive(), target()), 0);
    EXPECT_EQ(treeOf(target()), (QStringList{"a.txt", "old.txt"}));
    EXPECT_EQ(readWholeFile(target() + "/a.txt"), "new");
}

TEST_F(Unzip, StoredAndIncompressibleEntries)
{
    QByteArray noise(300000, '\0');
    // A fixed seed gives the same bytes on each run. The unsigned product wraps at 2^32, and the
    // top byte is taken because the low bits of such a generator repeat after short periods.
    quint32 state = 12345;
    for (char &byte : noise) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 24);
    }
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add("noise.bin", noise));
        ASSERT_TRUE(zip.add("stored.txt", "kept as it is", 0));
        // addDeclared takes the size and CRC from the caller. Here both are true, as "stored raw"
        // has 10 bytes, so the entry must be accepted.
        ASSERT_TRUE(zip.addDeclared("raw.txt", "stored raw", 10, CZipBuilder::crcOf("stored raw")));
    }
    ASSERT_EQ(CGlobal::unzipFile(archive(), target()), 0);
    EXPECT_EQ(readWholeFile(target() + "/noise.bin"), noise);
    EXPECT_EQ(readWholeFile(target() + "/stored.txt"), "kept as it is");
    EXPECT_EQ(readWholeFile(target() + "/raw.txt"), "stored raw");
}

TEST_F(Unzip, DataLongerThanDeclaredIsCutAndRefused)
{
    {
        CZipBuilder zip(archive());
        // The CRC given is that of the first ten bytes. Cutting the data at the declared 10 would
        // therefore pass the CRC check, and only noticing the surplus can refuse the entry.
        ASSERT_TRUE(zip.addDeclared("bomb.bin", QByteArray(1000, 'b'), 10, CZipBuilder::crcOf(QByteArray(10, 'b'))));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(target()));
}

TEST_F(Unzip, LongNameIsKeptWhole)
{
    // 150 + 1 + 149 makes 300 characters. Each part stays below the usual limit of 255 for one
    // file name, while the whole name would not fit in a 256-byte buffer.
    QByteArray folder(150, 'd');
    QByteArray file = QByteArray(145, 'f') + ".txt";
    QByteArray name = folder + "/" + file;
    ASSERT_EQ(name.size(), 300);
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add(name, "long"));
    }
    ASSERT_EQ(CGlobal::unzipFile(archive(), target()), 0);
    EXPECT_EQ(readWholeFile(target() + "/" + QString::fromLatin1(name)), "long");
}

struct RefusedCase
{
    const char *name;
};

class UnzipRefused : public Unzip, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(UnzipRefused, NameLeavingTheDestinationFailsAndWritesNothing)
{
    {
        CZipBuilder zip(archive());
        // Two good entries come before the bad one, so they must either be undone or never be
        // written.
        ASSERT_TRUE(zip.add("first.txt", "good"));
        ASSERT_TRUE(zip.add("dir/second.txt", "good"));
        ASSERT_TRUE(zip.add(GetParam().name, "evil"));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(target()));
    // A name such as "../x" would land beside the archive, which checking the destination alone
    // would not show.
    EXPECT_EQ(outside(), QStringList{"in.zip"});
    EXPECT_TRUE(root.logged("Refusing the zip entry"));
}

// The last name would end up inside the destination as "b" and is refused all the same: a ".."
// part is enough, wherever the path leads.
INSTANTIATE_TEST_SUITE_P(Names, UnzipRefused,
                         ::testing::Values(RefusedCase{"../x"}, RefusedCase{"dir/../../x"}, RefusedCase{".."},
                                           RefusedCase{"a/../b"}));

TEST_F(Unzip, AbsoluteNameIsRefused)
{
    // The process id keeps a file left by another run from being taken for one this test wrote.
    QByteArray absolute = "/tmp/vyn-unzip-absolute-" + QByteArray::number(qint64(::getpid())) + ".txt";
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add(absolute, "evil"));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(QString::fromLatin1(absolute)));
    EXPECT_FALSE(QFileInfo::exists(target()));
}

TEST_F(Unzip, BadCrcFailsAndLeavesNothing)
{
    // The destination exists beforehand, so it must remain, but empty: the good entry has to go,
    // and so does the folder sub/.
    root.make("/out");
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add("good.txt", "good"));
        // 7 is the true length of "payload" and the CRC differs in one bit, so only the CRC check
        // can fail.
        ASSERT_TRUE(zip.addDeclared("sub/bad.txt", "payload", 7, CZipBuilder::crcOf("payload") ^ 1));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_TRUE(treeOf(target()).isEmpty());
    EXPECT_TRUE(root.logged("CRC error in sub/bad.txt of the zip file"));
}

TEST_F(Unzip, EntryDeclaredOverFourGiBFailsQuickly)
{
    // 5368709120 bytes do not fit in 32 bits; a size cut to 32 bits would be 1073741824, and the
    // message below would show that number.
    const quint64 declared = 5ULL << 30;
    // With 1 TiB reported free, the check for room passes and the failure has to come from the
    // missing data.
    CFreeSpace room(1LL << 40);
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.addDeclared("huge.bin", "tiny", declared, CZipBuilder::crcOf("tiny")));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(target()));
    EXPECT_TRUE(root.logged(QString("Only 4 bytes are read from huge.bin whereas actual file size is %1").arg(declared)));
}

TEST_F(Unzip, LinkInTheDestinationIsNotFollowed)
{
    root.make("/elsewhere");
    root.make("/out");
    // The first argument is what the link points to, the second is the link itself.
    ASSERT_TRUE(QFile::link(root.path() + "/elsewhere", target() + "/link"));
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add("link/planted.txt", "evil"));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_TRUE(QDir(root.path() + "/elsewhere").isEmpty());
    // The user's link is still there, listed without a slash because treeOf does not treat links
    // as directories.
    EXPECT_EQ(treeOf(target()), QStringList{"link"});
}

TEST_F(Unzip, FileWhereADirectoryMustGoFailsCleanly)
{
    {
        CZipBuilder zip(archive());
        // "a" is written as a file first, and the next entry needs a directory of the same name.
        ASSERT_TRUE(zip.add("a", "file"));
        ASSERT_TRUE(zip.add("a/b.txt", "inside"));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(target()));
}

TEST_F(Unzip, CorruptDataFails)
{
    QByteArray data(100000, 'z');
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add("data.bin", data));
    }
    QFile file(archive());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // The fixed part of a local header has 30 bytes and the name 8, so with a short extra field
    // these positions lie in the deflated data. The headers stay intact and the failure comes from
    // the content.
    for (int i = 60; i < 90; ++i)
        bytes[i] = char(0xA5);
    // readAll leaves the position at the end. Going back to 0 overwrites the archive in place with
    // the same number of bytes.
    file.seek(0);
    file.write(bytes);
    file.close();
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(target()));
}

TEST_F(Unzip, MissingOrEmptyArchive)
{
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_TRUE(root.logged("Unable to open the zip file " + archive()));
    {
        // A builder that adds no entry; extracting the result must fail just like a missing
        // archive.
        CZipBuilder zip(archive());
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(target()));
}

TEST_F(Unzip, MissingParentsOfTheDestinationAreMade)
{
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add("f.txt", "f"));
    }
    // Neither deep/ nor deep/er/ exists before the call.
    ASSERT_EQ(CGlobal::unzipFile(archive(), root.path() + "/deep/er/out"), 0);
    EXPECT_EQ(readWholeFile(root.path() + "/deep/er/out/f.txt"), "f");
}

TEST_F(Unzip, FailedExtractionPutsBackTheFilesItReplaced)
{
    // keep.txt replaces the file already there; the file "n" then cannot go where "n/m" made a directory.
    root.write("out/keep.txt", "old");
    // The order of the entries matters, as keep.txt has to be replaced already when the later
    // entry fails; otherwise there would be nothing to put back.
    EXPECT_EQ(CGlobal::unzipFile(fixture("unzip_rollback_replaced.zip"), target()), 1);
    EXPECT_EQ(treeOf(target()), QStringList{"keep.txt"});
    EXPECT_EQ(readWholeFile(target() + "/keep.txt"), "old");
    EXPECT_TRUE(root.logged("Failed to move " + target() + "/n into place"));
}

TEST_F(Unzip, NameWrittenTwiceIsPutBackAsItWas)
{
    root.write("out/a.txt", "old");
    {
        CZipBuilder zip(archive());
        // The second entry replaces the file written by the first. If the saved copy were taken
        // again at that point, the rollback would restore "first" instead of "old".
        ASSERT_TRUE(zip.add("a.txt", "first"));
        ASSERT_TRUE(zip.add("a.txt", "second"));
        // A file "d" followed by "d/e" makes the extraction fail after both versions of a.txt have
        // been handled.
        ASSERT_TRUE(zip.add("d", "file"));
        ASSERT_TRUE(zip.add("d/e", "inside"));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_EQ(treeOf(target()), QStringList{"a.txt"});
    EXPECT_EQ(readWholeFile(target() + "/a.txt"), "old");
}

TEST_F(Unzip, ArchiveDeclaringMoreThanTheFreeSpaceWritesNothing)
{
    // 1 GiB free against 10 GiB declared. The sum of the declared sizes counts, not the size of
    // the archive file.
    CFreeSpace room(1LL << 30);
    EXPECT_EQ(CGlobal::unzipFile(fixture("zip_overlapping_10g.zip"), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(target()));
    EXPECT_TRUE(root.logged("needs 10737418240 bytes whereas " + target() + " has 1073741824 bytes free"));
}

struct RoomCase
{
    // -1 stands for a df that fails, not for an amount of space.
    qint64 freeBytes;
    int result;
};

class UnzipRoom : public Unzip, public ::testing::WithParamInterface<RoomCase>
{
};

// Two entries of 600 bytes: the room is checked for their sum, and a failed look-up is no room.
TEST_P(UnzipRoom, SumOfTheDeclaredSizesMustFit)
{
    // Shows that a refusal leaves what was already in the destination alone.
    root.write("out/old.txt", "old");
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add("a.bin", QByteArray(600, 'a')));
        ASSERT_TRUE(zip.add("b/b.bin", QByteArray(600, 'b')));
    }
    CFreeSpace room(GetParam().freeBytes);
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), GetParam().result);
    EXPECT_EQ(treeOf(target()), GetParam().result == 0 ? (QStringList{"a.bin", "b/", "b/b.bin", "old.txt"})
                                                       : QStringList{"old.txt"});
}

// The entries need 1200 bytes together. 1024 would hold either of them but not both, and 2048
// holds both.
INSTANTIATE_TEST_SUITE_P(FreeSpace, UnzipRoom,
                         ::testing::Values(RoomCase{1024, 1}, RoomCase{2048, 0}, RoomCase{-1, 1}));

TEST_F(Unzip, SizeBeyondAnyDiskIsRefusedBeforeWriting)
{
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add("small.txt", "small"));
        ASSERT_TRUE(zip.addDeclared("huge.bin", "tiny", 1ULL << 60, CZipBuilder::crcOf("tiny")));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(target()));
    // The sum includes the 5 bytes of small.txt: 1152921504606846976 + 5 = 1152921504606846981.
    EXPECT_TRUE(root.logged(QString("needs %1 bytes").arg((1ULL << 60) + 5)));
}

TEST_F(Unzip, DeflatedEntryInflatingPastItsSizeFails)
{
    {
        CZipBuilder zip(archive());
        // 8 MiB of zeros deflate to very little, so the size of the compressed data gives no hint;
        // the surplus shows only while inflating.
        ASSERT_TRUE(zip.addDeflatedDeclared("bomb.bin", QByteArray(8 << 20, '\0'), 1000));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(target()));
    // The number of bytes read is left out of the expected text, so the test does not depend on
    // where the reading stops.
    EXPECT_TRUE(root.logged("bytes are read from bomb.bin whereas actual file size is 1000"));
}

} // namespace
