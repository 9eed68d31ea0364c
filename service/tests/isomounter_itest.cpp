// The ISO mounter against the simulator's virtual media, which shows the host a new drive (and, by
// case, the host's own mount of the image), and the mount and umount fakes with their mount table.
#include "zepadapter_itest_support.h"

#include "fakes.h"
#include "mounttable.h"

#include "ctrlsim/hostmedia.h"
#include "kol/isomounter.h"

#include <QCoreApplication>

#include <numeric>

using namespace adaptertest;

namespace {

const char kDvd[] = "/redfish/v1/Managers/1/VirtualMedia/2";
const QString kImageUri = QStringLiteral("http://images.example/kdp.iso");

// The function-local static builds the one QCoreApplication on the first call and hands the same
// object to later tests. argc and argv are static too, because Qt keeps referring to them for as
// long as the application object lives.
QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "isomounter_itest";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The device is always sr1, the same name SetUp maps to the image directory, so a mount of
// /dev/sr1 finds content. Empty table and imageDir strings stand for a host that shows the drive
// but does not mount it.
Json::Value hostMedia(const QString &vendor, const QString &model, const QString &table = QString(),
                      const QString &imageDir = QString())
{
    Json::Value section;
    section["device"] = "sr1";
    section["vendor"] = vendor.toStdString();
    section["model"] = model.toStdString();
    section["mountTable"] = table.toStdString();
    section["imageDir"] = imageDir.toStdString();
    return section;
}

class IsoMounter : public CAdapterTest
{
protected:
    void SetUp() override
    {
        application();
        CAdapterTest::SetUp();
        fakes = std::make_unique<CHostFakes>(root.path());
        table = std::make_unique<CMountTable>(root.path() + "/mtab");
        own = root.path() + "/media/nvvynvmediaiso";
        image = root.make("/srv/kdp");
        // The packages folder is what lets a mount point showing this directory count as holding
        // the components.
        QDir().mkpath(image + "/packages");
        table->mapImage("/dev/sr1", image);
        table->setLines({"sysfs on /sys type sysfs (rw,nosuid,nodev,noexec,relatime)",
                         "/dev/sda1 on / type ext4 (rw,relatime)"});
        // Only sr0 is known before the insert, so an sr1 that turns up afterwards is the new
        // drive.
        writeInfo({"sr0"});
        mounter = std::make_unique<CIsoMounter>(&make());
    }
    // The mounter goes first, since it was given a pointer to what make() returns, and the base
    // class is torn down last. FailedOwnMountEjects also calls this by hand and then SetUp, so the
    // pair must leave a complete fixture each time.
    void TearDown() override
    {
        mounter.reset();
        table.reset();
        fakes.reset();
        CAdapterTest::TearDown();
    }

    void writeInfo(const QStringList &devices) const
    {
        QDir().mkpath(root.path() + "/proc/sys/dev/cdrom");
        QFile file(root.path() + "/proc/sys/dev/cdrom/info");
        // A failed ASSERT returns from this helper only; the calling SetUp or test carries on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\ndrive name:\t\t" + devices.join('\t').toUtf8()
                   + "\ndrive speed:\t\t24\n");
    }
    // The host shows a drive at every insert; with a table line when the host mounts it itself.
    void showDrive(const QString &vendor, const QString &model, const QString &imageDir = QString())
    {
        // Without an image directory no table path is passed either, so the insert adds a drive
        // but no mount line.
        const QString mountTable = imageDir.isEmpty() ? QString() : table->path();
        ctrlsim::CHostMedia(hostMedia(vendor, model, mountTable, imageDir)).attach(*service);
    }
    void showControllerDrive(const QString &imageDir = QString())
    {
        showDrive("Tesk", "Virtual DVD-ROM", imageDir);
    }
    // Each insert and eject the controller saw: true for an insert.
    std::vector<bool> mediaChanges() const
    {
        // An eject is recognised by a null Image in the body, written with or without a blank
        // after the colon. Any other PATCH to the DVD slot counts as an insert, and the order of
        // the requests is kept.
        std::vector<bool> changes;
        for (const auto &patch : requestsAt("PATCH", kDvd))
            changes.push_back(patch.body.find("\"Image\":null") == std::string::npos
                              && patch.body.find("\"Image\": null") == std::string::npos);
        return changes;
    }
    bool inserted() const { return service->resource(kDvd)["Inserted"].asBool(); }
    int mount(QStringList &mountPoints) { return mounter->mountIso(kImageUri, mountPoints, "DVD"); }
    bool logs(int level, const QString &message) const { return log->contains(level, message); }
    // The time waited on the test clock since the last call.
    int waited()
    {
        // Only sleeps past the counted mark are summed, and the mark then moves to the end. A test
        // can therefore call this once and ignore the result to drop earlier waits, then measure
        // just the next step.
        const std::vector<int> all = sleeps.sleeps();
        const int total = std::accumulate(all.begin() + long(counted), all.end(), 0);
        counted = all.size();
        return total;
    }

