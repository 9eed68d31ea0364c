// Platform probes, mounts, message identifiers, instance locks and the update manager's version.
#include "globaltest_support.h"

#include "fakes.h"
#include "global/clock.h"
#include "global/offlineloggatherer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A shell would split this path at its spaces and run both touch commands, leaving files named x
// and y. A probe that passes it as a plain argument does neither.
const QString kOdd = QStringLiteral("/dev/a b'c\"$(touch x)`touch y`");

QDateTime someTime()
{
    return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7));
}

// The mask can be read only by setting a new one, so it is zero for a moment before the old value
// goes back. A file created by another thread in between would get wider permissions.
mode_t currentUmask()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Runs check in a forked child; its exit status comes back.
template <typename Check>
int inChildProcess(Check check)
{
    pid_t child = ::fork();
    // _exit skips destructors, exit handlers and the flushing of inherited stdio buffers, so the
    // child can't disturb the state or output it shares with the parent's test run.
    if (child == 0)
        ::_exit(check());
    int status = 0;
    ::waitpid(child, &status, 0);
    // Only the low eight bits of the check's result survive as an exit status. A child ended by a
    // signal gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The order of the members matters: fakes is built from root.path(), so root has to be declared
// first, and it is then also destroyed last.
class Probes : public ::testing::Test
{
protected:
    CLoggedRoot root;
    CHostFakes fakes{root.path()};
};

TEST_F(Probes, DriverPackageThroughEsxcli)
{
    fakes.answer("esxcli", {"software", "vib", "get", "-n", "tesk"}, "Name: tesk\n", 0);
    EXPECT_TRUE(CGlobal::isControllerDriverInstalled());
    EXPECT_EQ(fakes.calls("esxcli"), (QList<QStringList>{{"software", "vib", "get", "-n", "tesk"}}));
}

TEST_F(Probes, DriverPackageMissing)
{
    // Empty output with exit status 1 has to read as "not installed".
    fakes.answer("esxcli", {"*"}, "", 1, "[NoMatchError]\n");
    EXPECT_FALSE(CGlobal::isControllerDriverInstalled());
}

struct ControllerCase
{
    const char *listing;
    bool supported;
};

class ControllerProbe : public Probes, public ::testing::WithParamInterface<ControllerCase>
{
};

TEST_P(ControllerProbe, SupportedControllerFromTheListing)
{
    fakes.answer("lspci", {"-p"}, GetParam().listing);
    // The flag starts as the opposite of the expected value, so a probe that never writes it fails
    // in both the true and the false cases.
    CGlobal::s_supportedController = !GetParam().supported;
    CGlobal::checkSupportedController();
    EXPECT_EQ(CGlobal::s_supportedController, GetParam().supported);
    EXPECT_EQ(fakes.calls("lspci"), (QList<QStringList>{{"-p"}}));
    // The flag is static and outlives the test. Message identifiers take their prefix from it, so
    // it goes back to true for the tests that follow.
    CGlobal::s_supportedController = true;
}

const char kListingHeader[] = "Segment:Bus:Slot.Fn Vend:Dvid Subv:Subd ISA/irq/Vect P M Module Name\n"
                              "0000:00:00.0 8086:2020 15d9:095d 255/ / @ V\n";

// The second and third columns both count: 1f2e:0c10 is accepted with 1f2e:00a0 beside it but
// refused with 15d9:00a0. Devices 0c10 and 0c12 pass and 0c09 does not. An empty listing must
// clear the flag.
INSTANTIATE_TEST_SUITE_P(
    Listings, ControllerProbe,
    ::testing::Values(ControllerCase{"0000:00:00.0 8086:2020 15d9:095d 255/ / @ V\n", false},
                      ControllerCase{"0000:02:00.0 1f2e:0c10 1f2e:00a0 11/ / A V nvtesk Tesk Mk10\n", true},
                      ControllerCase{"0000:02:00.0 1f2e:0c12 1f2e:00a1 11/ / A V nvtesk Tesk Mk12\n", true},
                      ControllerCase{"0000:02:00.0 1f2e:0c09 1f2e:00a0 11/ / A V nvtesk Tesk Mk9\n", false},
                      ControllerCase{"0000:02:00.0 1f2e:0c10 15d9:00a0 11/ / A V nvtesk other board\n", false},
                      ControllerCase{"", false}));

TEST_F(Probes, ControllerProbeWithAHeaderLine)
{
    // The header and an unrelated device come first, so the search has to go on past both. The
    // matching row ends without a module name or description, which leaves only the numbers to
    // match on.
    fakes.answer("lspci", {"-p"}, QByteArray(kListingHeader) + "0000:02:00.0 1f2e:0c11 1f2e:00a1 11/ / A V\n");
    CGlobal::checkSupportedController();
    EXPECT_TRUE(CGlobal::s_supportedController);
}

TEST_F(Probes, MountedVirtualMedia)
{
    fakes.answer("mount", {"*"}, "");
    // Nothing creates this folder beforehand; mountVirtualMedia has to make it along with its
    // parent.
    QString folder = root.path() + "/media/nvvynvmediaiso";
    EXPECT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 0);
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_EQ(fakes.calls("mount"), (QList<QStringList>{{"/dev/sr0", folder}}));
    // The log shows a quoted command line with redirections, while the program itself received two
    // bare arguments, as the recorded call above shows.
    EXPECT_TRUE(root.logged("Mounting virtual media using command [mount '/dev/sr0' '" + folder + "' >/dev/null 2>&1]"));
}

