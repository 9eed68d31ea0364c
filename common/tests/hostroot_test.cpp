/*
 * Checks how CGlobal::hostPath() puts the directory named by VYN_ROOT in front of absolute paths,
 * after resolving dot segments, and what becomes of paths that climb above "/". The variable
 * belongs to the whole process, so each test unsets it at its end; otherwise the tests after it
 * would see the value. A change takes effect at the next call.
 */
#include "global/global.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

TEST(HostRoot, PrefixesAbsolutePathsOnlyWhenSet)
{
    ::unsetenv("VYN_ROOT");
    EXPECT_EQ(CGlobal::hostPath("/opt/vyn/tmp"), "/opt/vyn/tmp");
    ::setenv("VYN_ROOT", "/tmp/root/", 1);
    EXPECT_EQ(CGlobal::hostPath("/opt/vyn/tmp"), "/tmp/root/opt/vyn/tmp");
    EXPECT_EQ(CGlobal::hostPath("relative/x"), "relative/x");
    ::unsetenv("VYN_ROOT");
}

TEST(HostRoot, DotSegmentsAreResolvedBeforeTheRootIsPutInFront)
{
    struct Case
    {
        const char *path;
        const char *resolved;
    };
    // A trailing slash is kept, while "/var//tmp" has no dot segment and keeps even its double
    // slash.
    const Case cases[] = {
        {"/opt/vyn/../vyn/tmp", "/tmp/root/opt/vyn/tmp"},
        {"/var/tmp/./s2", "/tmp/root/var/tmp/s2"},
        {"/var/tmp/s2/..", "/tmp/root/var/tmp"},
        {"/sys/block/../block/", "/tmp/root/sys/block/"},
        {"/opt/..", "/tmp/root/"},
        {"/", "/tmp/root/"},
        {"/sys/block/", "/tmp/root/sys/block/"},
        {"/var//tmp", "/tmp/root/var//tmp"},
    };
    ::setenv("VYN_ROOT", "/tmp/root", 1);
    for (const Case &c : cases)
        EXPECT_EQ(CGlobal::hostPath(QLatin1String(c.path)), QLatin1String(c.resolved)) << c.path;
    ::unsetenv("VYN_ROOT");
}

TEST(HostRoot, APathLeavingTheRootNamesAPlaceInsideItThatCannotBeMadeOrRead)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("opt/vyn")));
    ::setenv("VYN_ROOT", root.path().toLocal8Bit().constData(), 1);
    for (const char *path : {"/..", "/../../../../tmp/x", "/opt/../../x", "/opt/vyn/../../../etc/passwd"}) {
        SCOPED_TRACE(path);
        const QString resolved = CGlobal::hostPath(QLatin1String(path));
        EXPECT_TRUE(resolved.startsWith(root.path() + QLatin1Char('/'))) << resolved.toStdString();
        // The name lies below the root but cannot be used: neither a directory nor a file can be
        // made there.
        EXPECT_FALSE(QDir().mkpath(resolved + QStringLiteral("/sub")));
        QFile file(resolved);
        EXPECT_FALSE(file.open(QIODevice::WriteOnly));
        EXPECT_FALSE(QFile::exists(resolved));
    }
    ::unsetenv("VYN_ROOT");
    EXPECT_EQ(CGlobal::hostPath(QStringLiteral("/../../tmp/x")), QStringLiteral("/../../tmp/x"));
}