    size_t counted = 0;
    std::unique_ptr<CHostFakes> fakes;
    std::unique_ptr<CMountTable> table;
    std::unique_ptr<CIsoMounter> mounter;
    QString own;
    QString image;
};

} // namespace

// The adapter's three tries use up the three scripted 400 answers, with a pause of 2000 between
// tries, 4000 in total. The 15000 wait for the host must not follow, and the stale entry shows
// that the caller's list is cleared even when the insert fails.
TEST_F(IsoMounter, BusyControllerGivesUpAfterOneInsert)
{
    ctrlsim::CRedfishScript busy = sessiontest::script("PATCH", 400, 3, kDvd);
    busy.message = "Maximum number of connections are already established";
    service->script(busy);
    QStringList mountPoints{"stale"};
    EXPECT_EQ(mount(mountPoints), 29);
    EXPECT_TRUE(mountPoints.isEmpty());
    EXPECT_TRUE(logs(CLogger::Error, "Tesk Virtual Media is busy\n"));
    EXPECT_FALSE(logs(CLogger::Info, "Waiting 15s for the OS to detect the mounted device"));
    EXPECT_EQ(waited(), 2 * 2000) << "only the adapter's pauses between its three tries";
    EXPECT_EQ(fakes->calls("mount").size(), 1) << "no listing after the insert";
    const std::vector<bool> changes = mediaChanges();
    EXPECT_EQ(std::count(changes.begin(), changes.end(), false), 0) << "no eject";
    EXPECT_FALSE(inserted());
}

TEST_F(IsoMounter, HostMountingTheImageItselfNeedsNoOwnMount)
{
    struct Row
    {
        const char *folder;
    };
    // Either folder marks a mount point as holding the components. Both rows run on one fixture,
    // so the second also shows that a mounter can be used again after its dismount.
    for (const Row &r : {Row{"packages"}, Row{"nv/swpackages"}}) {
        SCOPED_TRACE(r.folder);
        // The number of slashes keeps the directories apart: packages gives KDP-0 and
        // nv/swpackages gives KDP-1.
        const QString dir = root.make(QStringLiteral("/run/media/KDP-%1").arg(QString(r.folder).count('/')));
        QDir().mkpath(dir + "/" + r.folder);
        showControllerDrive(dir);
        waited();
        QStringList mountPoints;
        EXPECT_EQ(mount(mountPoints), 0);
        EXPECT_EQ(mountPoints, QStringList{dir});
        EXPECT_FALSE(mounter->isMounted());
        // The further 5000 belongs to the path that ends in the own mount, so 15000 alone shows
        // that path was not taken.
        EXPECT_EQ(waited(), 15000);
        EXPECT_EQ(mounter->dismountIso("DVD"), 0);
        EXPECT_TRUE(fakes->calls("umount").isEmpty()) << "the dismount only ejects";
        EXPECT_FALSE(inserted());
        EXPECT_FALSE(table->lines().join('\n').contains(dir)) << "the eject took the host's mount away";
    }
}

