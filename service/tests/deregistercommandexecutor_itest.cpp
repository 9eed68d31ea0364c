// DEREGISTER against the simulator on the test clock: the stop, the 60-second wait and the
// uninstallation, the provider entry with the local copies of the namespaces, the lock files.
#include "registercommandexecutor_itest_support.h"

#include "config/deregistercommandexecutor.h"

using namespace registertest;

namespace {

const QString kNotRunning = QStringLiteral("VYN is not running as a service");
const QString kDeregistered = QStringLiteral("Service deregistration successful");
const QString kRemoved = QStringLiteral("Successfully removed VYN ZEP Provider");
const QString kStopFailed = QStringLiteral("Failed to stop service. Service deregistration failed");

class Deregister : public RegisterTest
{
protected:
    struct CSetup
    {
        int serviceState = CNVToolsServiceManager::NotRunning;
        int stopResult = 0;
        int uninstallResult = 0;
        bool providerRemoval = false;
        bool lockFileRemoval = false;
    };

    int deregisterWith(const CSetup &setup)
    {
        calls.clear();
        clock.sleeps.clear();
        auto serviceManager = manager(setup.serviceState);
        serviceManager->stopResult = setup.stopResult;
        serviceManager->uninstallResult = setup.uninstallResult;
        CDeregisterCommandExecutor executor(false, false, serviceManager, QSharedPointer<CRecordingStart>::create(calls),
                                            adapter.get(), metadata.get(), setup.providerRemoval,
                                            setup.lockFileRemoval);
        records = audit.texts().size();
        return run(executor);
    }
    QStringList newAuditRecords() const { return audit.texts().mid(records); }
    QString installationFile(const QString &name) const { return root.path() + QStringLiteral("/opt/vyn/") + name; }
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
    const CRow rows[] = {
        {"stopped", {}, {kNotRunning, kDeregistered}, {"state", "wait 60000", "uninstall"}, 0,
         {"VYN service deregistration successful"}},
        {"missing", {CNVToolsServiceManager::FilesMissing}, {kNotRunning, kDeregistered},
         {"state", "wait 60000", "uninstall"}, 0, {"VYN service deregistration successful"}},
        {"running", {CNVToolsServiceManager::Running}, {kDeregistered}, {"state", "stop", "wait 60000", "uninstall"}, 0,
         {"VYN service deregistration successful"}},
        {"a failed stop", {CNVToolsServiceManager::Running, 1}, {kStopFailed}, {"state", "stop"}, 1,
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

TEST_F(Deregister, RemovingTheProviderDeletesTheLocalCopiesAndMakesTheResultZero)
{
    QString etag;
    zep->getString(kRootNs, QStringLiteral("Mode"), etag);
    const size_t reads = hits("GET", kRoot);
    ASSERT_TRUE(hasRecord(kVYNData));
    CSetup setup;
    setup.serviceState = CNVToolsServiceManager::Running;
    setup.stopResult = 1;
    setup.providerRemoval = true;
    EXPECT_EQ(deregisterWith(setup), 0) << "after a failed stop";
    EXPECT_EQ(shown(), (QStringList{kStopFailed, kRemoved}));
    EXPECT_EQ(hits("DELETE", "/redfish/v1/Providers/1"), 1u);
    for (const QString &cls : {kVYNData, kVYNSettingsData, kSystemInventory})
        EXPECT_FALSE(hasRecord(cls)) << cls.toStdString();
    zep->getString(kRootNs, QStringLiteral("Mode"), etag);
    EXPECT_GT(hits("GET", kRoot), reads) << "the cached copy is dropped";
}

TEST_F(Deregister, WithoutAProviderEntryNothingIsRemoved)
{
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
    service->script(script("DELETE", 500, 10, "/redfish/v1/Providers/1"));
    CSetup setup;
    setup.uninstallResult = 3;
    setup.providerRemoval = true;
    EXPECT_EQ(deregisterWith(setup), 3);
    EXPECT_EQ(shown(), (QStringList{kNotRunning, "Service deregistration failed", "Failed to remove the VYN ZEP Provider"}));
    EXPECT_TRUE(hasRecord(kVYNData));
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Failed to remove the VYN ZEP Provider")));
}

TEST_F(Deregister, AProviderDeleteAnsweredWithoutContentIsARemoval)
{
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
    const QString requestLock = root.path() + QStringLiteral("/opt/vyn/tmp/teskrest.lock");
    touch(requestLock);
    touch(installationFile(QStringLiteral("service.lock")));
    CSetup setup;
    EXPECT_EQ(deregisterWith(setup), 0);
    EXPECT_TRUE(QFileInfo::exists(installationFile(QStringLiteral("service.lock")))) << "without -installer";

    setup.lockFileRemoval = true;
    const int deleted = log->messagesOf(CLogger::Info).filter(QStringLiteral("Deleted ")).size();
    EXPECT_EQ(deregisterWith(setup), 0);
    EXPECT_FALSE(QFileInfo::exists(installationFile(QStringLiteral("service.lock"))));
    EXPECT_TRUE(QFileInfo::exists(requestLock));
    EXPECT_EQ(log->messagesOf(CLogger::Info).filter(QStringLiteral("Deleted ")).size(), deleted + 1);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Deleted %1").arg(installationFile(QStringLiteral("service.lock")))));
}

TEST_F(Deregister, ALockFileThatCannotBeRemovedDoesNotStopTheOthers)
{
    const QString stuck = installationFile(QStringLiteral("teskrest.lock"));
    QDir().mkpath(stuck + QStringLiteral("/inside"));
    touch(installationFile(QStringLiteral("ondemand.lock")));
    touch(installationFile(QStringLiteral("service.lock")));
    CSetup setup;
    setup.lockFileRemoval = true;
    EXPECT_EQ(deregisterWith(setup), 0);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Failed to delete %1").arg(stuck)));
    for (const char *name : {"ondemand.lock", "service.lock"}) {
        EXPECT_FALSE(QFileInfo::exists(installationFile(QLatin1String(name)))) << name;
        EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Deleted %1").arg(installationFile(QLatin1String(name)))));
    }
}

} // namespace