TEST_F(Probes, FailedMountLeavesNoFolder)
{
    fakes.answer("mount", {"*"}, "", 32, "mount: wrong fs type\n");
    // The caller sees 1 for a failed mount; the status 32 from the program appears only in the
    // log.
    EXPECT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 1);
    // The clean-up takes away the media parent as well as the mount folder, but has to stop short
    // of the root.
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/media"));
    EXPECT_TRUE(QDir(root.path()).exists());
    EXPECT_TRUE(root.logged("Mount command failed with status [32]"));
}

TEST_F(Probes, AwkwardDevicePathIsOneArgumentAndRunsNothing)
{
    fakes.answer("mount", {"*"}, "");
    EXPECT_EQ(CGlobal::mountVirtualMedia(kOdd), 0);
    ASSERT_EQ(fakes.calls("mount").size(), 1);
    EXPECT_EQ(fakes.calls("mount").first().first(), kOdd);
    // Two arguments are the device and the folder; a path split at its spaces would give more.
    EXPECT_EQ(fakes.calls("mount").first().size(), 2);
    // Relative names are looked up in the working directory, where a shell started by the test
    // would have created them.
    EXPECT_FALSE(QFile::exists("x"));
    EXPECT_FALSE(QFile::exists("y"));
    EXPECT_FALSE(QFile::exists(root.path() + "/x"));
}

TEST_F(Probes, IsoImageIsMountedThroughALoopDevice)
{
    fakes.answer("mount", {"*"}, "");
    // The space here and the apostrophe in the image name check that each path reaches mount as
    // one unquoted argument.
    QString point = root.path() + "/mnt/kdp iso";
    QString image = root.path() + "/it's.iso";
    EXPECT_EQ(CGlobal::mountIsoImage(image, point), 0);
    EXPECT_TRUE(QDir(point).exists());
    EXPECT_EQ(fakes.calls("mount"), (QList<QStringList>{{"-o", "loop", image, point}}));
    EXPECT_TRUE(root.logged("Mounting ISO using command [mount '-o' 'loop'"));
}

TEST_F(Probes, FailedIsoMountRemovesTheEmptyMountPoint)
{
    fakes.answer("mount", {"*"}, "", 1);
    // This file keeps mnt from being empty. The clean-up can remove b and then a, but has to stop
    // at mnt.
    root.write("mnt/other", "keeps mnt");
    EXPECT_EQ(CGlobal::mountIsoImage(root.path() + "/a.iso", root.path() + "/mnt/a/b"), 1);
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/mnt/a"));
    EXPECT_TRUE(QFileInfo::exists(root.path() + "/mnt/other"));
}

TEST_F(Probes, UnmountRemovesTheMountFolder)
{
    fakes.answer("umount", {"*"}, "");
    QString folder = root.make("/media/nvvynvmediaiso");
    EXPECT_TRUE(CGlobal::unmountVirtualMedia(folder));
    EXPECT_EQ(fakes.calls("umount"), (QList<QStringList>{{folder}}));
    // The folder's parent is empty once the folder is gone, so it is removed too.
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/media"));
    EXPECT_TRUE(root.logged("Unmount command returned 0"));
}

TEST_F(Probes, FailedUnmountKeepsTheFolder)
{
    fakes.answer("umount", {"*"}, "", 32);
    QString folder = root.make("/media/nvvynvmediaiso");
    // After a failed unmount the medium may still be in use at this folder, so the folder must
    // stay.
    EXPECT_FALSE(CGlobal::unmountVirtualMedia(folder));
    EXPECT_TRUE(QDir(folder).exists());
}

