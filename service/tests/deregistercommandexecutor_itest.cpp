// DEREGISTER against the simulator on the test clock: the stop, the 60-second wait and the
// uninstallation, the provider entry with the local copies of the namespaces, the lock files.
#include "registercommandexecutor_itest_support.h"

#include "app/nvtoolslinuxservicemanager.h"
#include "config/deregistercommandexecutor.h"

#include <QDirIterator>
#include <QProcess>

using namespace registertest;

namespace {

// Takes the service down and uninstalls it, and checks the console lines, the order of calls and
// waits, the result and the audit records. deregisterWith() builds a recording service manager
// from a CSetup and passes it to deregisterOn(), which one test calls directly with a manager that
// drives esxcli. A running service is stopped first, the 60-second wait follows, and the state is
// asked again before the uninstallation. A stop that fails, or has not taken effect by then,
// prevents the uninstallation but not a requested provider removal.
const QString kNotRunning = QStringLiteral("VYN is not running as a service");
const QString kDeregistered = QStringLiteral("Service deregistration successful");
const QString kRemoved = QStringLiteral("Successfully removed VYN ZEP Provider");
const QString kStopFailed = QStringLiteral("Failed to stop service. Service deregistration failed");

// After a stop it made, the state answers afterStop.
class CStoppingServiceManager : public CRecordingServiceManager
{
public:
    using CRecordingServiceManager::CRecordingServiceManager;

    int getServiceState() override
    {
        // The base class is asked even when its answer is replaced, so that the call is still
        // recorded.
        const int state = CRecordingServiceManager::getServiceState();
        return m_stopped ? afterStop : state;
    }
    int stopService() override
    {
        const int result = CRecordingServiceManager::stopService();
        // A stop that failed leaves the flag down, and the state the manager was built with goes
        // on being reported.
        m_stopped = result == 0;
        return result;
    }

    // Set to StopPending, it plays a service that accepted the stop but has not ended when the
    // wait is over.
    int afterStop = CNVToolsServiceManager::NotRunning;

private:
    bool m_stopped = false;
};

// The host's service manager; the host's version is not asked for, so that the stop is its only tool call.
class CHostServiceManager : public CNVToolsLinuxServiceManager
{
public:
    using CNVToolsLinuxServiceManager::CNVToolsLinuxServiceManager;

protected:
    bool readOsVersion(QString &, QString &) override { return false; }
};

// Ends the processes of the host root once the test is over: a hanging tool outlives its caller.
class CRootProcesses
{
public:
    // Child processes inherit the environment, so this entry marks what was started for this
    // test's root, whichever process is now its parent.
    explicit CRootProcesses(const QString &root) : m_mark("VYN_ROOT=" + root.toLocal8Bit()) {}
    ~CRootProcesses()
    {
        QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        // Only the numeric entries of /proc are processes. One that has ended meanwhile, or whose
        // environment cannot be read, fails to open and is passed over.
        while (it.hasNext()) {
            bool number = false;
            const pid_t pid = it.next().section(QLatin1Char('/'), -1).toInt(&number);
            QFile environment(it.filePath() + QStringLiteral("/environ"));
            // The test process is excluded, since it may carry the same entry and would kill
            // itself. The environment is split at its zero bytes and whole entries are compared,
            // so a root whose path merely begins with this one does not match.
            if (number && pid != ::getpid() && environment.open(QIODevice::ReadOnly)
                && environment.readAll().split('\0').contains(m_mark))
                ::kill(pid, SIGKILL);
        }
    }
    // A copy going out of scope would end the processes while the test still needs them.
    CRootProcesses(const CRootProcesses &) = delete;
    CRootProcesses &operator=(const CRootProcesses &) = delete;

private:
    QByteArray m_mark;
};

class Deregister : public RegisterTest
{
protected:
    // The rows below fill these fields by position, so their order matters: {Running, 0, 0,
    // StopPending} sets the state, the stop's result, the uninstallation's result and the state
    // after the stop. An empty list means a stopped service and no failures.
    struct CSetup
    {
        int serviceState = CNVToolsServiceManager::NotRunning;
        int stopResult = 0;
        int uninstallResult = 0;
        int afterStop = CNVToolsServiceManager::NotRunning;
        bool providerRemoval = false;
        bool lockFileRemoval = false;
    };

