// The stand-in executors on their own: the refusal of a null service manager, the reboot-allowed
// flag, and a silent run.
#include "namespaces_logcapture.h"

#include "consoleoutput.h"

#include "app/nvtoolslinuxservicemanager.h"
#include "config/deregistercommandexecutor.h"
#include "config/registercommandexecutor.h"
#include "deploy/isselfupdatecommandexecutor.h"
#include "deploy/rebootcommandexecutor.h"
#include "taskqueue/teskqueuedupdateexecutor.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

QString thrownBy(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::runtime_error &e) {
        return QString::fromStdString(e.what());
    }
    return QStringLiteral("nothing thrown");
}

TEST(StandInExecutors, RegisterAndDeregisterRefuseANullServiceManager)
{
    const QString refusal = QStringLiteral("Uninitialized pointer of type CNVToolsServiceManagerSharedPtr");
    const CNVToolsServiceManagerSharedPtr none;
    EXPECT_EQ(thrownBy([&] { CRegisterCommandExecutor(false, false, none, {}, QString(), nullptr, false, false); }),
              refusal);
    EXPECT_EQ(thrownBy([&] { CDeregisterCommandExecutor(false, false, none, {}, nullptr, nullptr, true, true); }),
              refusal);

    const CNVToolsServiceManagerSharedPtr manager = std::make_shared<CNVToolsLinuxServiceManager>(nullptr);
    EXPECT_EQ(CRegisterCommandExecutor(false, false, manager, {}, QString(), nullptr, true, false).serviceManager(),
              manager);
    EXPECT_EQ(CDeregisterCommandExecutor(false, false, manager, {}, nullptr, nullptr, true, true).serviceManager(),
              manager);
}

TEST(StandInExecutors, OnlyTheRebootExecutorKeepsTheRebootAllowedFlag)
{
    CRebootCommandExecutor reboot(false, false, nullptr, true, false);
    EXPECT_TRUE(reboot.isRebootAllowed()) << "a new reboot executor may reboot";
    EXPECT_FALSE(reboot.isOverride());
    CCommandExecutor &base = reboot;
    base.setIsRebootAllowedFlag(false);
    EXPECT_FALSE(reboot.isRebootAllowed());
    EXPECT_FALSE(base.isRebootDetected());

    CTESKQueuedUpdateExecutor queued(false, false, nullptr, nullptr, {}, {}, {}, true, false, QString());
    EXPECT_FALSE(queued.isRebootDetected());
}

TEST(StandInExecutors, ARunBuiltSilentOrByTheServiceOnlyLogsTheError)
{
    CLogCapture log;
    for (bool service : {false, true}) {
        CIsSelfUpdateCommandExecutor standIn(service, !service, nullptr);
        int result = 0;
        EXPECT_EQ(standardOutputOf([&] { result = standIn.execute(); }), QByteArray());
        EXPECT_EQ(result, 1);
    }
    EXPECT_EQ(log.messagesOf(CLogger::Error), QStringList({"Command not supported", "Command not supported"}));
}

} // namespace