TEST(MessageId, PrefixVersionAndName)
{
    QString id;
    EXPECT_EQ(CGlobal::getMessageId(34, id), 0);
    EXPECT_EQ(id, "VYN.4.7.0.Success");
    // A number without a name is no error: the result is still 0 and the identifier ends after the
    // version's dot.
    EXPECT_EQ(CGlobal::getMessageId(5000, id), 0);
    EXPECT_EQ(id, "VYN.4.7.0.");
    // An unsupported controller changes the prefix from VYN to NVVYN and leaves the rest alike.
    CGlobal::s_supportedController = false;
    CGlobal::getMessageId(34, id);
    CGlobal::s_supportedController = true;
    EXPECT_EQ(id, "NVVYN.4.7.0.Success");
}

struct KolCase
{
    QStringList files;
    int result;
    QStringList versions;
};

class KolVersion : public ::testing::TestWithParam<KolCase>
{
};

TEST_P(KolVersion, FromTheBuildFiles)
{
    CLoggedRoot root;
    QString staging = root.make("/staging");
    for (const QString &name : GetParam().files)
        root.write("staging/" + name, "build");
    // The old entry must be gone afterwards even when no file matches, so the list is replaced and
    // not appended to.
    QStringList versions{"stale"};
    EXPECT_EQ(CGlobal::readKOLVersion(staging, versions), GetParam().result);
    // The order in which files are found is not part of the contract, so the versions are sorted
    // before they are compared.
    QStringList sortedFound = versions;
    sortedFound.sort();
    EXPECT_EQ(sortedFound, GetParam().versions);
    EXPECT_TRUE(root.logged(QString("RetCode from readKOLVersion is: %1").arg(GetParam().result)));
}

// The version is the digits between "kol" and the underscore: nvkol800_b12.txt gives 800. The
// result is 77 when 800 or 812 is present, and 78 when there is only 790 or nothing. The
// upper-case prefix NVKOL is not matched, while the extension .TXT is.
INSTANTIATE_TEST_SUITE_P(
    Files, KolVersion,
    ::testing::Values(KolCase{{"nvkol800_b12.txt", "nvkol790_b3.txt"}, 77, {"790", "800"}},
                      KolCase{{"nvkol790_b3.txt"}, 78, {"790"}},
                      KolCase{{"NVKOL800_b1.txt"}, 78, {}},
                      KolCase{{"kol812_b1.TXT", "notes.txt"}, 77, {"812"}},
                      KolCase{{}, 78, {}}));

// Stands in for the real gatherer and keeps each call's arguments as strings, with the two flags
// as "1" or "0", so that a whole call can be compared at once.
class RecordingGatherer : public COfflineLogGatherer
{
public:
    int gatherOfflineLogs(const QString &adapterDirectory, bool redfish, bool miniIso, const QString &stagingDirectory,
                          const QString &name) override
    {
        calls << QStringList{adapterDirectory, QString::number(redfish), QString::number(miniIso), stagingDirectory, name};
        return 1;
    }
    QList<QStringList> calls;
};

TEST(OfflineLogs, GatheredOnlyWhenEnabled)
{
    CLoggedRoot root;
    root.make("/opt/vyn/tmp");
    // Has to follow the creation of the tmp folder and come before the gathering, whose staging
    // directory is expected inside the log directory.
    CGlobal::initLogDirectory();
    RecordingGatherer gatherer;
    CGlobal::setOfflineLogGatherer(&gatherer);
    CGlobal::gatherLogsToController("/opt/vyn/bin", false, true, false);
    EXPECT_TRUE(gatherer.calls.isEmpty());
    CGlobal::gatherLogsToController("/opt/vyn/bin", true, true, false);
    // CGlobal holds a bare pointer to a local object, so it must be cleared before the gatherer
    // goes out of scope. The call further down then shows that a null gatherer is logged and not
    // called.
    CGlobal::setOfflineLogGatherer(nullptr);
    EXPECT_EQ(gatherer.calls, (QList<QStringList>{
                                  {"/opt/vyn/bin", "1", "0", root.path() + "/opt/vyn/tmp/stagingdirectory", "Error"}}));
    CGlobal::gatherLogsToController("/opt/vyn/bin", true, true, false);
    EXPECT_TRUE(root.logged("Offline log gathering is not available"));
}