    int deregisterWith(const CSetup &setup)
    {
        // Calls and waits are cleared for each run, so that a row of a table sees only its own.
        calls.clear();
        clock.sleeps.clear();
        auto serviceManager = std::make_shared<CStoppingServiceManager>(setup.serviceState, calls);
        serviceManager->stopResult = setup.stopResult;
        serviceManager->afterStop = setup.afterStop;
        serviceManager->uninstallResult = setup.uninstallResult;
        return deregisterOn(serviceManager, setup);
    }
    int deregisterOn(const CNVToolsServiceManagerSharedPtr &serviceManager, const CSetup &setup)
    {
        // The executor gets plain pointers to the adapter and the metadata. Both stay with the
        // fixture and are used again by the next run.
        CDeregisterCommandExecutor executor(false, false, serviceManager, QSharedPointer<CRecordingStart>::create(calls),
                                            adapter.get(), metadata.get(), setup.providerRemoval,
                                            setup.lockFileRemoval);
        // The audit log is not cleared between runs. Its length is noted instead, and
        // newAuditRecords() returns what came after it.
        records = audit.texts().size();
        return run(executor);
    }
    QStringList newAuditRecords() const { return audit.texts().mid(records); }
    QString installationFile(const QString &name) const { return root.path() + QStringLiteral("/opt/vyn/") + name; }
    // A failed open ends only this helper and marks the test as failed. The caller continues.
    void touch(const QString &path) const
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    }

    int records = 0;
};

TEST_F(Deregister, TheServiceIsStoppedWhenRunningThenUninstalledAfterTheWait)
{
    struct CRow
    {
        const char *what;
        CSetup setup;
        QStringList shown;
        Calls calls;
        int result;
        QStringList audit;
    };
    // The state is asked a second time only after a stop that reported success. A stop that fails
    // outright ends the run at once, without the wait, while a pending one is found out after it.
    // A failed uninstallation passes its own number on, here 3, as the result.
    const CRow rows[] = {
        {"stopped", {}, {kNotRunning, kDeregistered}, {"state", "wait 60000", "uninstall"}, 0,
         {"VYN service deregistration successful"}},
        {"missing", {CNVToolsServiceManager::FilesMissing}, {kNotRunning, kDeregistered},
         {"state", "wait 60000", "uninstall"}, 0, {"VYN service deregistration successful"}},
        {"running", {CNVToolsServiceManager::Running}, {kDeregistered},
         {"state", "stop", "wait 60000", "state", "uninstall"}, 0, {"VYN service deregistration successful"}},
        {"a failed stop", {CNVToolsServiceManager::Running, 1}, {kStopFailed}, {"state", "stop"}, 1,
         {"VYN failed to stop its service. Service deregistration failed"}},
        {"a stop still pending", {CNVToolsServiceManager::Running, 0, 0, CNVToolsServiceManager::StopPending},
         {kStopFailed}, {"state", "stop", "wait 60000", "state"}, 1,
         {"VYN failed to stop its service. Service deregistration failed"}},
        {"a failed uninstallation", {CNVToolsServiceManager::NotRunning, 0, 3}, {kNotRunning, "Service deregistration failed"},
         {"state", "wait 60000", "uninstall"}, 3, {"VYN service deregistration failed"}},
    };
    for (const CRow &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(deregisterWith(row.setup), row.result);
        EXPECT_EQ(shown(), row.shown);
        EXPECT_EQ(callsWithWaits(), row.calls);
        EXPECT_EQ(newAuditRecords(), row.audit);
    }
    EXPECT_TRUE(hasRecord(kVYNData)) << "without provider removal the records stay";
}

TEST_F(Deregister, RemovingTheProviderDeletesTheLocalCopiesAndKeepsAFailedStopsResult)
{
    QString etag;
    // This first read brings the member into the cache. The same read at the end must cause a new
    // GET, which shows that removing the provider drops the cached copy.
    zep->getString(kRootNs, QStringLiteral("Mode"), etag);
    const size_t reads = hits("GET", kRoot);
    ASSERT_TRUE(hasRecord(kVYNData));
    CSetup setup;
    setup.serviceState = CNVToolsServiceManager::Running;
    setup.stopResult = 1;
    setup.providerRemoval = true;
    // The provider's removal succeeds, but its success does not replace the 1 of the failed stop.
    EXPECT_EQ(deregisterWith(setup), 1) << "the service still runs";
    EXPECT_EQ(shown(), (QStringList{kStopFailed, kRemoved}));
    EXPECT_EQ(hits("DELETE", "/redfish/v1/Providers/1"), 1u);
    for (const QString &cls : {kVYNData, kVYNSettingsData, kSystemInventory})
        EXPECT_FALSE(hasRecord(cls)) << cls.toStdString();
    zep->getString(kRootNs, QStringLiteral("Mode"), etag);
    EXPECT_GT(hits("GET", kRoot), reads) << "the cached copy is dropped";
}

