// The stand-in executors on their own: the refusal of a null service manager, the reboot-allowed
// flag, a silent run, and the run journal.
#include "namespaces_logcapture.h"

#include "consoleoutput.h"

#include "app/nvtoolslinuxservicemanager.h"
#include "config/deregistercommandexecutor.h"
#include "config/registercommandexecutor.h"
#include "app/standincommandexecutor.h"
#include "deploy/rebootcommandexecutor.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Two stand-in classes of the test's own, so that the base is tested whichever commands are carried out.
class CStandIn : public CStandInCommandExecutor
{
public:
    CStandIn(bool runningAsService, bool silent) : CStandInCommandExecutor(runningAsService, silent, nullptr) {}
};

// Differs from CStandIn in type alone, which is what runsOf selects by.
class COtherStandIn : public CStandInCommandExecutor
{
public:
    COtherStandIn(bool runningAsService, bool silent) : CStandInCommandExecutor(runningAsService, silent, nullptr) {}
};

// Gives the text of a std::runtime_error, or a fixed text that matches no refusal, so a missing
// throw shows up as a plain mismatch. An exception of another type passes through and fails the
// test.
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
    // Construction alone has to throw; execute is never called, so the refusal cannot depend on a
    // run.
    EXPECT_EQ(thrownBy([&] { CRegisterCommandExecutor(false, false, none, {}, QString(), nullptr, false, false); }),
              refusal);
    EXPECT_EQ(thrownBy([&] { CDeregisterCommandExecutor(false, false, none, {}, nullptr, nullptr, true, true); }),
              refusal);

    // A manager built on a null argument is enough here, because it is only compared by pointer
    // and no service call is made on it.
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
    // The flag is set through the base class and read back on the reboot executor, which shows
    // that a caller holding just a CCommandExecutor reaches the same flag. Forbidding a reboot
    // must not make one count as detected.
    CCommandExecutor &base = reboot;
    base.setIsRebootAllowedFlag(false);
    EXPECT_FALSE(reboot.isRebootAllowed());
    EXPECT_FALSE(base.isRebootDetected());
}

TEST(StandInExecutors, ARunBuiltSilentOrByTheServiceOnlyLogsTheError)
{
    CLogCapture log;
    for (bool service : {false, true}) {
        // The two passes are (false, true) and (true, false), so exactly one reason for silence
        // holds in each and either must suffice to keep standard output empty.
        CStandIn standIn(service, !service);
        // Starts at 0 so that the expected 1 can only come from execute.
        int result = 0;
        EXPECT_EQ(standardOutputOf([&] { result = standIn.execute(); }), QByteArray());
        EXPECT_EQ(result, 1);
    }
    EXPECT_EQ(log.messagesOf(CLogger::Error), QStringList({"Command not supported", "Command not supported"}));
}

TEST(StandInExecutors, TheRunJournalKeepsTheSharedRunsWhileItIsOpen)
{
    using Journal = CStandInCommandExecutor;
    CLogCapture log;
    // The journal is static and shared by all executors in the process; this drops whatever an
    // earlier test left and makes sure it starts closed.
    Journal::resetResults();
    const auto first = QSharedPointer<CStandIn>::create(true, true);
    const auto second = QSharedPointer<CStandIn>::create(true, true);
    const auto other = QSharedPointer<COtherStandIn>::create(true, true);
    // Lives on the stack with no QSharedPointer owning it, so the journal has no shared run to
    // keep for it.
    CStandIn unshared(true, true);

    first->execute();
    EXPECT_TRUE(Journal::runsOf<Journal>().isEmpty()) << "closed until a test opens it";
    Journal::openRunJournal();
    first->execute();
    other->execute();
    unshared.execute();
    second->execute();
    // Runs come back in the order they were made, filtered by type: the run of other between first
    // and second is skipped.
    EXPECT_EQ(Journal::runsOf<CStandIn>(), QList<QSharedPointer<CStandIn>>({first, second}));
    EXPECT_EQ(Journal::runsOf<COtherStandIn>(), QList<QSharedPointer<COtherStandIn>>{other});
    // Asking for the base type returns every kept run: four were made while the journal was open,
    // and the unshared one is left out.
    EXPECT_EQ(Journal::runsOf<Journal>().size(), 3);

    Journal::resetResults();
    // Run once more after the reset: an emptied journal that was still open would now hold one
    // entry.
    first->execute();
    EXPECT_TRUE(Journal::runsOf<Journal>().isEmpty()) << "emptied and closed";
}

} // namespace
