// CLEARSTAGING and the clear-staging step: the gate over the request state, the emptying, a
// missing directory, the staging directory of older versions replaced, and a refused emptying.
#include "deploy_itest_support.h"

#include "deploy/clearstagingdirectorycommandexecutor.h"

#include <QDirIterator>
#include <QFile>

namespace {

using namespace deploytest;

const QString kCleared = QStringLiteral("Cleared Staging directory");
// The path as the settings and messages give it. The files lie below the test's root, so host
// paths come from root.make() or from root.path() with this appended.
const char kNewDirectory[] = "/opt/vyn/tmp/stagingdirectory";

// The agent's default staging directory: the staging-directory rule refuses "/staging".
class ClearStaging : public DeployTest
{
protected:
    // The setting is changed before the metadata is made, since the metadata can keep what it has
    // read. From here on stagingPath names the new host directory.
    void SetUp() override
    {
        DeployTest::SetUp();
        QDir(stagingPath).removeRecursively();
        setRoot("StagingDirectory", kNewDirectory);
        stagingPath = root.make(QLatin1String(kNewDirectory));
        makeMetadata();
    }
    // step runs the clear-staging step instead of the command, and taskQueue puts the run in task
    // queue mode; both change what the gate lets through.
    int clear(bool step = false, bool taskQueue = false)
    {
        CClearStagingDirectoryCommandExecutor executor(false, false, metadata.get(), step, taskQueue);
        return run(executor);
    }
    // A tree of files and sub-directories below the host path.
    static void fill(const QString &path)
    {
        // Directories come first, as opening a file does not create its parents. The result is six
        // entries: a, a/b, c and the three files. Filling a full tree again gives the same tree,
        // so it may follow a refused run.
        for (const QString &dir : {QStringLiteral("/a/b"), QStringLiteral("/c")})
            QDir().mkpath(path + dir);
        for (const QString &file : {QStringLiteral("/top.zip"), QStringLiteral("/a/b/deep.txt"), QStringLiteral("/c/x")}) {
            QFile f(path + file);
            f.open(QIODevice::WriteOnly);
            f.write("data");
        }
    }
    static QStringList entries(const QString &path)
    {
        // Hidden and system entries count too, so that no leftover goes unseen. The list is sorted
        // because QDirIterator promises no order.
        QStringList found;
        QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next().mid(path.size());
        found.sort();
        return found;
    }
};

TEST_F(ClearStaging, TheGateRefusesBusyStatesOutsideTaskQueueModeAndStagedForTheCommand)
{
    // The three flags tell whether clearing is allowed for the command, for the step, and for the
    // step in task queue mode.
    struct Row
    {
        const char *status;
        bool command;
        bool step;
        bool queuedStep;
    };
    // Among these states only Idle lets the command through; the step also accepts staged, and in
    // task queue mode it passes in all six.
    const Row rows[] = {
        {"Staging", false, false, true},   {"installing", false, false, true}, {"InstalledPendingReboot", false, false, true},
        {"staged", false, true, true},     {"Idle", true, true, true},         {"Activating", false, false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.status);
        setSettings("RequestStatus", r.status);
        const QString refusal =
            QStringLiteral("Current deploy status is %1. Staging directory cannot be cleared in this state\n")
                .arg(QLatin1String(r.status));
        const struct
        {
            bool step;
            bool taskQueue;
            bool allowed;
        } columns[] = {{false, false, r.command}, {true, false, r.step}, {true, true, r.queuedStep}};
        for (const auto &column : columns) {
            SCOPED_TRACE(testing::Message() << "step " << column.step << " task queue " << column.taskQueue);
            // Refilled for each column, since an allowed run has emptied the directory and a
            // refusal must be seen to leave the files in place.
            fill(stagingPath);
            EXPECT_EQ(clear(column.step, column.taskQueue), column.allowed ? 0 : 1);
            EXPECT_EQ(console, column.allowed ? kCleared + "\n" : refusal);
            EXPECT_EQ(entries(stagingPath).isEmpty(), column.allowed);
        }
    }
}

TEST_F(ClearStaging, EmptyingLeavesTheSameDirectoryEmpty)
{
    fill(stagingPath);
    ASSERT_EQ(entries(stagingPath).size(), 6);
    EXPECT_EQ(clear(), 0);
    EXPECT_EQ(console, kCleared + "\n");
    // The directory itself has to survive; entries() alone would not show it, as a removed
    // directory gives an empty list too.
    EXPECT_TRUE(QFileInfo(stagingPath).isDir());
    EXPECT_EQ(entries(stagingPath), QStringList());
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Clearing staging directory %1").arg(kNewDirectory)));
}

TEST_F(ClearStaging, AMissingDirectoryIsReportedAndNotCreated)
{
    QDir(stagingPath).removeRecursively();
    // A missing directory is no failure for the caller: the result is 0 although the message is
    // logged as an error.
    EXPECT_EQ(clear(true), 0);
    const QString missing = QStringLiteral("Clear staging: Staging directory %1 does not exist").arg(kNewDirectory);
    EXPECT_EQ(console, missing + "\n");
    EXPECT_TRUE(logged(CLogger::Error, missing));
    EXPECT_FALSE(QFileInfo::exists(stagingPath));
}

TEST_F(ClearStaging, TheOldDefaultDirectoryIsReplacedByTodaysAndLeftAlone)
{
    // Upper case here and lower case in the test of the refused write: the old default is
    // recognised in both spellings.
    const QString old = root.make(QStringLiteral("/OPT/NV/NVVYN/STAGINGDIRECTORY"));
    fill(old);
    const QString replacement = root.path() + QLatin1String(kNewDirectory);
    QDir(replacement).removeRecursively();
    // The missing case has to run first, since the second pass creates the directory and nothing
    // in the loop removes it. The setting is put back in each pass because the run before has
    // overwritten it.
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "today's directory present" : "today's directory missing");
        setRoot("StagingDirectory", "/OPT/NV/NVVYN/STAGINGDIRECTORY");
        makeMetadata(); // nothing cached of the run before
        if (present)
            fill(replacement);
        EXPECT_EQ(clear(), 0);
        EXPECT_EQ(controllerRoot()["StagingDirectory"], kNewDirectory);
        EXPECT_EQ(record(kVYNData)["StagingDirectory"], kNewDirectory);
        EXPECT_EQ(console, present ? kCleared + "\n"
                                   : QStringLiteral("Clear staging: Staging directory %1 does not exist\n")
                                         .arg(QLatin1String(kNewDirectory)));
        EXPECT_EQ(present, QFileInfo(replacement).isDir());
        EXPECT_EQ(entries(replacement), QStringList());
        EXPECT_EQ(entries(old).size(), 6) << "the old directory is not touched";
    }
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Updating branded staging directory to debranded one")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("The new staging directory is: %1").arg(kNewDirectory)));
}

