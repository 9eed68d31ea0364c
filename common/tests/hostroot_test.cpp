#include "global/global.h"

#include <gtest/gtest.h>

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