TEST(InstanceLock, SecondProcessIsRefused)
{
    CLoggedRoot root;
    CGlobal::setLockDirectory(QDir(root.path()));
    ASSERT_EQ(CGlobal::lockFileForConcurrency(0), 0);
    EXPECT_TRUE(root.logged("Locked the service file lock=" + root.path() + "/service.lock"));
    // The child plays the second process while this one keeps the service lock. Kind 0 is refused
    // with 1; kind 1 uses its own file, ondemand.lock, and is still free.
    EXPECT_EQ(inChildProcess([] { return CGlobal::lockFileForConcurrency(0); }), 1);
    EXPECT_EQ(inChildProcess([] { return CGlobal::lockFileForConcurrency(1); }), 0);
    EXPECT_TRUE(QFile::exists(root.path() + "/ondemand.lock"));
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(root.path() + "/service.lock").constData(), &info), 0);
    // The file is asked for with mode 0700 and the process mask takes bits away. With a mask of
    // 022 the result is still 0700, so comparing against the current mask holds on any machine.
    EXPECT_EQ(info.st_mode & 0777, 0700u & ~currentUmask());
    // The lock directory is global, so it must not go on pointing into this test's root.
    CGlobal::setLockDirectory(QDir(QString()));
}

TEST(InstanceLock, MissingLockDirectory)
{
    CLoggedRoot root;
    CGlobal::setLockDirectory(QDir(root.path() + "/missing"));
    EXPECT_EQ(CGlobal::lockFileForConcurrency(1), 1);
    CGlobal::setLockDirectory(QDir(QString()));
    EXPECT_TRUE(root.logged("Unable to get temp path"));
    // The two spaces are part of the logged text.
    EXPECT_TRUE(root.logged("Unable to create  file"));
}

// The service's lock, held by another process and then by this one for the rest of its life; no
// program this process starts inherits it.
TEST(InstanceLock, OneServiceAtATime)
{
    CLoggedRoot root;
    root.make("/opt/vyn/vital");
    const QString lock = root.path() + "/opt/vyn/vital/service.lock";
    const auto heldElsewhere = [&lock] {
        // Exit code 3 is set aside for a lock held by someone else, so a flock program that is
        // missing or fails for another reason is not mistaken for a conflict. When the lock is
        // free, flock takes it just long enough to run true.
        return QProcess::execute("flock", {"--nonblock", "--conflict-exit-code", "3", lock, "true"}) == 3;
    };
    // The shell gets the lock path as $0, opens it on descriptor 9 and locks it. The last exec
    // turns the shell into sleep with that descriptor still open, so killing this one process
    // frees the lock.
    QProcess holder;
    // One process holds it, so that its end is the lock's.
    holder.start("sh", {"-c", "exec 9>>\"$0\" && flock 9 && exec sleep 60", lock});
    ASSERT_TRUE(holder.waitForStarted());
    // A started shell may not have the lock yet, so this polls until a conflict shows. A poll may
    // briefly hold the lock itself; the holder's flock waits and then gets it. A holder that dies
    // early fails the test and ends the loop.
    while (!heldElsewhere())
        ASSERT_TRUE(holder.state() == QProcess::Running);
    EXPECT_TRUE(CGlobal::isAnotherInstanceRunning(0));
    EXPECT_FALSE(CGlobal::isAnotherInstanceRunning(1)) << "the on-demand question takes no lock";
    holder.kill();
    // The lock is surely free only once the holder has ended, so the next question must not be
    // asked before that.
    holder.waitForFinished();

    // Asking about kind 0 also takes the lock when it is free, which the next line checks from
    // outside.
    EXPECT_FALSE(CGlobal::isAnotherInstanceRunning(0));
    EXPECT_TRUE(heldElsewhere()) << "this process holds it now";
    EXPECT_FALSE(CGlobal::isAnotherInstanceRunning(0)) << "and asks again without refusing itself";
    QProcess child;
    child.start("sleep", {"60"});
    // Once the start is reported, sleep has replaced the forked copy, so descriptors marked
    // close-on-exec are already gone from the listing below.
    ASSERT_TRUE(child.waitForStarted());
    const QDir descriptors(QString("/proc/%1/fd").arg(child.processId()));
    // The System filter brings in entries that point to pipes, devices and other things that are
    // not regular files. An inherited lock would show up as a link to its path.
    for (const QFileInfo &fd : descriptors.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        EXPECT_NE(fd.symLinkTarget(), lock);
    child.kill();
    child.waitForFinished();
}

TEST(InstanceLock, QuestionsAnswerFixedValues)
{
    // No lock directory or file is set up first: these calls are expected to answer the same
    // without one.
    EXPECT_FALSE(CGlobal::isOnDemandLockHeld());
    EXPECT_FALSE(CGlobal::isAnotherInstanceRunning(1));
    EXPECT_EQ(CGlobal::releaseLockFile(1), 0);
    EXPECT_TRUE(CGlobal::closeStandardFds());
}

TEST(VersionDirectory, BesideTheExecutablesDirectory)
{
    {
        CLoggedRoot root;
        root.make("/opt/vyn/bin");
        EXPECT_EQ(CGlobal::createVersionDirectory(), 0);
        // The folder name is the version 4.7.0 with underscores for dots and one more at the end.
        EXPECT_TRUE(QDir(root.path() + "/opt/vyn/4_7_0_").exists());
        EXPECT_TRUE(root.logged("Dir created"));
    }
    CLoggedRoot root;
    root.write("opt/vyn/bin/keep", "x");
    // A plain file with the folder's name makes the creation fail, and that must be reported as 1,
    // not taken for an existing folder.
    root.write("opt/vyn/4_7_0_", "a file in the way");
    EXPECT_EQ(CGlobal::createVersionDirectory(), 1);
    EXPECT_TRUE(root.logged("Dir not created"));
}

TEST(StateDatabase, CreatedWithItsLogFile)
{
    CLoggedRoot root;
    root.make("/opt/vyn/vital");
    QString logDir = root.make("/opt/vyn/tmp");
    // The log directory has to be set before the database is opened, because database.log is
    // expected in it.
    CGlobal::initLogDirectory();
    EXPECT_EQ(CGlobal::initDatabase(), 0);
    QString database = root.path() + "/opt/vyn/vital/vyn.pdb";
    EXPECT_TRUE(QFile::exists(database));
    // Whatever the process mask is, others may neither read nor write the database and the group
    // may not read it.
    EXPECT_EQ(QFile::permissions(database) & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup), 0);
    EXPECT_TRUE(QFile::exists(logDir + "/database.log"));
}

