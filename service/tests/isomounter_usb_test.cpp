// The USB mount that holds a file, through the real shell, grep and cut over the mount fake's table.
#include "fakes.h"
#include "mounttable.h"
#include "namespaces_logcapture.h"
#include "testroot.h"

#include "kol/isomounter.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// Runs getUsbMountPoints against a fake mount table that SetUp fills with two USB mounts, first
// and then second, below a temporary root. Each test changes the table or plants files, then calls
// through find, which keeps two answers apart: the return value says whether a USB mount is listed
// at all, and found names the mount that holds a matching file. Found stays empty when USB mounts
// exist but none holds the file.
class UsbMountPoints : public ::testing::Test
{
protected:
    void SetUp() override
    {
        first = usbMount("/run/media/usb1", 1);
        second = usbMount("/run/media/usb2", 2);
    }
    // A directory the table lists as the USB medium sdN1.
    QString usbMount(const QString &path, int n)
    {
        const QString dir = root.make(path);
        // The letter is counted from 'a', so n = 1 gives /dev/sdb1 and n = 2 gives /dev/sdc1. That
        // leaves sda free for the system disk lines the tests add.
        table.addLine(QStringLiteral("/dev/sd%1 on %2 type vfat (rw,uhelper=udisks2)").arg(QChar('a' + n)).arg(dir));
        return dir;
    }
    // Returns void because ASSERT_TRUE needs it. A failed open leaves only this helper, and the
    // calling test runs on.
    static void write(const QString &path)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{}\n");
    }
    bool find(QString &found, const QStringList &filters = {"installset.json"}) const
    {
        // The preset text makes an empty result meaningful: the call itself must have cleared it.
        found = "unchanged";
        return getUsbMountPoints(found, filters);
    }

    // Must stay ahead of fakes and table, whose initialisers use root.path(); members are built in
    // declaration order.
    CTestRoot root;
    CLogCapture log;
    CHostFakes fakes{root.path()};
    CMountTable table{root.path() + "/mtab"};
    QString first;
    QString second;
};

} // namespace

TEST_F(UsbMountPoints, SecondMountHoldingTheFile)
{
    table.addLine("/dev/sda1 on / type ext4 (rw,relatime)");
    write(second + "/installset.json");
    QString found;
    EXPECT_TRUE(find(found));
    EXPECT_EQ(found, second);
    EXPECT_TRUE(log.contains(CLogger::Info, "Available mount points for usb are " + first + " " + second));
    EXPECT_TRUE(log.contains(CLogger::Info, "The operation return code is : (0)"));
}

TEST_F(UsbMountPoints, MatchingIgnoresCaseAndTakesPatterns)
{
    write(first + "/INSTALLSET.JSON");
    write(second + "/localStorageActuatorZIP.sig");
    QString found;
    EXPECT_TRUE(find(found));
    EXPECT_EQ(found, first);
    // One matching filter is enough: the first name is on neither mount, and the second matches by
    // wildcard with its case ignored.
    EXPECT_TRUE(find(found, {"biosActuatorZIP.sig", "localstorage*.SIG"}));
    EXPECT_EQ(found, second);
}

TEST_F(UsbMountPoints, OnlyPlainVisibleFilesAtTheTopCount)
{
    // Three near misses: a directory with the right name, a hidden file, and a file one level too
    // deep.
    QDir().mkpath(first + "/installset.json");
    write(first + "/.installset.json");
    write(second + "/sub/installset.json");
    QString found;
    EXPECT_TRUE(find(found)) << "USB mounts exist";
    EXPECT_TRUE(found.isEmpty());
}

TEST_F(UsbMountPoints, NoUsbMedium)
{
    table.setLines({"/dev/sda1 on / type ext4 (rw,relatime)", "proc on /proc type proc (rw)"});
    QString found;
    EXPECT_FALSE(find(found));
    EXPECT_TRUE(found.isEmpty());
    EXPECT_TRUE(log.contains(CLogger::Info, "No mount points available for usb"));
    // Having no USB medium is a normal outcome, so it is logged as information and not as an
    // error.
    EXPECT_TRUE(log.messagesOf(CLogger::Error).isEmpty());
}

TEST_F(UsbMountPoints, UsbInAnotherFieldStillCounts)
{
    table.setLines({"/dev/usbdisk on " + first + " type vfat (rw)", "/dev/sdc1 on " + second + " type ext4 (usbfs)"});
    write(second + "/installset.json");
    QString found;
    EXPECT_TRUE(find(found));
    EXPECT_EQ(found, second);
}

TEST_F(UsbMountPoints, EmptyFieldIsNoCandidate)
{
    // An empty mount point would stand for the working directory, which holds the file here.
    QStringList lines = table.lines();
    // The two spaces leave the mount point field empty. Index 1 puts the line ahead of the second
    // mount's, so an empty path taken as a candidate would be tried before the right answer.
    lines.insert(1, "/dev/usbdisk on  type vfat (rw)");
    table.setLines(lines);
    write(second + "/installset.json");
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root.path()));
    write(root.path() + "/installset.json");
    QString found;
    const bool listed = find(found);
    // The working directory belongs to the whole process, so it is restored before any check can
    // end the test.
    QDir::setCurrent(previous);
    EXPECT_TRUE(listed);
    EXPECT_EQ(found, second);
}

TEST_F(UsbMountPoints, NoFileInTheWorkingDirectory)
{
    write(second + "/installset.json");
    const QString target = root.path() + "/target.txt";
    write(target);
    const QString work = root.make("/work");
    // A write to output.txt in the working directory would follow this link and change target.txt,
    // so the checks below cover the link, the target's content and the directory listing.
    ASSERT_TRUE(QFile::link(target, work + "/output.txt"));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work));
    QString found;
    const bool listed = find(found);
    QDir::setCurrent(previous);
    EXPECT_TRUE(listed);
    EXPECT_EQ(found, second);
    EXPECT_EQ(QFileInfo(work + "/output.txt").symLinkTarget(), target);
    QFile planted(target);
    ASSERT_TRUE(planted.open(QIODevice::ReadOnly));
    EXPECT_EQ(planted.readAll(), "{}\n");
    EXPECT_EQ(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList{"output.txt"});
}
