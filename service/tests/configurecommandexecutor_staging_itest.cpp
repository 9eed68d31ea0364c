// CONFIGURE's staging of the signature files: USB mounts of the mount fake, the simulator's floppy
// virtual media shown to the host as a USB mount, the waits on the test clock.
#include "configurecommandexecutor_itest_support.h"

#include <QFileInfo>

using namespace configuretest;

namespace {

// Stages CONFIGURE's signature files from a mounted volume or an inserted image, and checks what
// is left in the signature folder, the virtual media and the log. SetUp() seeds the usual tasks,
// and each test then arranges mounts, scripted PATCH answers or other tasks before it calls
// stage(). In floppyChanges() true stands for an insert and false for an eject. sleepsOf() tells
// the two pauses apart: 60000 ms between mount attempts, 15000 ms after a foreign image is
// ejected. Tests that stage repeatedly compare with counts taken before each run.
const char kStagingFailed[] = "Staging for configuration operation failed. The discovered floppy path is incorrect";
const char kRetry[] = "Mount attempt failed sleeping for %1 seconds before retry %2 out of total %3 retries.";

class ConfigureStaging : public ConfigureTest
{
protected:
    void SetUp() override
    {
        ConfigureTest::SetUp();
        seedTasks(usualTasks());
        showFloppy();
    }
    int stage() { return run({"stage"}); }
    QString signatureFolder() const { return root.path() + "/opt/vyn/signature_files"; }
    // The leftover file is a marker: a staging that copies files must clear it away, and one that
    // finds no floppy path must leave it alone.
    void plantOldSignature() const
    {
        QDir().mkpath(signatureFolder());
        writeFile(signatureFolder() + "/old.sig", "old");
    }
    // One mount attempt uses up three of these answers, so busy(3) spoils the first attempt only,
    // while busy(100) outlasts all three attempts.
    ctrlsim::CRedfishScript busy(int times) const
    {
        ctrlsim::CRedfishScript s = script("PATCH", 400, times, kFloppyMedia);
        s.message = "Maximum number of connections are already established";
        return s;
    }
};

} // namespace

TEST_F(ConfigureStaging, AUsbMountHoldingASignatureIsUsedAsItStands)
{
    const QString usb = mountUsb("usb1", {"localStorageActuatorZIP.sig", "signer.pub"});
    plantOldSignature();
    EXPECT_EQ(stage(), 0);
    EXPECT_TRUE(requestsAt("", kFloppyMedia).empty()) << "no virtual-media request";
    // old.sig is missing from this list, so the folder is emptied before the copy and not merely
    // added to.
    EXPECT_EQ(signatureFiles(), QStringList({"localStorageActuatorZIP.sig", "signer.pub"}));
    EXPECT_TRUE(logs(CLogger::Info, "Floppy location = " + usb));
    EXPECT_TRUE(logs(CLogger::Info, "The contents of the floppy image have been copied from " + usb
                                        + " to /opt/vyn/signature_files"));
}

TEST_F(ConfigureStaging, NoLinkOfTheMountIsFollowedOutOfIt)
{
    const QString usb = mountUsb("usb1", {"localStorageActuatorZIP.sig", "signer.pub"});
    const QString outside = root.make("/outside");
    writeFile(outside + "/host.key", "host");
    // The link's name ends in .pub like a wanted file, so only the place of its target can keep it
    // out.
    ASSERT_TRUE(QFile::link(outside + "/host.key", usb + "/host.pub"));
    // This link is relative and stays inside the mount. Its target's content is copied under the
    // link's name, as a regular file.
    ASSERT_TRUE(QFile::link("signer.pub", usb + "/second.pub"));
    EXPECT_EQ(stage(), 0);
    EXPECT_EQ(signatureFiles(), QStringList({"localStorageActuatorZIP.sig", "second.pub", "signer.pub"}));
    EXPECT_FALSE(QFileInfo(signatureFolder() + "/second.pub").isSymLink());
}