TEST(StateDatabase, UnusableDatabaseIsReported)
{
    CLoggedRoot root;
    root.make("/opt/vyn/tmp");
    CGlobal::initLogDirectory();
    // The vital folder was never made, so the database file has nowhere to go.
    EXPECT_EQ(CGlobal::initDatabase(), 1);
    EXPECT_TRUE(root.logged("Failed to set up the state database " + root.path() + "/opt/vyn/vital/vyn.pdb"));
}

// The boot time is the current time less the uptime, so the clock is fixed to make the result
// exact.
class BootTime : public Probes
{
protected:
    CInstalledFakeClock clock{someTime()};
};

TEST_F(BootTime, OneHourOfUptime)
{
    // Uptime comes in microseconds: 3600000000 is 3600 seconds, which puts the boot at 04:06:07
    // for a clock at 05:06:07.
    fakes.answer("esxcli", {"system", "stats", "uptime", "get"}, "3600000000\n");
    QDateTime boot;
    EXPECT_TRUE(CGlobal::getLastBootTime(boot));
    EXPECT_EQ(boot, someTime().addSecs(-3600));
    EXPECT_TRUE(root.logged("Executing the command esxcli system stats uptime get"));
}

TEST_F(BootTime, LessThanASecondIsNow)
{
    fakes.answer("esxcli", {"*"}, "999999\n");
    QDateTime boot;
    // 999999 microseconds is zero whole seconds. The call reports failure, yet still sets the boot
    // time to the current time.
    EXPECT_FALSE(CGlobal::getLastBootTime(boot));
    EXPECT_EQ(boot, someTime());
}

TEST_F(BootTime, FailingEsxcli)
{
    fakes.answer("esxcli", {"*"}, "", 1, "error\n");
    // A value nine days back can't be confused with a computed one, so it shows that a failed
    // command leaves the argument alone.
    QDateTime boot = someTime().addDays(-9);
    EXPECT_FALSE(CGlobal::getLastBootTime(boot));
    EXPECT_EQ(boot, someTime().addDays(-9));
    EXPECT_TRUE(root.logged("system call failed to execute esxcli system stats uptime get command"));
}

TEST_F(Probes, OsVersionIsTheThirdWord)
{
    fakes.answer("vmware", {"-v"}, "VMware ESXi 7.0.3 build-20036589\n");
    QString name;
    QString version;
    EXPECT_TRUE(CGlobal::getOsVersion(name, version));
    EXPECT_EQ(name, "VMware ESXi");
    EXPECT_EQ(version, "7.0.3");
}

TEST_F(Probes, OsVersionOfTooFewWords)
{
    fakes.answer("vmware", {"-v"}, "VMware ESXi\n");
    QString name;
    QString version = "old";
    EXPECT_FALSE(CGlobal::getOsVersion(name, version));
    // The name is filled in even though the call fails; the version keeps its old value.
    EXPECT_EQ(name, "VMware ESXi");
    EXPECT_EQ(version, "old");
}

