// SET run by the program against the simulator: the console lines in their order, the exit status,
// the values on the controller and in the local records, and what a masked address keeps out.
#include "agenthost.h"

namespace {

using e2e::CAgentHost;
using e2e::CRun;
using e2e::expectInOrder;
using e2e::kRoot;
using e2e::kSettings;

const QString kLog = QStringLiteral("vyn");

class Set : public ::testing::Test
{
protected:
    void SetUp() override { host.startSimulator(); }

    CRun set(const QStringList &parameters) { return host.run(QStringList{QStringLiteral("-set")} + parameters); }

    // A first run registers the agent and writes its tree; then the controller's pages get the members.
    void prepare(const QJsonObject &agent, const QJsonObject &settings)
    {
        ASSERT_EQ(set({QStringLiteral("savelogs=true")}).status, 0);
        if (!agent.isEmpty()) {
            ASSERT_TRUE(host.patchResource(kRoot, agent));
        }
        if (!settings.isEmpty()) {
            ASSERT_TRUE(host.patchResource(kSettings, settings));
        }
    }

    CAgentHost host;
};

TEST_F(Set, SettingsOfBothNamespacesAreShownInOrderStoredOnBothSidesAndBackedUp)
{
    const CRun run = set({QStringLiteral("savelogs=TRUE"), QStringLiteral("action=always"),
                          QStringLiteral("force=firmware,downgrade"), QStringLiteral("pollingintervalinminutes=10")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    expectInOrder(run.out, {QStringLiteral("Set SaveLogs: True\n"), QStringLiteral("Set RebootAction: Always\n"),
                            QStringLiteral("RebootOptions settings will take effect during the next activation operation\n"),
                            QStringLiteral("Set ForceOptions: firmware,downgrade\n"),
                            QStringLiteral("Force options will take effect during next stage/deploy operation\n"),
                            QStringLiteral("Set PollingIntervalInMinutes : 10\n")});

    for (const QJsonObject &settings : {host.resource(kSettings), host.record(QStringLiteral("CVYNSettingsData"))}) {
        EXPECT_TRUE(settings.value(QStringLiteral("SaveLogs")).toBool());
        EXPECT_EQ(settings.value(QStringLiteral("RebootOptions")).toObject().value(QStringLiteral("Action")).toString(),
                  QStringLiteral("Always"));
        const QJsonObject force = settings.value(QStringLiteral("InstallationOptions")).toObject();
        EXPECT_TRUE(force.value(QStringLiteral("FirmwareOnly")).toBool());
        EXPECT_TRUE(force.value(QStringLiteral("Downgrade")).toBool());
        EXPECT_FALSE(force.value(QStringLiteral("Rewrite")).toBool());
    }
    for (const QJsonObject &agent : {host.resource(kRoot), host.record(QStringLiteral("CVYNData"))})
        EXPECT_EQ(agent.value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 10);

    // The backup export ran after the writes: its file, or the stand-in's line while the export is one.
    const bool exported =
        QFile::exists(host.hostPath(QStringLiteral("/opt/vyn/vital/backup_cfg.dat")))
        || host.logIndex(kLog, QStringLiteral("Command not supported"))
               > host.logIndex(kLog, QStringLiteral("Set PollingIntervalInMinutes : 10"));
    EXPECT_TRUE(exported) << host.log(kLog).toStdString();
}

TEST_F(Set, ForceIsRefusedWhileStagingAndTheOtherSettingIsStillWritten)
{
    prepare({}, {{QStringLiteral("RequestStatus"), QStringLiteral("Staging")}});
    const CRun run = set({QStringLiteral("force=all"), QStringLiteral("savelogs=false")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    expectInOrder(run.out, {QStringLiteral("Failed to set ForceOptions: ForceOptions cannot be set in the Staging state\n"),
                            QStringLiteral("Set SaveLogs: False\n")});
    EXPECT_FALSE(run.out.contains(QStringLiteral("Set ForceOptions")));
    const QJsonObject settings = host.resource(kSettings);
    EXPECT_FALSE(settings.value(QStringLiteral("SaveLogs")).toBool());
    EXPECT_FALSE(settings.value(QStringLiteral("InstallationOptions")).toObject().value(QStringLiteral("Rewrite")).toBool());
    EXPECT_EQ(settings.value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("Staging"));
}

TEST_F(Set, ABaselineAddressWithAPasswordIsShownMaskedAndTheSecretIsNowhere)
{
    prepare({{QStringLiteral("Mode"), QStringLiteral("OnDemand")}}, {});
    const QString secret = QStringLiteral("secret");
    const CRun run = set({QStringLiteral("baselineuri=https://u:%1@h/k.iso").arg(secret)});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    expectInOrder(run.out,
                  {QStringLiteral("Set Baseline URI: https://<********>h/k.iso\n"),
                   QStringLiteral("Issue stage/deploy/deployreboot command for the new baseline setting to take effect\n")});
    EXPECT_FALSE(run.out.contains(secret));
    EXPECT_FALSE(run.err.contains(secret));
    for (const QString &file : QDir(host.hostPath(QStringLiteral("/opt/vyn/tmp"))).entryList({"*.log"}, QDir::Files)) {
        QFile log(host.hostPath(QStringLiteral("/opt/vyn/tmp/") + file));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        EXPECT_FALSE(log.readAll().contains(secret.toUtf8())) << file.toStdString();
    }
    EXPECT_FALSE(host.blackboxText().contains(secret));
    // The controller needs the whole address to insert the image.
    EXPECT_EQ(host.resource(kSettings).value(QStringLiteral("UriBaseline")).toString(),
              QStringLiteral("https://u:%1@h/k.iso").arg(secret));
    EXPECT_EQ(host.resource(kSettings).value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("Pending"));
}

} // namespace