TEST_F(ConfigureStaging, TheFloppyImageIsInsertedCopiedAndEjected)
{
    struct Row
    {
        const char *name;
        bool usbMounted;
    };
    // The row without a mount has to come first: nothing here unmounts usb2, and a message once
    // logged stays in the log.
    for (const Row &r : {Row{"nothing mounted", false}, Row{"a USB mount without the files", true}}) {
        SCOPED_TRACE(r.name);
        if (r.usbMounted)
            mountUsb("usb2", {"readme.txt"});
        // Both rows share one fixture, so the second row's changes start at index 2, behind the
        // first row's insert and eject.
        const size_t changes = floppyChanges().size();
        const size_t waits = sleepsOf(15000);
        makeInterface();
        EXPECT_EQ(stage(), 0);
        const std::vector<bool> seen = floppyChanges();
        EXPECT_EQ(std::vector<bool>(seen.begin() + long(changes), seen.end()), (std::vector<bool>{true, false}))
            << "inserted without an eject before, ejected at the end";
        // Each insert or eject is one PATCH here, so the count of earlier changes is also the
        // index of this run's insert request.
        EXPECT_EQ(parsed(requestsAt("PATCH", kFloppyMedia).at(changes).body)["Image"].asString(),
                  "http://appliance/signatures.img");
        EXPECT_FALSE(floppyInserted());
        EXPECT_EQ(signatureFiles(), QStringList({"biosActuatorZIP.sig", "localStorageActuatorZIP.sig", "signer.pub"}));
        for (const QString &file : signatureFiles())
            EXPECT_TRUE(QFileInfo(signatureFolder() + "/" + file).permissions() & QFile::ExeOwner)
                << file.toStdString();
        // This message needs a USB mount to be there before the insert. With nothing mounted the
        // check for a foreign image has nothing to look at.
        EXPECT_EQ(logs(CLogger::Info, "Tesk Virtual Media USB/Floppy is not mounted, dismount not required."),
                  r.usbMounted);
        EXPECT_TRUE(logs(CLogger::Info, "Floppy dismounted successfully"));
        EXPECT_EQ(sleepsOf(15000) - waits, 0u) << "no pause after an eject";
    }
}