TEST_F(IsoMounter, NewMountPointWithoutComponentsLeadsToTheOwnMount)
{
    const QString bare = root.make("/run/media/BARE");
    showControllerDrive(bare);
    bool ranDuringWait = false;
    // The queued call can run only if mountIso lets the event loop work. It records whether the
    // image was inserted at that moment, so a true value also places it after the insert. It
    // captures a local by reference and so has to run before the test ends.
    QMetaObject::invokeMethod(
        qApp, [&] { ranDuringWait = inserted(); }, Qt::QueuedConnection);
    QStringList mountPoints;
    EXPECT_EQ(mount(mountPoints), 0);
    EXPECT_TRUE(ranDuringWait) << "a pending event ran while the mounter waited";
    // The host's new mount point stays in the result although it lacks the components; the own one
    // is added after it.
    EXPECT_EQ(mountPoints, (QStringList{bare, own}));
    EXPECT_TRUE(mounter->isMounted());
    EXPECT_EQ(waited(), 15000 + 5000);
    EXPECT_TRUE(fakes->calls("mount").contains(QStringList{"/dev/sr1", own}));
    EXPECT_TRUE(QFileInfo(own + "/packages").isDir()) << "the image's entries appear at the own mount point";
    EXPECT_TRUE(logs(CLogger::Info, "Mounted /dev/sr1 at " + own + " successfully"));

    EXPECT_EQ(mounter->dismountIso("DVD"), 0);
    EXPECT_EQ(fakes->calls("umount"), (QList<QStringList>{{own}}));
    EXPECT_FALSE(QFileInfo::exists(own));
    EXPECT_EQ(mediaChanges(), (std::vector<bool>{true, false}));
    EXPECT_EQ(mounter->dismountIso("DVD"), 0) << "a second dismount unmounts again, harmlessly";
    EXPECT_EQ(fakes->calls("umount").size(), 2);
}

// The directory has neither component folder, which for a DVD would lead to the own mount. For a
// floppy the new mount point alone is enough for success.
TEST_F(IsoMounter, AFloppyImageNeedsOnlyANewMountPoint)
{
    const QString usb = root.make("/media/usbfloppy");
    showDrive("Tesk", "Virtual Floppy", usb);
    waited();
    QStringList mountPoints;
    EXPECT_EQ(mounter->mountIso("http://images.example/signatures.img", mountPoints, "Floppy"), 0);
    EXPECT_EQ(mountPoints, QStringList{usb});
    EXPECT_FALSE(mounter->isMounted());
    EXPECT_EQ(waited(), 15000) << "no device check";
    EXPECT_EQ(fakes->calls("mount").size(), 2) << "the two listings only";
    EXPECT_EQ(requestsAt("PATCH", "/redfish/v1/Managers/1/VirtualMedia/1").size(), 1u) << "not ejected";
}

TEST_F(IsoMounter, RetriedMountStartsAfreshAndWaitsAgain)
{
    showControllerDrive();
    QStringList mountPoints;
    ASSERT_EQ(mount(mountPoints), 0);
    ASSERT_EQ(mounter->dismountIso("DVD"), 0);
    // The same list is passed again without clearing it, so a result of one entry shows that
    // mountIso starts from an empty list. The total of 40000 is two full runs, with nothing added
    // by the dismount between them.
    ASSERT_EQ(mount(mountPoints), 0);
    EXPECT_EQ(mountPoints, QStringList{own});
    EXPECT_EQ(waited(), 2 * (15000 + 5000));
}

