// The run lock of a stage, deploy or deploy finish, and the question whether any process holds it.
#include "globaltest_support.h"

#include "global/global.h"
#include "global/runlock.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <optional>

#include <sys/stat.h>

namespace {

// Whether a process of its own (not a fork of this one) could take the lock file now.
bool freeForAnotherProcess()
{
    return QProcess::execute(QStringLiteral("flock"), {QStringLiteral("-n"), QStringLiteral("-E"), QStringLiteral("3"),
                                                       CRunLock::lockFilePath(), QStringLiteral("true")})
        == 0;
}

// The run lock: re-entrant in the process, exclusive between processes, never kept by a child.
TEST(RunLock, HeldByOneProcessAtATimeAndNotInheritedByChildren)
{
    CLoggedRoot root;
    root.make(QStringLiteral("/opt/vyn/vital"));
    EXPECT_FALSE(CGlobal::isOnDemandLockHeld());
    std::optional<CRunLock> outer(std::in_place);
    ASSERT_TRUE(outer->isHeld());
    {
        const CRunLock inner;
        EXPECT_TRUE(inner.isHeld()) << "a step of a held run";
    }
    EXPECT_TRUE(CGlobal::isOnDemandLockHeld()) << "the outer hold stays";
    EXPECT_FALSE(freeForAnotherProcess());
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(CRunLock::lockFilePath()).constData(), &info), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0600u & ~mask);
    QProcess child;
    child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(child.waitForStarted());
    outer.reset();
    EXPECT_TRUE(freeForAnotherProcess()) << "the child started during the hold keeps none";
    EXPECT_FALSE(CGlobal::isOnDemandLockHeld());
    child.kill();
    child.waitForFinished();

    QProcess holder;
    holder.start(QStringLiteral("flock"), {QStringLiteral("-o"), CRunLock::lockFilePath(), QStringLiteral("-c"),
                                           QStringLiteral("echo held; sleep 30")});
    ASSERT_TRUE(holder.waitForStarted() && holder.waitForReadyRead());
    EXPECT_FALSE(CRunLock().isHeld()) << "held by another process";
    EXPECT_TRUE(CGlobal::isOnDemandLockHeld());
    holder.kill();
    holder.waitForFinished();
}

} // namespace