TEST_F(ConfigureStaging, AForeignFloppyIsEjectedFirst)
{
    mountUsb("usb3", {});
    insertForeignFloppy();
    EXPECT_EQ(stage(), 0);
    // The foreign image goes out, the task's image goes in and comes out again. Only the first of
    // the two ejects is followed by the 15-second pause.
    EXPECT_EQ(floppyChanges(), (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(logs(CLogger::Info, "VYN will dismount the existing image."));
    EXPECT_EQ(sleepsOf(15000), 1u) << "the pause after the eject";
    EXPECT_EQ(signatureFiles().size(), 3);
}

TEST_F(ConfigureStaging, AForeignFloppyThatCannotBeEjectedStopsTheStaging)
{
    mountUsb("usb3", {});
    insertForeignFloppy();
    plantOldSignature();
    // Twenty refusals cover repeated requests too, so the eject cannot succeed late.
    service->script(script("PATCH", 500, 20, kFloppyMedia));
    EXPECT_EQ(stage(), 1);
    EXPECT_TRUE(logs(CLogger::Error, "Dismounting the existing path failed. Cannot continue with configure."));
    EXPECT_TRUE(logs(CLogger::Error, kStagingFailed));
    EXPECT_EQ(signatureFiles(), QStringList{"old.sig"}) << "no floppy path: the folder as it was";
    // A failed eject is final: the 60-second retry belongs to the mount attempts and is not
    // entered.
    EXPECT_EQ(sleepsOf(60000), 0u);
}

TEST_F(ConfigureStaging, ABusyVirtualMediaIsTriedThreeTimes)
{
    service->script(busy(100));
    EXPECT_EQ(stage(), 1);
    EXPECT_EQ(log->messagesOf(CLogger::Info).filter("Tesk Virtual Media is busy.").size(), 3);
    // The message names the attempt about to start, so three attempts give the numbers 2 and 3 and
    // two waits, with none after the last.
    EXPECT_TRUE(logs(CLogger::Info, QString(kRetry).arg(60).arg(2).arg(3)));
    EXPECT_TRUE(logs(CLogger::Info, QString(kRetry).arg(60).arg(3).arg(3)));
    EXPECT_FALSE(logs(CLogger::Info, QString(kRetry).arg(60).arg(4).arg(3)));
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_TRUE(logs(CLogger::Info, QString("Floppy URI [http://appliance/signatures.img] mount attempt %1 retry "
                                                "count 3\n")
                                            .arg(attempt)));
    EXPECT_EQ(sleepsOf(60000), 2u);
    EXPECT_TRUE(logs(CLogger::Error, kStagingFailed));
}

TEST_F(ConfigureStaging, ABusyFirstAttemptIsFollowedByASecond)
{
    service->script(busy(3));
    EXPECT_EQ(stage(), 0);
    EXPECT_EQ(sleepsOf(60000), 1u);
    EXPECT_TRUE(logs(CLogger::Info, "Successfully mounted the floppy drive."));
}

TEST_F(ConfigureStaging, OnlyAWebUriOfAnImageIsInserted)
{
    struct Row
    {
        const char *uri;
        bool inserted;
    };
    // Scheme and extension are compared without regard to case. The scheme must be http or https
    // and the name must end in .img, so f.img.gz is refused although it contains .img.
    for (const Row &r : {Row{"HTTPS://h/F.IMG", true}, Row{"Http://h/f.Img", true}, Row{"ftp://h/f.img", false},
                         Row{"https://h/f.iso", false}, Row{"https://h/f.img.gz", false}}) {
        SCOPED_TRACE(r.uri);
        seedTasks(taskList({{"BIOS", 1, "Pending", r.uri}}));
        makeInterface();
        const int errors = log->messagesOf(CLogger::Error).size();
        const size_t changes = floppyChanges().size();
        EXPECT_EQ(stage(), r.inserted ? 0 : 1);
        // An accepted URI gives two changes, the insert and the final eject. A refused one never
        // reaches the virtual media.
        EXPECT_EQ(floppyChanges().size() - changes, r.inserted ? 2u : 0u);
        if (!r.inserted) {
            EXPECT_EQ(log->messagesOf(CLogger::Error).mid(errors), QStringList{kStagingFailed})
                << "no message of its own";
        }
    }
}

TEST_F(ConfigureStaging, TheEarlierTaskWithAnImageWins)
{
    Json::Value tasks = taskList({{"STORAGE", 9, "Activated", "http://first/one.img"},
                                  {"BIOS", 1, "Pending", "http://second/two.img"}});
    // The list now holds a BIOS task with an empty URI, the STORAGE task of order 9 and the BIOS
    // task of order 1. The empty URI is passed over and the STORAGE image wins, so position in the
    // list decides, not the order number or the task's state.
    tasks.insert(0, taskList({{"BIOS", 0}})[0]);
    tasks[0]["Properties"]["BaselineSettings"]["SourceUri"] = "";
    seedTasks(tasks);
    EXPECT_EQ(stage(), 0);
    EXPECT_TRUE(logs(CLogger::Info, "Floppy URI found = [http://first/one.img]"));
    EXPECT_EQ(parsed(requestsAt("PATCH", kFloppyMedia).at(0).body)["Image"].asString(), "http://first/one.img");
}

TEST_F(ConfigureStaging, NoImageInTheTasks)
{
    seedTasks(taskList({{"BIOS", 1}}));
    plantOldSignature();
    EXPECT_EQ(stage(), 1);
    EXPECT_TRUE(logs(CLogger::Error, "Floppy URI not found in TaskSettings."));
    EXPECT_TRUE(logs(CLogger::Error, kStagingFailed));
    EXPECT_EQ(signatureFiles(), QStringList{"old.sig"});
    EXPECT_TRUE(floppyChanges().empty());
}

TEST_F(ConfigureStaging, AnImageWithoutTheFilesStaysInserted)
{
    // The insert succeeds but brings up a mount with no files in it, so the failure comes from the
    // search after the insert.
    service->setVirtualMediaHook([this](bool inserted) {
        if (inserted)
            table->addLine(usbLine("/dev/sdf", root.make("/media/usbempty")));
    });
    EXPECT_EQ(stage(), 1);
    EXPECT_TRUE(logs(CLogger::Error, kStagingFailed));
    // A single true: the path without signature files ends before the eject that follows a copy.
    EXPECT_EQ(floppyChanges(), std::vector<bool>{true});
    EXPECT_TRUE(floppyInserted());
}

TEST_F(ConfigureStaging, AnEjectAtTheEndThatFails)
{
    ctrlsim::CRedfishScript refused = script("PATCH", 500, 20, kFloppyMedia);
    // The first PATCH, the insert, is let through and the refusals start with the eject.
    refused.after = 1;
    service->script(refused);
    EXPECT_EQ(stage(), 1);
    EXPECT_TRUE(logs(CLogger::Info, "Dismounting the Floppy failed."));
    EXPECT_EQ(signatureFiles().size(), 3) << "the files copied all the same";
}

TEST_F(ConfigureStaging, TheSignatureFolderThatCannotBeMade)
{
    mountUsb("usb1", {"biosActuatorZIP.sig"});
    // The parent directory must exist before a plain file can take the signature folder's place.
    root.make("/opt/vyn");
    writeFile(signatureFolder(), "a file in the way");
    EXPECT_EQ(stage(), 1);
    EXPECT_TRUE(logs(CLogger::Error, "The creation of the signature folder failed. Cannot continue with configure."));
}