TEST_F(IsoMounter, VanishedMountPointGoesStraightToTheDeviceCheck)
{
    ctrlsim::CHostMedia media(hostMedia("Tesk", "Virtual DVD-ROM", table->path(), image));
    // The insert adds the image's line and the hook drops the first one, so the table has two
    // lines before and two after. With no growth in the count the mounter does not compare paths,
    // even though the new line points at a directory with packages. The hook holds media by
    // reference, so media must outlive each insert and eject.
    service->setVirtualMediaHook([&](bool insertedNow) {
        if (!insertedNow)
            return media.ejected();
        media.inserted();
        QStringList lines = table->lines();
        lines.removeFirst();
        table->setLines(lines);
    });
    QStringList mountPoints;
    EXPECT_EQ(mount(mountPoints), 0);
    EXPECT_FALSE(logs(CLogger::Info, "Found a new path"));
    EXPECT_EQ(mountPoints, QStringList{own}) << "the image's own line was not looked at";
}

// If case were ignored, the new /run/media/kdp would pass for the known /run/media/KDP, and the
// mounter would go on to its own mount instead of returning the host's.
TEST_F(IsoMounter, MountPointsDifferingInCaseAreDifferent)
{
    const QString upper = root.make("/run/media/KDP");
    table->addLine("/dev/sdb1 on " + upper + " type vfat (rw)");
    const QString lower = root.make("/run/media/kdp");
    QDir().mkpath(lower + "/packages");
    showControllerDrive(lower);
    QStringList mountPoints;
    EXPECT_EQ(mount(mountPoints), 0);
    EXPECT_EQ(mountPoints, QStringList{lower});
}

TEST_F(IsoMounter, FailedFirstListingMakesEveryEntryNew)
{
    const QString dir = root.make("/run/media/KDP");
    QDir().mkpath(dir + "/packages");
    showControllerDrive(dir);
    // Only the listing before the insert fails. It counts as zero mount points, so the later one
    // makes /sys and / look new along with the image's directory.
    table->failListings(1);
    QStringList mountPoints;
    EXPECT_EQ(mount(mountPoints), 0);
    EXPECT_EQ(mountPoints, (QStringList{"/sys", "/", dir}));
    EXPECT_TRUE(logs(CLogger::Info, "driveCountBeforeMount=0"));
}

TEST_F(IsoMounter, ListingTakesTheThirdBlankSeparatedField)
{
    // The first two lines have too few fields, and the double blank in the third makes its third
    // field empty, so none of them counts. A path with a blank is cut there: /mnt/my disk becomes
    // /mnt/my.
    table->setLines({"none", "proc on", "tmpfs on  type tmpfs", "/dev/sdb1 on /mnt/my disk type ext4 (rw)",
                     "/dev/sdc1 on /mnt/usb type vfat (rw)"});
    int count = -1;
    QStringList points{"kept"};
    mounter->getMountPoints(count, points);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(points, (QStringList{"kept", "/mnt/my", "/mnt/usb"}));

    table->failListings(2); // the second listing, this one
    // The count is overwritten on each call while the list is only added to, so a failed listing
    // gives 0 and leaves the three earlier entries alone.
    mounter->getMountPoints(count, points);
    EXPECT_EQ(count, 0) << "an error message is no listing";
    EXPECT_EQ(points.size(), 3);
}

TEST_F(IsoMounter, ListingLineWithoutAnAbsoluteThirdFieldIsNoMountPoint)
{
    // The third fields of the middle lines are vfat and c. Neither starts with a slash, so two of
    // the four lines count.
    table->setLines({"/dev/sda1 on / type ext4 (rw,relatime)", "usb0usb type vfat (rw)", "a b c",
                     "/dev/sr0 on /media/cdrom type iso9660 (ro)"});
    int count = -1;
    QStringList points;
    mounter->getMountPoints(count, points);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(points, (QStringList{"/", "/media/cdrom"}));
}

