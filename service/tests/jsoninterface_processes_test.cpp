// Writers in several processes change different members of one record at once: no change is
// lost, and a reader meanwhile always meets a whole record.
#include "jsoninterface_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

const QString kSettings = QStringLiteral("CVYNSettingsData");

// The child leaves through _exit, so it never returns into the test runner or runs destructors
// inherited from the parent. A failed expectation inside it would not reach the parent, so work
// reports through its return value alone.
pid_t startChild(const std::function<int()> &work)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(work());
    return pid;
}

int exitStatus(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status; 128 makes it count as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class ConcurrentWriters : public JsonStoreTest
{
protected:
    void runWriters(int writers, int membersEach)
    {
        // Written before the forks, so that the reader finds a record from its first poll on.
        ASSERT_EQ(m_store.setString(kSettings, "RequestStatus", "Idle", "", false), 0);
        // After a fork the processes share no variables, so the existence of a file tells the
        // reader to stop.
        const QString stop = m_root.path() + "/stop";
        const pid_t reader = startChild([&] {
            CJsonInterface store(false, false, nullptr);
            int broken = 0;
            while (!QFileInfo::exists(stop)) {
                if (!store.hasRecordFile(kSettings))
                    ++broken;
            }
            return broken == 0 ? 0 : 1;
        });
        std::vector<pid_t> children;
        for (int writer = 0; writer < writers; ++writer) {
            // The writer's number is part of the member name, as in W1_499, so no two writers set
            // the same member and a missing one means a lost change.
            children.push_back(startChild([=] {
                CJsonInterface store(false, false, nullptr);
                int failures = 0;
                for (int member = 0; member < membersEach; ++member)
                    failures += store.setInteger(kSettings, QStringLiteral("W%1_%2").arg(writer).arg(member), member,
                                                 "", false);
                return failures == 0 ? 0 : 1;
            }));
        }
        // The writers are reaped before the stop file appears, so the reader keeps polling until
        // their last write.
        for (pid_t child : children)
            EXPECT_EQ(exitStatus(child), 0);
        QFile(stop).open(QIODevice::WriteOnly);
        EXPECT_EQ(exitStatus(reader), 0) << "the reader met an empty or partial record";
        const HSharedPtr record = stored(kSettings);
        ASSERT_TRUE(record);
        for (int writer = 0; writer < writers; ++writer) {
            for (int member = 0; member < membersEach; ++member) {
                bool ok = false;
                EXPECT_EQ(record->getLongLong(QStringLiteral("W%1_%2").arg(writer).arg(member), ok), member);
                ASSERT_TRUE(ok) << "lost W" << writer << "_" << member;
            }
        }
    }
};

TEST_F(ConcurrentWriters, TwoProcessesLoseNoneOfTheirChanges) { runWriters(2, 500); }

TEST_F(ConcurrentWriters, SixteenProcessesLoseNoneOfTheirChanges) { runWriters(16, 40); }

} // namespace
