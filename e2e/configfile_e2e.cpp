// EXPORTCONFIG and IMPORTCONFIG run by the program against the simulator: the console texts, the
// exit statuses, the files written and the settings the import brings back.
#include "agenthost.h"

#include <QDir>

namespace {

using e2e::CAgentHost;
using e2e::CRun;
using e2e::kRoot;
using e2e::kSettings;

const QString kBackup = QStringLiteral("/opt/vyn/vital/backup_cfg.dat");

class ConfigFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host.startSimulator();
        const CRun first = host.run({QStringLiteral("-set"), QStringLiteral("savelogs=true")});
        ASSERT_EQ(first.status, 0) << first.out.toStdString();
        QDir().mkpath(host.hostPath(QStringLiteral("/configs")));
    }

    CAgentHost host;
};

} // namespace

TEST_F(ConfigFile, ExportWithoutANameWritesIntoTheProgramDirectory)
{
    const CRun run = host.run({QStringLiteral("-exportconfig")});

    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    const QRegularExpression done(QStringLiteral("\nExported to (%1/VaveRoridoToolsConfiguration_\\d\\d-\\d\\d-\\d{4}_"
                                                 "\\d\\d-\\d\\d-\\d\\d\\.dat) successfully\n$")
                                      .arg(QRegularExpression::escape(host.hostPath(QStringLiteral("/opt/vyn/bin")))));
    const QRegularExpressionMatch match = done.match(run.out);
    ASSERT_TRUE(match.hasMatch()) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("Exporting configuration setting to " + match.captured(1) + "\n"));
    EXPECT_TRUE(run.out.contains(QStringLiteral("SaveLogs") + QString(42, '.') + ":  true" + QString(46, ' ') + "\n"));
    QFile file(match.captured(1));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().startsWith("[<FORCE>]\n"));
}

TEST_F(ConfigFile, ExportCreatesAMissingDirectory)
{
    const CRun run = host.run({QStringLiteral("-exportconfig"), QStringLiteral("/configs/new/x.dat")});

    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.endsWith("Exported to /configs/new/x.dat successfully\n")) << run.out.toStdString();
    EXPECT_TRUE(host.fileBytes(QStringLiteral("/configs/new/x.dat")).contains("[<SAVELOGS>]\ntrue\n"));
}

TEST_F(ConfigFile, ImportAppliesTheFileAndRefreshesTheBackup)
{
    host.writeFile(QStringLiteral("/configs/c.dat"), "# from the administrator\n[<savelogs>]\nfalse\n"
                                                     "[<POLLINGINTERVALINMINUTES>]\n10\n");

    const CRun run = host.run({QStringLiteral("-importconfig"), QStringLiteral("/configs/c.dat")});

    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.endsWith(QStringLiteral("Importing configuration settings\n"
                                                "Set SaveLogs: False\n"
                                                "Set PollingIntervalInMinutes : 10\n"
                                                "Configuration settings imported successfully and will take effect "
                                                "during stage/deploy operation\n")))
        << run.out.toStdString();
    EXPECT_FALSE(host.resource(kSettings).value(QStringLiteral("SaveLogs")).toBool());
    EXPECT_FALSE(host.record(QStringLiteral("CVYNSettingsData")).value(QStringLiteral("SaveLogs")).toBool());
    EXPECT_EQ(host.resource(kRoot).value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 10);

    ASSERT_EQ(host.run({QStringLiteral("-exportconfig"), QStringLiteral("/configs/fresh.dat")}).status, 0);
    const QByteArray backup = host.fileBytes(kBackup);
    EXPECT_FALSE(backup.isEmpty());
    EXPECT_EQ(backup, host.fileBytes(QStringLiteral("/configs/fresh.dat")));
}

TEST_F(ConfigFile, ImportOfAnUnknownKeywordChangesNothing)
{
    host.writeFile(QStringLiteral("/configs/bad.dat"), "[<SAVELOGS>]\nfalse\n[<FOO>]\nx\n");

    const CRun run = host.run({QStringLiteral("-importconfig"), QStringLiteral("/configs/bad.dat")});

    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.endsWith(QStringLiteral("Importing configuration settings\n"
                                                "Error while reading config file /configs/bad.dat\n")))
        << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("Set SaveLogs")))
        << run.out.toStdString();
    EXPECT_TRUE(host.resource(kSettings).value(QStringLiteral("SaveLogs")).toBool()) << "nothing applied";
    EXPECT_TRUE(host.record(QStringLiteral("CVYNSettingsData")).value(QStringLiteral("SaveLogs")).toBool());
}