// However esxcli's stop fails, the service still runs after the wait: no deregistration. Once the tool
// works, DEREGISTER run again finishes it.
TEST_F(Deregister, AStopThatLeavesTheServiceRunningFailsAndARunAfterItFinishes)
{
    // Declared before the host, so it is destroyed after it and catches whatever the host's own
    // cleanup leaves running.
    CRootProcesses leftovers(root.path());
    CServiceHost host(root.path());
    host.writeScript();
    host.m_fakes.daemon(host.writeServiceProgram());
    ASSERT_TRUE(QProcess::startDetached(host.binDirectory() + QStringLiteral("/fakeservice.sh"), {}));
    // The program is started detached and needs time to come up. Without this wait the first row
    // could find no running service and take the path without a stop.
    ASSERT_GT(host.waitForLiveService(), 0);
    // One row changes PATH for the whole process, so the value is kept to be put back.
    const QByteArray path = qgetenv("PATH");
    struct CRow
    {
        const char *what;
        CHostFakes::CallFault fault;
        bool launched;
    };
    // Five ways for the stop to go wrong, with one outcome expected for all. The last row is not
    // about the fault: there the tool is not even found.
    const CRow rows[] = {
        {"hangs", CHostFakes::CallFault::Hangs, true},
        {"exits 1", CHostFakes::CallFault::Fails, true},
        {"prints nothing", CHostFakes::CallFault::Silent, true},
        {"cannot start", CHostFakes::CallFault::Unstartable, true},
        {"cannot be launched", CHostFakes::CallFault::Fails, false},
    };
    for (const CRow &row : rows) {
        SCOPED_TRACE(row.what);
        // The calls made so far and this run's stop. As CHostServiceManager does not ask for the
        // host's version, no other esxcli call comes in between.
        const int stops = host.m_fakes.calls(QStringLiteral("esxcli")).size() + 1;
        // Faults are set by call number, so this hits the next tool call, which is the stop.
        host.m_fakes.failCall(host.m_fakes.callCount() + 1, row.fault);
        // The tool is a process of its own, so the hook gives its call time to be recorded.
        clock.hook = [&] { host.esxcliCalls(stops); };
        // PATH now names only the host root, so the launch itself fails. It is put back right
        // after the run, before the checks, for the next row.
        if (!row.launched)
            ::setenv("PATH", root.path().toLocal8Bit().constData(), 1);
        EXPECT_EQ(deregisterOn(std::make_shared<CHostServiceManager>(zep.get()), {}), 1);
        ::setenv("PATH", path.constData(), 1);
        EXPECT_EQ(shown(), QStringList{kStopFailed});
        EXPECT_EQ(newAuditRecords(), QStringList{"VYN failed to stop its service. Service deregistration failed"});
        // The file shows that the service is still up, which the next row depends on as well.
        EXPECT_TRUE(QFile::exists(host.pidFile()));
    }
    // A fault set for a call that was never made must not hit the run that is meant to succeed.
    host.m_fakes.clearCallFaults();
    // The real service needs time to end after a working stop, and its pid file disappears when it
    // does. The state asked after the wait depends on that.
    clock.hook = [&] { host.waitForPidFileGone(); };
    EXPECT_EQ(deregisterOn(std::make_shared<CHostServiceManager>(zep.get()), {}), 0);
    // There is no line about a service that is not running, because this run found it up and
    // stopped it.
    EXPECT_EQ(shown(), QStringList{kDeregistered});
    EXPECT_FALSE(QFile::exists(host.pidFile()));
}

TEST_F(Deregister, WithoutAProviderEntryNothingIsRemoved)
{
    // With the tree gone from the controller there is no entry to remove. This is not reported as
    // a failed removal, and the local records stay.
    loseTree();
    CSetup setup;
    setup.uninstallResult = 3;
    setup.providerRemoval = true;
    EXPECT_EQ(deregisterWith(setup), 3);
    EXPECT_EQ(shown(), (QStringList{kNotRunning, "Service deregistration failed"}));
    EXPECT_EQ(hits("DELETE", "/redfish/v1/Providers/1"), 0u);
    EXPECT_TRUE(hasRecord(kVYNData));
    EXPECT_TRUE(hasRecord(kVYNSettingsData));
}

