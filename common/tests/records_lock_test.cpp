// The records lock: exclusive between threads and processes, re-entrant within a thread, its
// failures reported, and the clean-up of temporary files that crashed saves left behind.
#include "globaltest_support.h"

#include "hintent/crecordslock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether another open file description could take the lock right now.
bool lockIsFree()
{
    // Opening the file again gives a second open file description, and flock conflicts between
    // descriptions even within one process. The probe therefore also sees a hold by the calling
    // thread, which a second CRecordsLock would simply join. Without O_CREAT it never makes the
    // file itself.
    const int fd = ::open(QFile::encodeName(CRecordsLock::lockFilePath()).constData(), O_RDWR | O_CLOEXEC);
    // A file that cannot be opened, such as one not created yet, counts as free.
    if (fd < 0)
        return true;
    // LOCK_NB makes a taken lock fail at once instead of blocking the test. If the probe wins, the
    // close below gives the lock back.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The descriptor of this process that is open on the lock file, or -1.
int openLockDescriptor()
{
    // The links in /proc/self/fd show resolved paths, so a symbolic link in the root's path would
    // spoil the comparison without the canonical form.
    const QString target = QFileInfo(CRecordsLock::lockFilePath()).canonicalFilePath();
    const QFileInfoList links = QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files);
    for (const QFileInfo &link : links) {
        if (link.symLinkTarget() == target)
            return link.fileName().toInt();
    }
    return -1;
}

class RecordsLock : public ::testing::Test
{
protected:
    // Every test gets a new fixture, hence its own root with an existing vital directory.
    void SetUp() override { m_vital = m_root.make("/opt/vyn/vital"); }

    CLoggedRoot m_root;
    QString m_vital;
};

// Two independent signs of a broken lock: a thread that finds another inside, and a counter that
// ends below 4 * 200 = 800.
TEST_F(RecordsLock, ThreadsHoldingItInTurnNeverOverlap)
{
    const QString counter = m_vital + "/counter";
    ASSERT_TRUE(CGlobal::writeFileAtomically("0", counter));
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    const int rounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                // Declared before the file, so destroyed after it: the buffered write reaches the
                // disk before the next thread may load the counter.
                CRecordsLock lock;
                ASSERT_TRUE(lock.isHeld());
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is between here and the fetch_sub.
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                // A load-change-save of a counter: a lost update shows as a smaller total.
                QFile file(counter);
                ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                const QByteArray next = QByteArray::number(file.readAll().toInt() + 1);
                // Reading left the position at the end. The number never gets shorter (9 becomes
                // 10), so overwriting from the start leaves no old digits behind.
                file.seek(0);
                file.write(next);
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QString text;
    ASSERT_TRUE(CGlobal::readFileContents(text, counter));
    EXPECT_EQ(text.toInt(), 4 * rounds);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(RecordsLock, NestedHoldDoesNotReleaseTheOuter)
{
    {
        CRecordsLock outer;
        ASSERT_TRUE(outer.isHeld());
        {
            CRecordsLock inner;
            EXPECT_TRUE(inner.isHeld());
            // The probe runs while both holds exist; the one after this block shows that the end
            // of the inner hold left the lock taken.
            EXPECT_FALSE(lockIsFree());
        }
        EXPECT_FALSE(lockIsFree());
    }
    EXPECT_TRUE(lockIsFree());
}

TEST_F(RecordsLock, ASecondProcessIsExcluded)
{
    // The pipes put the two processes in step: the child sends "h" once it holds the lock, then
    // keeps it until the parent sends "r".
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        int status = 1;
        {
            // The block ends the hold before _exit, which runs no destructors. _exit also keeps
            // the child from going on with the parent's tests.
            CRecordsLock lock;
            if (lock.isHeld() && ::write(toParent[1], "h", 1) == 1 && ::read(toChild[0], &byte, 1) == 1)
                status = 0;
        }
        ::_exit(status);
    }
    char byte = 0;
    ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
    // The child is now waiting for its "r", so the lock is certainly held while the parent probes.
    EXPECT_FALSE(lockIsFree());
    ASSERT_EQ(::write(toChild[1], "r", 1), 1);
    int status = -1;
    // Only after the child has ended is it certain that its hold is gone, so the checks for a free
    // lock come after this wait.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(lockIsFree());
    CRecordsLock lock;
    EXPECT_TRUE(lock.isHeld());
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        ::close(fd);
}

