// Zip extraction: folders, full names, sizes and CRCs checked, names that leave the destination
// refused, and nothing left behind when an archive fails.
#include "globaltest_support.h"

#include "zipbuilder.h"

#include <gtest/gtest.h>

#include <QDirIterator>

#include <unistd.h>

namespace {

// Every path below dir, relative to it, sorted; directories end with "/".
QStringList treeOf(const QString &dir)
{
    QStringList found;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        QString relative = it.filePath().mid(dir.length() + 1);
        found << (it.fileInfo().isDir() && !it.fileInfo().isSymLink() ? relative + "/" : relative);
    }
    found.sort();
    return found;
}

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
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.addDirectory("a/b/"));
        ASSERT_TRUE(zip.add("a/b/c.txt", "see"));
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
    quint32 state = 12345;
    for (char &byte : noise) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 24);
    }
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add("noise.bin", noise));
        ASSERT_TRUE(zip.add("stored.txt", "kept as it is", 0));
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
        ASSERT_TRUE(zip.addDeclared("bomb.bin", QByteArray(1000, 'b'), 10, CZipBuilder::crcOf(QByteArray(10, 'b'))));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(target()));
}

TEST_F(Unzip, LongNameIsKeptWhole)
{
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
        ASSERT_TRUE(zip.add("first.txt", "good"));
        ASSERT_TRUE(zip.add("dir/second.txt", "good"));
        ASSERT_TRUE(zip.add(GetParam().name, "evil"));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_FALSE(QFileInfo::exists(target()));
    EXPECT_EQ(outside(), QStringList{"in.zip"});
    EXPECT_TRUE(root.logged("Refusing the zip entry"));
}

INSTANTIATE_TEST_SUITE_P(Names, UnzipRefused,
                         ::testing::Values(RefusedCase{"../x"}, RefusedCase{"dir/../../x"}, RefusedCase{".."},
                                           RefusedCase{"a/../b"}));

TEST_F(Unzip, AbsoluteNameIsRefused)
{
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
    root.make("/out");
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add("good.txt", "good"));
        ASSERT_TRUE(zip.addDeclared("sub/bad.txt", "payload", 7, CZipBuilder::crcOf("payload") ^ 1));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_TRUE(treeOf(target()).isEmpty());
    EXPECT_TRUE(root.logged("CRC error in sub/bad.txt of the zip file"));
}

TEST_F(Unzip, EntryDeclaredOverFourGiBFailsQuickly)
{
    const quint64 declared = 5ULL << 30;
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
    ASSERT_TRUE(QFile::link(root.path() + "/elsewhere", target() + "/link"));
    {
        CZipBuilder zip(archive());
        ASSERT_TRUE(zip.add("link/planted.txt", "evil"));
    }
    EXPECT_EQ(CGlobal::unzipFile(archive(), target()), 1);
    EXPECT_TRUE(QDir(root.path() + "/elsewhere").isEmpty());
    EXPECT_EQ(treeOf(target()), QStringList{"link"});
}

TEST_F(Unzip, FileWhereADirectoryMustGoFailsCleanly)
{
    {
        CZipBuilder zip(archive());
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
    for (int i = 60; i < 90; ++i)
        bytes[i] = char(0xA5);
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
    ASSERT_EQ(CGlobal::unzipFile(archive(), root.path() + "/deep/er/out"), 0);
    EXPECT_EQ(readWholeFile(root.path() + "/deep/er/out/f.txt"), "f");
}

} // namespace
