// What the host sees of the simulator's virtual media: an insert shows a new drive (and the host's
// own mount when asked), an eject takes exactly that away again.
#include "ctrlsim/hostmedia.h"
#include "ctrlsim/redfishservice.h"

#include "testroot.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

QByteArray read(const QString &path)
{
    // The marker text keeps a missing file distinct from an empty one in the comparisons.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

TEST(HostMedia, InsertShowsTheDriveAndEjectUndoesIt)
{
    CTestRoot root;
    const QString info = root.make("/proc/sys/dev/cdrom") + "/info";
    // One drive is already there, so the test can see that it survives both steps. The speed line
    // has one value and must stay unchanged.
    const QByteArray before = "CD-ROM information\n\ndrive name:\t\tsr0\ndrive speed:\t\t24\n";
    write(info, before);
    const QString table = root.path() + "/mtab";
    write(table, "/dev/sda1 on / type ext4 (rw)\n");
    Json::Value section;
    // sr1 differs from the existing sr0, so what the insert adds can be told from what was there.
    section["device"] = "sr1";
    section["vendor"] = "Generic";
    section["model"] = "USB DVD-ROM";
    // The table is a file of the test's own that already holds the root mount, which neither step
    // may touch.
    section["mountTable"] = table.toStdString();
    section["imageDir"] = "/run/media/KDP";
    ctrlsim::CRedfishService service;
    // The CHostMedia object is a temporary that ends with this statement, so whatever attach()
    // leaves in the service must not refer to it.
    ctrlsim::CHostMedia(section).attach(service);
    const std::string dvd = "/redfish/v1/Managers/1/VirtualMedia/2";

    ctrlsim::CHttpRequestSeen insert;
    insert.method = "PATCH";
    insert.target = dvd;
    insert.body = "{\"Image\": \"http://images.example/kdp.iso\"}";
    ctrlsim::CRedfishCaller caller;
    caller.tokenRequired = false;
    ASSERT_EQ(service.handle(insert, caller).status, 200);
    // The new drive is listed before the old one, and only the name line changes.
    EXPECT_EQ(read(info), "CD-ROM information\n\ndrive name:\t\tsr1\tsr0\ndrive speed:\t\t24\n");
    // Trimming ignores a line end or padding in the attribute file.
    EXPECT_EQ(read(root.path() + "/sys/block/sr1/device/vendor").trimmed(), "Generic");
    EXPECT_EQ(read(root.path() + "/sys/block/sr1/device/model").trimmed(), "USB DVD-ROM");
    // The mount line joins the device name and imageDir from the section and is added after the
    // existing line.
    EXPECT_EQ(read(table), "/dev/sda1 on / type ext4 (rw)\n/dev/sr1 on /run/media/KDP type iso9660 "
                           "(ro,nosuid,nodev,relatime,uhelper=udisks2)\n");

    // The copy keeps method and target; only the null image makes it an eject.
    ctrlsim::CHttpRequestSeen eject = insert;
    eject.body = "{\"Image\": null}";
    ASSERT_EQ(service.handle(eject, caller).status, 200);
    // Names, device directory and mount line are all taken back, while sr0 and the root mount
    // remain.
    EXPECT_EQ(read(info), "CD-ROM information\n\ndrive name:\t\tsr0\ndrive speed:\t\t24\n");
    EXPECT_FALSE(QFile::exists(root.path() + "/sys/block/sr1"));
    EXPECT_EQ(read(table), "/dev/sda1 on / type ext4 (rw)\n");
}