TEST_F(RecordsLock, LockFileIsPrivateAndClosedOnExec)
{
    // With no umask bits to hide behind, the 0600 checked below must come from the mode the lock
    // itself asks for.
    const mode_t previous = ::umask(0);
    {
        CRecordsLock lock;
        ASSERT_TRUE(lock.isHeld());
        const int fd = openLockDescriptor();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    ::umask(previous);
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(CRecordsLock::lockFilePath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The end of the hold closes the descriptor but leaves the file, whose mode was just read.
    EXPECT_EQ(openLockDescriptor(), -1);
}

TEST_F(RecordsLock, ALockFileThatCannotBeHadFailsWithAnError)
{
    // Each spoil function breaks the vital directory in its own way; the loop rebuilds the
    // directory after each case so that the next starts from a usable one.
    const struct {
        const char *name;
        void (*spoil)(const QString &vital);
    } cases[] = {
        {"missing vital directory", [](const QString &vital) { QDir(vital).removeRecursively(); }},
        {"lock file is a directory", [](const QString &vital) { QDir().mkpath(vital + "/records.lock"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil(m_vital);
        CRecordsLock lock;
        EXPECT_FALSE(lock.isHeld());
        // Without the lock the clean-up must refuse, since a temporary file could belong to a save
        // in progress.
        EXPECT_FALSE(lock.removeLeftoverTemporaries(QStringLiteral("CVYNTeskDetails")));
        EXPECT_TRUE(m_root.logged("Unable to lock records.lock"));
        QDir(m_vital).removeRecursively();
        QDir().mkpath(m_vital);
    }
    // A failed hold leaves nothing behind: the next one takes the lock.
    CRecordsLock lock;
    EXPECT_TRUE(lock.isHeld());
}

// The deferral lasts as long as the outermost hold and belongs to the holding thread: the end of
// the nested hold keeps it, and another thread sees none.
TEST_F(RecordsLock, AThreadHoldingItDefersTheAuditHandOff)
{
    {
        const CRecordsLock outer;
        {
            const CRecordsLock nested;
        }
        EXPECT_TRUE(CAuditHandOffDeferral::isActive()) << "still held";
        std::thread([] { EXPECT_FALSE(CAuditHandOffDeferral::isActive()); }).join();
    }
    EXPECT_FALSE(CAuditHandOffDeferral::isActive());
}

TEST_F(RecordsLock, LeftoverTemporariesOfTheRecordAreRemoved)
{
    // Near misses of record name, ".json." and six characters: no suffix, suffixes of five and
    // seven ("corrupt" has seven), another record, and a name that merely begins with the
    // record's.
    const QStringList kept = {"CVYNTeskDetails.json", "CVYNTeskDetails.json.corrupt", "CVYNTeskDetails.json.ab12C",
                              "CVYNTeskDetails.json.ab12CDE", "CVYNData.json.xY12ab", "CVYNTeskDetailsX.json.ab12CD"};
    const QStringList removed = {"CVYNTeskDetails.json.ab12CD", "CVYNTeskDetails.json.ZZZZZZ"};
    for (const QString &name : kept + removed)
        m_root.write("opt/vyn/vital/" + name, "x");
    {
        CRecordsLock lock;
        ASSERT_TRUE(lock.isHeld());
        EXPECT_TRUE(lock.removeLeftoverTemporaries(QStringLiteral("CVYNTeskDetails")));
    }
    for (const QString &name : kept)
        EXPECT_TRUE(QFileInfo::exists(m_vital + "/" + name)) << name.toStdString();
    for (const QString &name : removed)
        EXPECT_FALSE(QFileInfo::exists(m_vital + "/" + name)) << name.toStdString();
}

} // namespace