// An answer whose third word is not numbers and dots is no version: it could not be read.
TEST_F(Probes, OsVersionThatIsNoNumberIsNotRead)
{
    // The third words here are Update, build-20036589, 7.0.3-x and .7. The last has only digits
    // and dots but starts with a dot, so it is refused too. The first answer also holds a byte
    // that is not valid UTF-8.
    for (const QByteArray &answer : {QByteArray("V\xb2 8.0 Update 1\n"), QByteArray("VMware ESXi build-20036589\n"),
                                     QByteArray("VMware ESXi 7.0.3-x\n"), QByteArray("VMware ESXi .7\n")}) {
        // The earlier answer to the same command is dropped first, so that each round reads its
        // own.
        fakes.forget("vmware", {"-v"});
        fakes.answer("vmware", {"-v"}, answer);
        QString name;
        QString version = "old";
        EXPECT_FALSE(CGlobal::getOsVersion(name, version)) << answer.constData();
        EXPECT_EQ(version, "old") << answer.constData();
    }
    EXPECT_TRUE(root.logged("The host version could not be read"));
    fakes.forget("vmware", {"-v"});
    // Runs of spaces count as one separator and a line end also closes a word, so the third word
    // is 8.0.
    fakes.answer("vmware", {"-v"}, "VMware  ESXi   8.0\nbuild-1\n");
    QString name;
    QString version;
    EXPECT_TRUE(CGlobal::getOsVersion(name, version));
    EXPECT_EQ(version, "8.0");
}

TEST(HostFiles, ProbesLeaveNoFileInTmp)
{
    CLoggedRoot root;
    CHostFakes fakes(root.path());
    fakes.answer("vmware", {"-v"}, "VMware ESXi 7.0.3 build-1\n");
    fakes.answer("esxcli", {"*"}, "3600000000\n");
    fakes.answer("ps", {"*"}, "root 1 0 0 10:00 ? 00:00:00 /opt/vyn/bin/vyn /svc\n");
    QString hostTmp = root.make("/tmp");
    QString logDir = root.make("/opt/vyn/tmp");
    CGlobal::initLogDirectory();
    // These are absolute paths on the machine itself, outside the test's root.
    const QStringList watched{"/tmp/output.txt", "/tmp/browseProc", "/opt/vyn/tmp/psCommandOutput"};
    QList<bool> before;
    // Such files may already exist on the machine, so the test compares before and after and does
    // not demand that they be absent.
    for (const QString &path : watched)
        before << QFileInfo::exists(path);
    QString name;
    QString version;
    QDateTime boot;
    int service = 0;
    int other = 0;
    EXPECT_TRUE(CGlobal::getOsVersion(name, version));
    EXPECT_TRUE(CGlobal::getLastBootTime(boot));
    EXPECT_TRUE(CGlobal::countRunningInstances(service, other));
    EXPECT_TRUE(CGlobal::isProcessRunning("vyn"));
    EXPECT_TRUE(QDir(hostTmp).isEmpty());
    EXPECT_TRUE(QDir(logDir).isEmpty());
    for (int i = 0; i < watched.size(); ++i)
        EXPECT_EQ(QFileInfo::exists(watched[i]), before[i]) << watched[i].toStdString();
}

// The outcome of the check is kept in static state, so it is reset on both sides of each test;
// otherwise one test's answer would be served to the next.
class NewerBuild : public Probes
{
protected:
    void SetUp() override { CGlobal::resetNewerBuildCheck(); }
    void TearDown() override { CGlobal::resetNewerBuildCheck(); }
    // The query prints version and release on separate lines, so "4.7.0\n115.el8\n" means version
    // 4.7.0, build 115. The arguments have to match the real call.
    void installed(const QByteArray &output, int code = 0)
    {
        fakes.answer("rpm", {"-q", "--qf", "%{VERSION}\n%{RELEASE}\n", "vyn"}, output, code);
    }
};

TEST_F(NewerBuild, HigherBuildOfTheSameVersionIsOfferedAndCached)
{
    installed("4.7.0\n115.el8\n");
    // The file name gives version 4.7.0 and build 120, which beats the installed 115. The second
    // question is answered from the cache, so rpm has run once until the reset.
    const QString package = "/stage/vyn-4.7.0-120.linux.x86_64.rpm";
    EXPECT_TRUE(CGlobal::isNewerBuildAvailable(package));
    EXPECT_TRUE(CGlobal::isNewerBuildAvailable(package));
    EXPECT_EQ(fakes.calls("rpm").size(), 1);
    EXPECT_TRUE(root.logged("Component version is 4.7.0-120 and available Build is 120"));
    EXPECT_TRUE(root.logged("Current Component version is 4.7.0 and current Build is 115"));
    CGlobal::resetNewerBuildCheck();
    EXPECT_TRUE(CGlobal::isNewerBuildAvailable(package));
    EXPECT_EQ(fakes.calls("rpm").size(), 2);
}