TEST_F(Deregister, AFailedProviderRemovalKeepsTheResultAndTheRecords)
{
    // Ten failures outlast repeated requests, so the DELETE stays refused.
    service->script(script("DELETE", 500, 10, "/redfish/v1/Providers/1"));
    CSetup setup;
    setup.uninstallResult = 3;
    setup.providerRemoval = true;
    // The uninstallation's 3 is kept, and the failed removal shows only in the console and the
    // log.
    EXPECT_EQ(deregisterWith(setup), 3);
    EXPECT_EQ(shown(), (QStringList{kNotRunning, "Service deregistration failed", "Failed to remove the VYN ZEP Provider"}));
    // The local records go only after the controller has given up the entry. Deleting them here
    // would leave the two sides apart.
    EXPECT_TRUE(hasRecord(kVYNData));
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Failed to remove the VYN ZEP Provider")));
}

TEST_F(Deregister, AProviderDeleteAnsweredWithoutContentIsARemoval)
{
    // A reply with no body must count as success just like one with content, including the
    // deletion of the local records.
    service->answerDeletesWithoutContent(true);
    CSetup setup;
    setup.providerRemoval = true;
    EXPECT_EQ(deregisterWith(setup), 0);
    EXPECT_EQ(shown(), (QStringList{kNotRunning, kDeregistered, kRemoved}));
    EXPECT_EQ(hits("DELETE", "/redfish/v1/Providers/1"), 1u);
    for (const QString &cls : {kVYNData, kVYNSettingsData, kSystemInventory})
        EXPECT_FALSE(hasRecord(cls)) << cls.toStdString();
}

// The root reads, but no provider entry carries it with its type: nothing was removed.
TEST_F(Deregister, AProviderEntryThatCannotBeFoundIsNoRemoval)
{
    // The entry itself stays on the controller, but none of its resources has a type to be matched
    // by. So no DELETE is sent, and the removal is reported as failed.
    Json::Value member = service->resource("/redfish/v1/Providers/1");
    for (Json::Value &resource : member["Resources"])
        resource.removeMember("Type");
    service->putResource(member);
    CSetup setup;
    setup.uninstallResult = 3;
    setup.providerRemoval = true;
    EXPECT_EQ(deregisterWith(setup), 3);
    EXPECT_EQ(shown(),
              (QStringList{kNotRunning, "Service deregistration failed", "Failed to remove the VYN ZEP Provider"}));
    EXPECT_EQ(hits("DELETE", "/redfish/v1/Providers/1"), 0u);
    EXPECT_TRUE(hasRecord(kVYNData));
    EXPECT_TRUE(hasRecord(kVYNSettingsData));
}

TEST_F(Deregister, TheInstallersLockFilesAreDeletedFromTheInstallationDirectoryOnly)
{
    // This lock file has a name that is deleted in the installation directory, but it lies in the
    // tmp directory below and must survive.
    const QString requestLock = root.path() + QStringLiteral("/opt/vyn/tmp/teskrest.lock");
    touch(requestLock);
    touch(installationFile(QStringLiteral("service.lock")));
    CSetup setup;
    // The first run leaves the removal off, which shows that the lock file goes only on request.
    EXPECT_EQ(deregisterWith(setup), 0);
    EXPECT_TRUE(QFileInfo::exists(installationFile(QStringLiteral("service.lock")))) << "without -installer";

    setup.lockFileRemoval = true;
    const int deleted = log->messagesOf(CLogger::Info).filter(QStringLiteral("Deleted ")).size();
    EXPECT_EQ(deregisterWith(setup), 0);
    EXPECT_FALSE(QFileInfo::exists(installationFile(QStringLiteral("service.lock"))));
    EXPECT_TRUE(QFileInfo::exists(requestLock));
    // Exactly one more line: lock files that do not exist are not reported as deleted.
    EXPECT_EQ(log->messagesOf(CLogger::Info).filter(QStringLiteral("Deleted ")).size(), deleted + 1);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Deleted %1").arg(installationFile(QStringLiteral("service.lock")))));
}

TEST_F(Deregister, ALockFileThatCannotBeRemovedDoesNotStopTheOthers)
{
    const QString stuck = installationFile(QStringLiteral("teskrest.lock"));
    // A directory with something in it takes the lock file's name, so deleting it as a file fails.
    QDir().mkpath(stuck + QStringLiteral("/inside"));
    touch(installationFile(QStringLiteral("ondemand.lock")));
    touch(installationFile(QStringLiteral("service.lock")));
    CSetup setup;
    setup.lockFileRemoval = true;
    // The stuck lock file is logged for information only and leaves the result at 0.
    EXPECT_EQ(deregisterWith(setup), 0);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Failed to delete %1").arg(stuck)));
    for (const char *name : {"ondemand.lock", "service.lock"}) {
        EXPECT_FALSE(QFileInfo::exists(installationFile(QLatin1String(name)))) << name;
        EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Deleted %1").arg(installationFile(QLatin1String(name)))));
    }
}

} // namespace