TEST_F(ClearStaging, ARefusedSettingWriteIsLoggedAndTheRunGoesOn)
{
    setRoot("StagingDirectory", "/opt/nv/nvvyn/stagingdirectory");
    const QString replacement = root.path() + QLatin1String(kNewDirectory);
    fill(replacement);
    refuseLocalWrites();
    EXPECT_EQ(clear(), 0);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Failed to update the new staging directory in ZEP")));
    // The stored setting keeps the old path, yet the run empties the new directory: the
    // replacement holds for the run even when it cannot be saved.
    EXPECT_EQ(record(kVYNData)["StagingDirectory"], "/opt/nv/nvvyn/stagingdirectory");
    EXPECT_EQ(console, kCleared + "\n");
    EXPECT_EQ(entries(replacement), QStringList());
}

TEST_F(ClearStaging, AStagingLinkToASystemDirectoryIsRefusedAndNothingRemoved)
{
    QDir(stagingPath).removeRecursively();
    // Asserted, because without the link the run would meet a missing directory and end with 0
    // instead of reaching the refusal.
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc"), stagingPath));
    EXPECT_EQ(clear(), 1);
    EXPECT_EQ(console, QStringLiteral("Clear staging: %1 is not a staging directory; nothing is removed\n")
                           .arg(kNewDirectory));
    // The refusal comes before any removal, so the link itself must still be there as well as its
    // target.
    EXPECT_TRUE(QFileInfo(stagingPath).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/proc/self")));
}

} // namespace
