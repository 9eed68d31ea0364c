// The update manager's files staged by the STAGE command: the free-space check, the copies of both
// builds with the staging directory they leave, the copy failures and the stage's time budget.
#include "stagecommandexecutor_itest_support.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

using namespace stagetest;

namespace {

// Runs checkDiskSpace, copyKOLFiles and copyRemainingKOLFiles over an image of either build and
// checks the files left in the staging directory, the result codes, the log and the recorded
// status. makeImage has to come first, since it sets the source the copies read from. copyKol
// starts a new console text, and copyRemaining then adds to the same staging directory and the
// same text, so shown() covers both steps. The name patterns passed to the executor are built here
// for each build, and sizeOf uses them as well to work out the bytes the space check should count.
const QString kMountPoint = QStringLiteral("/media/nvvynvmediaiso");

class KolFiles : public StageTest
{
protected:
    void makeImage(bool debranded)
    {
        CKdpImageOptions options;
        options.debranded = debranded;
        image = std::make_unique<CKdpImage>(kMountPoint, kdpTestKey(), options);
        source = image->sourceDirectory();
    }
    static QStringList kolFiles(bool debranded)
    {
        const QString prefix = debranded ? "kol_" : "nvkol_";
        // The last entry is a wildcard, so files the tests add as kol880_b10.txt or kol880_b99.txt
        // are counted and copied like the image's own.
        return {"gatherlogs.sh",          "nvoncfg",      prefix + "bin_x64", "libnvoncfg64.so", prefix + "drop_table_x64",
                prefix + "migration_x64", prefix + "service_x64", "*kol*_b*.txt"};
    }
    static QStringList restFiles(bool debranded)
    {
        // The branded build passes an empty list: it has no rest files to stage.
        return debranded ? QStringList{"teskrest_quib.so", "teskrest", "teskrest.conf", "redfish.conf"} : QStringList();
    }
    static QStringList remainingFiles()
    {
        return {"zorl_cn.qm", "zorl_en.qm", "zorl_ja.qm", "masterdependency.xml", "platformdependency.xml"};
    }
    int copyKol(bool debranded)
    {
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] {
            result = executor->copyKOLFiles(source, staging, debranded, kolFiles(debranded), restFiles(debranded));
        }));
        return result;
    }
    int copyRemaining(bool debranded)
    {
        int result = -1;
        // Appended, not assigned, so that the lines of the copyKol before it stay in shown().
        console += QString::fromLocal8Bit(standardOutputOf(
            [&] { result = executor->copyRemainingKOLFiles(source, staging, debranded, remainingFiles()); }));
        return result;
    }
    // Every file below the directory, relative to it, sorted.
    static QStringList tree(const QString &directory)
    {
        QStringList files;
        // Hidden files are listed too, so a stray one would break the comparison. Folders are not,
        // so an empty folder goes unnoticed.
        QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(directory).relativeFilePath(it.next());
        files.sort();
        return files;
    }
    static void write(const QString &path, const QByteArray &bytes = "x")
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // The bytes of the files below the directory that the patterns name, at any depth.
    static qint64 sizeOf(const QString &directory, const QStringList &patterns)
    {
        qint64 total = 0;
        // The iterator visits each file once, so a file that matches several patterns is counted
        // once.
        QDirIterator it(directory, patterns, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            total += QFileInfo(it.next()).size();
        return total;
    }
    // df's answer for the staging directory: that many free kilobytes, or failing.
    void answerFreeSpace(quint64 kilobytes, int exitCode = 0)
    {
        resetFakes();
        // Available is the fourth column; the total is set to twice that only to fill the row. A
        // failing df prints nothing at all.
        const QByteArray table = "Filesystem     1024-blocks      Used   Available Capacity Mounted on\n/dev/sda1      "
                                 + QByteArray::number(kilobytes * 2) + " 1 " + QByteArray::number(kilobytes)
                                 + "  1% /\n";
        fakes->answer("df", {"-P", "*"}, exitCode == 0 ? table : QByteArray(), exitCode);
    }

    // The failed attempts logged for that file; the log wraps long lines.
    int failedAttempts(const QString &file) const
    {
        static const QRegularExpression space(QStringLiteral("\\s+"));
        // White space is taken out of both texts before they are compared, since a wrapped line
        // may break anywhere, even within the path.
        const QString wanted = QString("File : %1 copy failed. Retrying the operation").arg(file).remove(space);
        int count = 0;
        // Each message is taken by value because remove() changes it in place.
        for (QString message : log->messagesOf(CLogger::Info))
            count += message.remove(space) == wanted;
        return count;
    }

    std::unique_ptr<CKdpImage> image;
    QString source;
};