TEST_F(NewerBuild, OtherVersionIsNotOfferedButTheCheckIsDone)
{
    installed("4.7.0\n115.el8\n");
    EXPECT_FALSE(CGlobal::isNewerBuildAvailable("vyn-4.7.1-130.linux.x86_64.rpm"));
    // Build 200 of the installed version would be newer, but the check was already done for the
    // first package. The stored answer is returned without running rpm again.
    EXPECT_FALSE(CGlobal::isNewerBuildAvailable("vyn-4.7.0-200.linux.x86_64.rpm"));
    EXPECT_EQ(fakes.calls("rpm").size(), 1);
}

TEST_F(NewerBuild, UnreadableReleaseAsksAgain)
{
    installed("4.7.0\nabc\n");
    EXPECT_FALSE(CGlobal::isNewerBuildAvailable("vyn-4.7.0-120.linux.x86_64.rpm"));
    EXPECT_TRUE(root.logged("Could not detect the component build numbers"));
    // A release without a leading number settles nothing, so the check does not count as done and
    // rpm is asked a second time.
    EXPECT_FALSE(CGlobal::isNewerBuildAvailable("vyn-4.7.0-120.linux.x86_64.rpm"));
    EXPECT_EQ(fakes.calls("rpm").size(), 2);
}

TEST_F(NewerBuild, FailingRpmIsLogged)
{
    installed("package vyn is not installed\n", 1);
    EXPECT_FALSE(CGlobal::isNewerBuildAvailable("vyn-4.7.0-120.linux.x86_64.rpm"));
    EXPECT_TRUE(root.logged("Failed to run the command rpm -q --qf"));
}

struct RpmCase
{
    const char *version;
    bool atLeast412;
};

class RpmVersion : public Probes, public ::testing::WithParamInterface<RpmCase>
{
};

TEST_P(RpmVersion, AtLeast412)
{
    fakes.answer("rpm", {"-q", "--qf", "%{VERSION}", "rpm"}, GetParam().version);
    EXPECT_EQ(CGlobal::isRpmVersionAtLeast412(), GetParam().atLeast412);
}

// Major and minor numbers are compared as numbers, the major first: 5.0 passes although 0 is below
// 12, and 3.99 fails although 99 is above it. A missing minor number or an empty answer counts as
// too old.
INSTANTIATE_TEST_SUITE_P(Versions, RpmVersion,
                         ::testing::Values(RpmCase{"4.12.0", true}, RpmCase{"4.14.3", true}, RpmCase{"4.11.3", false},
                                           RpmCase{"5.0", true}, RpmCase{"3.99", false}, RpmCase{"4", false},
                                           RpmCase{"", false}));

struct ComponentCase
{
    const char *os;
    QStringList files;
    int level;
    bool bundleAllowed;
    int result;
    // "none" is what the test puts in beforehand, so it means that the argument was left
    // untouched.
    const char *chosen;
};

class ComponentFile : public Probes, public ::testing::WithParamInterface<ComponentCase>
{
};

TEST_P(ComponentFile, ChosenByTheTable)
{
    fakes.answer("vmware", {"-v"}, GetParam().os);
    QString dir = root.make("/bundle");
    for (const QString &name : GetParam().files)
        root.write("bundle/" + name, "x");
    // A folder with a bundle's extension is present in every case and must never be counted or
    // chosen.
    root.make("/bundle/folder.zip");
    g_componentBundleAllowed = GetParam().bundleAllowed;
    QString chosen = "none";
    int result = CGlobal::findComponentFiles(dir, chosen, GetParam().level);
    // The flag is global, so it is put back before the checks and later tests find bundles
    // allowed.
    g_componentBundleAllowed = true;
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(chosen, GetParam().chosen);
}

const char kEsxi7[] = "VMware ESXi 7.0.3 build-20036589\n";
const char kEsxi67[] = "VMware ESXi 6.7.0 build-8169922\n";

