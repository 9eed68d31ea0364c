// START and STOP through the host's service manager: the host fake's esxcli starts a small
// program as the service, START finds it running by its pid file, STOP ends it with SIGTERM.
#include "startstop_itest_support.h"

#include "app/nvtoolslinuxservicemanager.h"

namespace {

using namespace startstoptest;

// Takes START and STOP through the Linux service manager to a real process, with only esxcli
// faked. Both commands wait on the test clock, whose sleeps take no real time, so the clock's hook
// does the real waiting for the pid file to appear or vanish. STOP needs the process that START
// left running.
TEST_F(StartStop, ARealServiceStartsAndStops)
{
    CServiceHost host(root.path());
    host.writeScript();
    host.m_fakes.daemon(host.writeServiceProgram());

    clock.hook = [&] { host.waitForLiveService(); };
    EXPECT_EQ(runStart(std::make_shared<CNVToolsLinuxServiceManager>(zep.get())), 0);
    EXPECT_EQ(shown(), QStringList{"VYN Service started successfully"});
    const pid_t pid = host.waitForLiveService();
    ASSERT_GT(pid, 0);

    // Replaces the start hook, which would wait for a live service while this one is ending.
    clock.hook = [&] { host.waitForPidFileGone(); };
    EXPECT_EQ(runStop(std::make_shared<CNVToolsLinuxServiceManager>(zep.get())), 0);
    EXPECT_EQ(shown(), (QStringList{"VYN Service accepted the stop request successfully",
                                    "VYN Service is running; stopping it", "VYN Service stopped successfully"}));
    EXPECT_FALSE(QFile::exists(host.pidFile()));
    EXPECT_EQ(controllerServiceState(), "Stopped");
    EXPECT_EQ(audit.texts(), (QStringList{"VYN Service started successfully", "VYN Service stopped successfully"}));
    EXPECT_EQ(host.m_fakes.calls("esxcli"),
              (QList<QStringList>{{"daemon", "control", "start", "-s", "vyn"}, {"daemon", "control", "stop", "-s", "vyn"}}));
}

// With PATH reduced to the test's root directory, esxcli cannot be launched at all; that must end
// as a failed start with its own audit record.
TEST_F(StartStop, AStartThatCannotBeLaunchedIsAFailure)
{
    CServiceHost host(root.path());
    host.writeScript();
    ::setenv("PATH", root.path().toLocal8Bit().constData(), 1);
    EXPECT_EQ(runStart(std::make_shared<CNVToolsLinuxServiceManager>(zep.get())), 1);
    EXPECT_EQ(shown(), QStringList{"Failed to start VYN Service"});
    EXPECT_EQ(audit.texts(), QStringList{"VYN failed to start its service"});
}

} // namespace
