// VERIFY with the program against the simulator, the host fakes and a deployment left in the staging
// directory: after a reboot with the update manager verifying cleanly or naming pending components,
// without a reboot, and forced.
#include "agenthost.h"

#include "kolfake.h"
#include "stageddeployment.h"

#include <QDateTime>

namespace {

using e2e::CAgentHost;
using e2e::CRun;
using e2e::kInventory;
using e2e::kSettings;

const QStringList kComponents{"a.kpak", "b.kpak"};
const qint64 kUptimeSeconds = 600;

class Verify : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host.startSimulator();
        host.answerUptime(kUptimeSeconds);
        // A first run registers the agent's namespaces and writes its records; it is refused.
        ASSERT_EQ(host.run({QStringLiteral("-verify")}).status, 1);
        staged = std::make_unique<CStagedDeployment>(host.hostPath(QStringLiteral("/staging")), true, kComponents);
    }

    // The deployment waiting for its reboot, in the records, which the next run pushes to the
    // controller: the boot time saved that many seconds after the host's. The mode and the service
    // state keep the service's registration out of the run.
    void pendingReboot(qint64 savedAfterBootSeconds)
    {
        const QDateTime boot = QDateTime::currentDateTime().addSecs(-kUptimeSeconds);
        changeRecord(QStringLiteral("CVYNData"), {{"Mode", "AutoDeploy"},
                                                  {"ServiceState", "Stopped"},
                                                  {"Verify", "autoVerify"},
                                                  {"StagingDirectory", "/staging"},
                                                  {"VYNCompName", "vyn.kpak"},
                                                  {"LastBootUptime", boot.addSecs(savedAfterBootSeconds)
                                                                         .toString(QStringLiteral("yyyyMMddhhmmss"))}});
        changeRecord(QStringLiteral("CVYNSettingsData"),
                     {{"RequestStatus", "InstalledPendingReboot"}, {"MessageID", "Success"}, {"SaveLogs", false}});
        QJsonArray components;
        for (const QString &file : kComponents)
            components.append(QJsonObject{{"ComponentFileName", file},
                                          {"ComponentName", "Driver " + file},
                                          {"DeploymentResult", "SuccessRebootRequired"}});
        changeRecord(QStringLiteral("CSystemInventory"),
                     {{"ComponentInventory", components}, {"NodeStatus", "SuccessRebootRequired"}});
    }
    // The members in the local record, not yet written to the controller.
    void changeRecord(const QString &className, QJsonObject members) const
    {
        members[QStringLiteral("isWriteSynced")] = false;
        host.setRecordMembers(className, members);
    }
    QString localSettings(const char *key) const
    {
        return host.record(QStringLiteral("CVYNSettingsData"))[QLatin1String(key)].toString();
    }
    QString localRoot(const char *key) const { return host.record(QStringLiteral("CVYNData"))[QLatin1String(key)].toString(); }
    QStringList deploymentResults(const QJsonObject &inventory) const
    {
        QStringList results;
        for (const QJsonValue &component : inventory[QStringLiteral("ComponentInventory")].toArray())
            results << component[QStringLiteral("DeploymentResult")].toString();
        return results;
    }
    void verifyRun(int exit, const QStringList &pending)
    {
        QJsonArray components;
        for (const QString &file : pending)
            components.append(QJsonObject{{"filename", file}, {"name", "Driver"}, {"version", "2.0"}});
        kol.setScenario(QJsonObject{{"verify", QJsonObject{{"exit", exit}, {"components", components}}}});
    }

    CAgentHost host;
    CKolFake kol{host.root()};
    std::unique_ptr<CStagedDeployment> staged;
};

TEST_F(Verify, AfterARebootTheCleanVerificationActivates)
{
    pendingReboot(-3600);
    verifyRun(0, {});
    const CRun run = host.run({QStringLiteral("-verify")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_EQ(run.out, QStringLiteral("Verification successful\n")) << run.out.toStdString();
    EXPECT_EQ(host.member(kSettings, "RequestStatus"), QStringLiteral("Activated"));
    EXPECT_EQ(host.member(kSettings, "MessageID"), QStringLiteral("Success"));
    EXPECT_EQ(localSettings("RequestStatus"), QStringLiteral("Activated"));
    EXPECT_EQ(localSettings("MessageID"), QStringLiteral("Success"));
    EXPECT_EQ(localRoot("Verify"), QStringLiteral("noVerify"));
    EXPECT_EQ(deploymentResults(host.resource(kInventory)), (QStringList{"Success", "Success"}));
    EXPECT_EQ(deploymentResults(host.record(QStringLiteral("CSystemInventory"))), (QStringList{"Success", "Success"}));
    EXPECT_EQ(kol.records(staged->programName()).size(), 2) << "the version query and the verification";
}

TEST_F(Verify, PendingComponentsFailTheActivationWithTheirNames)
{
    pendingReboot(-3600);
    verifyRun(0, kComponents);
    const CRun run = host.run({QStringLiteral("-verify")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, QStringLiteral("Verification failed\n")) << run.out.toStdString();
    EXPECT_EQ(host.member(kSettings, "RequestStatus"), QStringLiteral("ActivateFailed"));
    EXPECT_EQ(localSettings("MessageID"), QStringLiteral("ActivationFailed"));
    const QJsonArray additional = host.resource(kSettings)[QStringLiteral("AdditionalMessageIDs")].toArray();
    ASSERT_FALSE(additional.isEmpty());
    EXPECT_TRUE(additional[0][QStringLiteral("MessageID")].toString().endsWith(QStringLiteral("ActivationFailedDetail")));
    EXPECT_EQ(additional[0][QStringLiteral("MessageArgs")].toArray(), QJsonArray{QStringLiteral("a.kpak,b.kpak")});
    EXPECT_EQ(localRoot("Verify"), QStringLiteral("noVerify"));
}

// The boot time saved an hour after the host's: no reboot since (the host clock's drift during the
// run cannot turn it into one).
TEST_F(Verify, WithoutARebootTheStateStays)
{
    pendingReboot(3600);
    const CRun run = host.run({QStringLiteral("-verify")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              QStringLiteral("Requires reboot to activate some of the components. Use -activate command to reboot\n"));
    EXPECT_EQ(host.member(kSettings, "RequestStatus"), QStringLiteral("InstalledPendingReboot"));
    EXPECT_EQ(host.member(kSettings, "MessageID"), QStringLiteral("RebootDetectionFailed"));
    EXPECT_EQ(localRoot("Verify"), QStringLiteral("autoVerify"));
    EXPECT_TRUE(kol.records().isEmpty());
}

TEST_F(Verify, ForcedVerificationActivatesAtOnce)
{
    pendingReboot(3600);
    staged->removeAll();
    const CRun run = host.run({QStringLiteral("-verify"), QStringLiteral("force")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_EQ(run.out, QStringLiteral("Force Verification successful\n")) << run.out.toStdString();
    EXPECT_EQ(host.member(kSettings, "RequestStatus"), QStringLiteral("Activated"));
    EXPECT_EQ(localRoot("Verify"), QStringLiteral("noVerify"));
}

} // namespace