// No drive is attached here, so the device list still holds only sr0 after the wait.
TEST_F(IsoMounter, NoNewDriveEjects)
{
    QStringList mountPoints;
    EXPECT_EQ(mount(mountPoints), 1);
    EXPECT_TRUE(logs(CLogger::Info, "No new Virtual DVD-ROM devices are created"));
    EXPECT_EQ(waited(), 15000);
    EXPECT_EQ(mediaChanges(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(mountPoints.isEmpty());
}

TEST_F(IsoMounter, OnlyAUsbDriveNewLeavesTheImageInserted)
{
    // A new sr1 does appear, but its vendor and model do not match the virtual device. The call
    // fails with 1 as it does when no drive appears, yet here the image is not ejected.
    showDrive("Generic", "USB DVD-ROM");
    QStringList mountPoints;
    EXPECT_EQ(mount(mountPoints), 1);
    EXPECT_TRUE(logs(CLogger::Info, "Device sr1 is not an Tesk virtual device\n"));
    EXPECT_TRUE(inserted());
    EXPECT_EQ(mediaChanges(), std::vector<bool>{true});
    EXPECT_EQ(fakes->calls("mount").size(), 2) << "two listings, nothing mounted";
}

TEST_F(IsoMounter, FailedOwnMountEjects)
{
    struct Row
    {
        const char *name;
        bool staleOwnMount;
        bool mountFails;
    };
    for (const Row &r : {Row{"stale own mount point, mount command failing", true, true},
                         Row{"mount command succeeding, its line missing", false, false}}) {
        SCOPED_TRACE(r.name);
        // The framework has already run SetUp once, so the teardown comes first. Each row then
        // starts with fresh fakes and table, and the last fixture is left for the framework to
        // tear down.
        TearDown();
        SetUp();
        showControllerDrive();
        if (r.staleOwnMount) {
            root.make("/media/nvvynvmediaiso");
            table->addLine("/dev/sr0 on " + own + " type iso9660 (ro)");
        }
        if (r.mountFails) {
            table->failMount(32);
        } else {
            table->remove(); // the fakes' own answer: every listing empty, every mount succeeding
            fakes->answer("mount", {"*"}, "");
        }
        QStringList mountPoints;
        EXPECT_EQ(mount(mountPoints), 1);
        EXPECT_EQ(mediaChanges(), (std::vector<bool>{true, false}));
        EXPECT_FALSE(mounter->isMounted());
        // The message is expected only when the mount command succeeded but the own mount point is
        // missing from the listing. When the command itself fails, it must not appear.
        EXPECT_EQ(logs(CLogger::Info, "Error while mounting the Tesk virtual device /dev/sr1 at " + own + "\n"),
                  !r.mountFails);
    }
}

// A mounter that has mounted nothing skips umount but still sends the eject. Once the three
// scripted 500 answers have used up the adapter's tries, the error code reaches the caller instead
// of 0.
TEST_F(IsoMounter, DismountOfAFreshMounterOnlyEjects)
{
    EXPECT_EQ(mounter->dismountIso("Floppy"), 0);
    EXPECT_TRUE(fakes->calls("umount").isEmpty());
    EXPECT_EQ(requestsAt("PATCH", "/redfish/v1/Managers/1/VirtualMedia/1").size(), 1u);
    service->script(sessiontest::script("PATCH", 500, 3, kDvd));
    EXPECT_EQ(mounter->dismountIso("DVD"), CRedfishLib::ServerError) << "the eject's result";
}

// The destructor neither unmounts nor ejects, so a caller that wants the image gone has to call
// dismountIso before dropping the mounter.
TEST_F(IsoMounter, DestroyedMounterLeavesTheImageMounted)
{
    showControllerDrive();
    QStringList mountPoints;
    ASSERT_EQ(mount(mountPoints), 0);
    mounter.reset();
    EXPECT_TRUE(inserted());
    EXPECT_TRUE(fakes->calls("umount").isEmpty());
    EXPECT_TRUE(table->lines().last().startsWith("/dev/sr1 on " + own + " "));
}