TEST_F(KolFiles, FreeSpaceIsTwiceTheFilesAndTheMargin)
{
    makeImage(true);
    QStringList patterns = kolFiles(true) + remainingFiles();
    // "Exactly enough" needs a size of 256 modulo 512 bytes: df counts whole kilobytes.
    const qint64 base = sizeOf(source, patterns);
    const QString padding = source + "/x64/kol880_b99.txt";
    // Fills the size up to 256 modulo 512. With base at 300 modulo 512 the padding is (256 - 300 +
    // 512) % 512 = 468 bytes, and 300 + 468 = 768 leaves 256.
    write(padding, QByteArray(int((256 - base % 512 + 512) % 512), 'p'));
    const qint64 size = sizeOf(source, patterns);
    ASSERT_EQ(size % 512, 256);
    // Twice the size leaves 512 modulo 1024 and so does the margin of 1000000000, so the sum is a
    // whole number of kilobytes and the division by 1024 below loses nothing.
    const qint64 exact = 2 * size + 1000000000;

    struct Case
    {
        const char *name;
        quint64 kilobytes;
        int dfExit;
        int extraBytes;
        bool passes;
        qint64 required; // -1: left as it was
    };
    // One extra byte raises the requirement by two, hence exact + 2. A df that fails lets the
    // stage go on. The last two rows catch a count cut to 32 bits: 2^32 kilobytes would become 0
    // and 2^32 + 1 would become 1, and both would be refused.
    const Case cases[] = {
        {"exactly enough", quint64(exact / 1024), 0, 0, true, -1},
        {"the smallest shortfall", quint64(exact / 1024), 0, 1, false, exact + 2},
        {"df failing", 1, 1, 0, true, -1},
        {"above 4 TiB", (quint64(1) << 32) + 1, 0, 0, true, -1},
        {"exactly 4 TiB", quint64(1) << 32, 0, 0, true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(padding, QByteArray(int((256 - base % 512 + 512) % 512) + c.extraBytes, 'p'));
        answerFreeSpace(c.kilobytes, c.dfExit);
        // The marker shows that a passed check leaves the output alone; only a shortfall writes
        // the required bytes to it.
        qint64 required = -1;
        EXPECT_EQ(executor->checkDiskSpace(source, patterns, staging, required), c.passes);
        EXPECT_EQ(required, c.required);
    }
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Available disk space is less than required space to copy KOL\n")));
    // The fakes were reset for the last case, so this is that case's call. value(0) gives an empty
    // list when there was no call, which fails the comparison without ending the program.
    EXPECT_EQ(fakes->calls("df").value(0), QStringList({"-P", "--", staging}));
}

TEST_F(KolFiles, BothBuildsLeaveTheStagingDirectoryAsTheirLayoutSays)
{
    struct Case
    {
        bool debranded;
        QStringList files;
    };
    const QStringList remaining{"masterdependency.xml", "platformdependency.xml", "zorl_cn.qm", "zorl_en.qm",
                                "zorl_ja.qm"};
    const Case cases[] = {
        {true, QStringList{"gatherlogs.sh", "kol880_b12.txt", "kol_aggr_linux64.compsig", "kol_aggr_linux64.hash",
                           "x64/kol_bin_x64", "x64/kol_drop_table_x64", "x64/kol_migration_x64", "x64/kol_service_x64",
                           "x64/libnvoncfg64.so", "x64/nvoncfg", "x64/quibdriver/conf/quib.conf",
                           "x64/quibdriver/quib.ko", "x64/rest/redfish.conf", "x64/rest/teskrest",
                           "x64/rest/teskrest.conf", "x64/rest/teskrest_quib.so"}},
        {false, QStringList{"gatherlogs.sh", "kol760_b12.txt", "kol_linux64.compsig", "kol_linux64.hash",
                            "x64/libnvoncfg64.so", "x64/nvkol_bin_x64", "x64/nvkol_drop_table_x64",
                            "x64/nvkol_migration_x64", "x64/nvkol_service_x64", "x64/nvoncfg"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.debranded ? "debranded" : "branded");
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
        // The earlier build's image is removed as well, or its files would lie among those of the
        // next one.
        QDir(root.path() + kMountPoint).removeRecursively();
        makeImage(c.debranded);
        // Folders that only their own steps copy, and that the branded build never does.
        write(source + "/x64/sub/nvoncfg");
        write(source + "/x64/rest/extra/teskrest");
        write(source + "/x64/quibdriver/quib.ko");
        write(source + "/assets/KOLRegistryEN.json");
        EXPECT_EQ(copyKol(c.debranded), 0);
        EXPECT_EQ(shown(), QStringList{"Copying KOL files to " + staging + "..."});
        EXPECT_EQ(additionalIds(), std::vector<std::string>{idOf("CopyingRequiredFiles")});
        EXPECT_EQ(copyRemaining(c.debranded), 0);
        QStringList expected = c.files + remaining;
        // The rest folder is copied with its sub-folders, but for the debranded build only; the
        // branded image holds the same file and leaves it behind.
        if (c.debranded)
            expected << "x64/rest/extra/teskrest";
        expected.sort();
        EXPECT_EQ(tree(staging), expected);
        EXPECT_TRUE(QFileInfo(staging + "/x64/nvoncfg").permissions() & QFileDevice::ExeOwner);
        // Even a translation file is expected to be executable for its owner, so the permission is
        // not kept to programs; the hash list below must not have it.
        EXPECT_TRUE(QFileInfo(staging + "/zorl_en.qm").permissions() & QFileDevice::ExeOwner);
        const QString hashList = c.debranded ? "/kol_aggr_linux64.hash" : "/kol_linux64.hash";
        EXPECT_FALSE(QFileInfo(staging + hashList).permissions() & QFileDevice::ExeOwner);
    }
}

TEST_F(KolFiles, MissingHashListsAreLeftToTheVerification)
{
    makeImage(true);
    ASSERT_TRUE(QDir(source + "/assets/signature").removeRecursively());
    // A result of 0 therefore does not prove that the hash lists were staged; whoever needs them
    // has to check for them.
    EXPECT_EQ(copyKol(true), 0);
    EXPECT_FALSE(QFileInfo::exists(staging + "/kol_aggr_linux64.hash"));
}

TEST_F(KolFiles, AFileLeftInTheStagingDirectoryFailsItsStep)
{
    struct Case
    {
        const char *left;
        int kolResult;
        int remainingResult;
        const char *shownLast;
    };
    // Each row blocks one step with a file already at its destination. Plain file copies give 1
    // and record nothing; the rest files and the quib drivers give 45 and set the request to
    // StageFailed with a message of their own.
    const Case cases[] = {
        {"gatherlogs.sh", 1, 0, ""},
        {"x64/kol_bin_x64", 1, 0, ""},
        {"x64/rest/teskrest", 45, 0, "teskrest files could not be copied to staging directory; Staging Failed"},
        {"zorl_ja.qm", 0, 1, ""},
        {"x64/quibdriver/conf/quib.conf", 0, 45, "quib drivers could not be copied to staging directory; Staging Failed"},
    };
    makeImage(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.left);
        // A row that recorded StageFailed would otherwise leave that status for the next one,
        // which may expect Pending.
        prepare();
        QDir(staging).removeRecursively();
        write(staging + "/" + c.left, "left over");
        // The log keeps the messages of earlier rows, so the attempts are counted as an increase:
        // three more for the one blocked file.
        const int attempts = failedAttempts(source + "/" + c.left);
        EXPECT_EQ(copyKol(true), c.kolResult);
        // The remaining files follow only a copyKol that succeeded, so rows that already fail
        // there say nothing of the second step.
        if (c.kolResult == 0) {
            EXPECT_EQ(copyRemaining(true), c.remainingResult);
        }
        EXPECT_EQ(failedAttempts(source + "/" + c.left), attempts + 3);
        const bool recorded = *c.shownLast != 0;
        if (recorded) {
            EXPECT_EQ(shown().last(), c.shownLast);
        }
        EXPECT_EQ(settingsNow()["RequestStatus"], recorded ? "StageFailed" : "Pending");
        if (recorded) {
            EXPECT_EQ(settingsNow()["MessageID"], "FileCopyError");
        }
    }
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Copying teskrest files to staging directory failed")));
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Copying quib driver files to staging directory failed")));
}

TEST_F(KolFiles, TheStageBudgetEndsACopy)
{
    struct Case
    {
        const char *trigger; // the copy that, once there, moves the clock past the budget
        int x64Files;        // -1: no x64 folder
    };
    // The budget passes during the copy of the top files (checked when the copy ends), and during
    // the copy of x64 (checked after every tenth file).
    const Case cases[] = {{"gatherlogs.sh", -1}, {"x64/kol880_b10.txt", 10}};
    makeImage(true);
    // Twenty more files put x64 well past ten, so the check after the tenth file comes while
    // others are still to be copied.
    for (int n = 10; n < 30; ++n)
        write(source + QStringLiteral("/x64/kol880_b%1.txt").arg(n));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trigger);
        QDir(staging).removeRecursively();
        QDir().mkpath(staging);
        // The case before left the clock at 121 minutes; it goes back to zero before the budget
        // starts, so that the time counts from here.
        clock.offsetMs = 0;
        CGlobal::startStageClock();
        const QString trigger = staging + "/" + c.trigger;
        // The offset is assigned and not added to, so repeated reads leave it at 121 minutes. In
        // the second case it moves as soon as kol880_b10.txt is there, yet the copy goes on to the
        // tenth file before it notices.
        clock.onRead = [&] {
            if (QFileInfo::exists(trigger))
                clock.offsetMs = 121 * 60000;
        };
        EXPECT_EQ(copyKol(true), 1);
        // The hook refers to this turn's trigger and must be gone before that string is.
        clock.onRead = nullptr;
        // -1 keeps a folder that was never made apart from one that is there but empty, which
        // would count 0.
        EXPECT_EQ(QDir(staging + "/x64").exists() ? int(QDir(staging + "/x64").entryList(QDir::Files).size()) : -1,
                  c.x64Files);
    }
}

} // namespace