// With level 1, ESXi 7 takes the .vmexe64 file, while 6.7 or an unreadable version takes .vmexe.
// Level 0 looks at zip files only, so a lone a.vmexe64 gives 1. Two zips are ambiguous and give 1,
// but metadata.zip is not counted. With bundles disallowed, x-VMw.zip is passed over.
INSTANTIATE_TEST_SUITE_P(
    Bundles, ComponentFile,
    ::testing::Values(ComponentCase{kEsxi7, {"a.vmexe64", "b.vmexe", "metadata.zip"}, 1, true, 0, "a.vmexe64"},
                      ComponentCase{kEsxi67, {"a.vmexe64", "b.vmexe", "metadata.zip"}, 1, true, 0, "b.vmexe"},
                      ComponentCase{kEsxi7, {"x-VMw.zip"}, 1, true, 0, "x-VMw.zip"},
                      ComponentCase{kEsxi7, {"x-VMw.zip"}, 1, false, 1, "none"},
                      ComponentCase{kEsxi7, {"x-VMw.zip", "a.vmexe64"}, 1, false, 0, "a.vmexe64"},
                      ComponentCase{kEsxi7, {"driver.zip"}, 1, true, 0, "driver.zip"},
                      ComponentCase{kEsxi7, {"one.zip", "two.zip"}, 0, true, 1, "none"},
                      ComponentCase{kEsxi7, {"one.zip", "metadata.zip"}, 0, true, 0, "one.zip"},
                      ComponentCase{kEsxi7, {"a.vmexe64"}, 0, true, 1, "none"},
                      ComponentCase{"", {"b.vmexe", "a.vmexe64"}, 1, true, 0, "b.vmexe"}));

TEST_F(Probes, NoComponentIsLogged)
{
    fakes.answer("vmware", {"-v"}, kEsxi7);
    QString chosen;
    EXPECT_EQ(CGlobal::findComponentFiles(root.make("/empty"), chosen, 1), 1);
    EXPECT_TRUE(root.logged("No Firmware or Software component found"));
}

TEST(CdromDevices, DriveNamesReplaceTheList)
{
    CLoggedRoot root;
    root.write("proc/sys/dev/cdrom/info", "CD-ROM information, Id: cdrom.c 3.20\n\ndrive name:\t\tsr1\tsr0\ndrive speed:\t\t24\t24\n");
    QStringList devices{"old"};
    CGlobal::findCdromDevices(devices);
    // The order of the info file is kept, sr1 before sr0, and the old entry is gone.
    EXPECT_EQ(devices, (QStringList{"sr1", "sr0"}));
    EXPECT_TRUE(root.logged("Found [2] number of CDROm devices"));
}

TEST(CdromDevices, DriveLineWithoutDrivesGivesOneEmptyName)
{
    CLoggedRoot root;
    root.write("proc/sys/dev/cdrom/info", "drive name:\n");
    QStringList devices;
    CGlobal::findCdromDevices(devices);
    // The list is not empty here, so a caller can't take its size as the number of drives.
    EXPECT_EQ(devices, QStringList{""});
}

TEST(CdromDevices, UnreadableInfoLeavesTheList)
{
    CLoggedRoot root;
    QStringList devices{"old"};
    CGlobal::findCdromDevices(devices);
    // An unreadable file leaves the caller's list as it was, unlike a readable one, which replaces
    // it.
    EXPECT_EQ(devices, QStringList{"old"});
    EXPECT_FALSE(root.logged("Found ["));
}

TEST(VirtualMediaDevice, PaddedControllerDrive)
{
    CLoggedRoot root;
    // The padding after the vendor and model has to be trimmed before they are compared.
    root.write("sys/block/sr0/device/vendor", "Tesk    \n");
    root.write("sys/block/sr0/device/model", "Virtual DVD-ROM   \n");
    QString device = "sr0";
    EXPECT_EQ(CGlobal::isVirtualMediaDevice(device), 0);
    // On a match the argument is rewritten from the bare name to the device path; otherwise it
    // stays as given.
    EXPECT_EQ(device, "/dev/sr0");
    EXPECT_TRUE(root.logged("Found Tesk virtual media created device at /dev/sr0"));
}

TEST(VirtualMediaDevice, OtherDriveOrUnreadableFiles)
{
    CLoggedRoot root;
    // The model matches but the vendor does not, so one of the two is not enough.
    root.write("sys/block/sr1/device/vendor", "HL-DT-ST\n");
    root.write("sys/block/sr1/device/model", "Virtual DVD-ROM\n");
    QString device = "sr1";
    EXPECT_EQ(CGlobal::isVirtualMediaDevice(device), 1);
    EXPECT_EQ(device, "sr1");
    EXPECT_TRUE(root.logged("Mounted devices does not match Tesk virtual media"));
    QString missing = "sr9";
    EXPECT_EQ(CGlobal::isVirtualMediaDevice(missing), 1);
    EXPECT_EQ(missing, "sr9");
}

} // namespace
