// The status report's state-and-settings section: the line format, the fresh installation's
// section, the requestor's lines, the schedule's minutes, the controller's answers missing, and
// the report file (refused, a link at its name, the console's bytes).
#include "report_itest_support.h"

#include "constants/constants.h"

#include <QFileInfo>

#include <ctime>

namespace {

using namespace reporttest;

TEST(ReportLine, LabelAndValueArePaddedToFortyAndNeverCut)
{
    const QString mode = CReport::formatPair("Mode of Operation", "autostage");
    EXPECT_EQ(mode, "Mode of Operation" + QString(23, '.') + ": autostage" + QString(31, ' '));
    EXPECT_EQ(mode.size(), 82);
    const QString task = CReport::formatPair("Task Status", "Bios:N/A; LocalStorage:N/A; Deploy:Staged");
    EXPECT_EQ(task.size(), 83);
    EXPECT_TRUE(task.endsWith(": Bios:N/A; LocalStorage:N/A; Deploy:Staged"));
    const QString label(45, 'L');
    EXPECT_EQ(CReport::formatPair(label, "v"), label + ": v" + QString(39, ' '));
}

class ReportState : public ReportTest
{
};

TEST_F(ReportState, AFreshInstallationShowsTheStateSectionAlone)
{
    EXPECT_EQ(report(), golden("fresh"));
}

TEST_F(ReportState, TheRequestorNamesTheUpdateManager)
{
    struct Row
    {
        const char *requestor;
        bool skl;
        const char *shown;
        bool applianceLines;
    };
    const Row rows[] = {
        {"nvMEXAR", false, "NVL Mexar", true},
        {"Tesk Relaykit", false, "Tesk Relaykit", false},
        {"OS Administrator", true, "Skyloom", false},
        {"", false, "", false},
    };
    Json::Value mx(Json::objectValue);
    mx["InstallType"] = "FirmwareOnly";
    writeRecord(kMXData, mx);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.requestor);
        setRoot("OperationRequestor", r.requestor);
        manageBy(r.skl ? vynconst::kValueCloudService : "None");
        report();
        EXPECT_EQ(valueOf("System Update Manager"), r.shown);
        EXPECT_EQ(valueOf("Update Manager URL"), r.applianceLines ? "" : "<absent>") << "shown even when empty";
        EXPECT_EQ(valueOf("Deploy Type"), r.applianceLines ? "FirmwareOnly" : "<absent>");
    }
}

TEST_F(ReportState, TheScheduleShowsTheMinutesFromTheControllersTime)
{
    const QString passed = QStringLiteral("%1 (%2 minutes have passed since the scheduled time, schedule will be executed "
                                          "in next polling interval)");
    struct Row
    {
        const char *at;
        const char *status;
        QString shown;
    };
    const Row rows[] = {
        {"2026-06-01T12:10:00+00:00", "WAITING", "WAITING (10 minutes remaining until deployment)"},
        {"2026-06-01T12:00:59+00:00", "Waiting", passed.arg("Waiting").arg(0)},
        {"2026-06-01T11:44:01+00:00", "Waiting", passed.arg("Waiting").arg(15)},
        {"2026-06-01T11:44:00+00:00", "Waiting",
         "Missed (More than 15 minutes have passed since the scheduled time, schedule could not be honored)"},
        {"2026-06-01T11:00:00+00:00", "Missed", "Missed"},
        {"not a time", "Waiting", passed.arg("Waiting").arg(0)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.at);
        setSchedule(r.at, r.status);
        report();
        EXPECT_EQ(valueOf("Scheduled Status"), r.shown);
        EXPECT_TRUE(console.contains(QStringLiteral("Scheduled Time in UTC...................: %1(+15 minutes window "
                                                    "to execute the schedule)")
                                         .arg(QLatin1String(r.at))));
        EXPECT_EQ(valueOf("Current Tesk Time in UTC"), kNow);
    }
    setSchedule("", "Waiting");
    report();
    for (const char *label : {"Scheduled Status", "Scheduled Time in UTC", "Current Tesk Time in UTC"})
        EXPECT_EQ(valueOf(label), "<absent>") << label;
}

// The report labels the times UTC: one written without a zone is read so on a host in another zone.
TEST_F(ReportState, AZonelessScheduledTimeIsUtcWhateverTheHostsZone)
{
    const QByteArray savedZone = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    setSchedule("2026-06-01T12:10:00", "Waiting");
    report();
    EXPECT_EQ(valueOf("Scheduled Status"), "Waiting (10 minutes remaining until deployment)");
    if (savedZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedZone);
    ::tzset();
}

TEST_F(ReportState, WithoutTheControllersTimeTheTimeLineIsLeftOutAndNoMinutesCount)
{
    service->script(sessiontest::script("GET", 500, 100, kDateTimePath));
    setSchedule("2026-06-01T12:10:00+00:00", "Waiting");
    report();
    EXPECT_EQ(valueOf("Current Tesk Time in UTC"), "<absent>");
    EXPECT_EQ(valueOf("Scheduled Status"), "Waiting (0 minutes have passed since the scheduled time, schedule will be "
                                           "executed in next polling interval)");
}

TEST_F(ReportState, SettingsShowAsTheyAreStoredWithTheBaselineMaskedAndLongValuesWhole)
{
    const std::string longUri = "https://user:pa55@repository.example.net/baselines/2026/vyn-baseline-full.iso";
    setSettings("UriBaseline", longUri);
    setSettings("UriBaselineVersion", "2026.03.0");
    Json::Value optional;
    optional["QDA"] = false;
    optional["SNMP"] = true;
    optional["WBEM"] = true;
    setSettings("OptionalComponents", optional);
    setSettings("RequestStatus", "");
    report();
    EXPECT_EQ(valueOf("Baseline URI"), "https://<********>repository.example.net/baselines/2026/vyn-baseline-full.iso");
    EXPECT_FALSE(console.contains("pa55"));
    EXPECT_EQ(valueOf("Baseline Version"), "2026.03.0");
    EXPECT_EQ(valueOf("Optional Components"), "SNMP,WBEM");
    EXPECT_EQ(valueOf("Task Status"), "Bios:N/A; LocalStorage:N/A; Deploy:");
}

TEST_F(ReportState, TheInstallationOptionsGiveForceDeployOrTheDowngradeAndRewriteLines)
{
    struct Row
    {
        bool newer;
        bool downgrade;
        bool rewrite;
        const char *force;
        const char *downgradeLine;
        const char *rewriteLine;
    };
    const Row rows[] = {
        {false, false, false, "No", "<absent>", "<absent>"}, {false, false, true, "Yes", "<absent>", "<absent>"},
        {false, true, false, "Yes", "<absent>", "<absent>"}, {true, true, false, "No", "Yes", "No"},
        {true, false, true, "No", "No", "Yes"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.newer << r.downgrade << r.rewrite);
        setApplianceRequest(r.newer);
        settingsMembers["InstallationOptions"]["Downgrade"] = r.downgrade;
        settingsMembers["InstallationOptions"]["Rewrite"] = r.rewrite;
        store();
        report();
        EXPECT_EQ(valueOf("Force Deploy"), r.force);
        EXPECT_EQ(valueOf("Downgrade"), r.downgradeLine);
        EXPECT_EQ(valueOf("Rewrite"), r.rewriteLine);
    }
}

TEST_F(ReportState, InTheBootEnvironmentTheTaskStatusComesFromTheTaskSettings)
{
    Json::Value tasks(Json::objectValue);
    tasks["@odata.id"] = kTaskSettings;
    const auto entry = [](const char *type, const char *state) {
        Json::Value e;
        if (type)
            e["Properties"]["BaselineSettings"]["Type"] = type;
        e["Properties"]["TaskResults"]["TaskState"] = state;
        return e;
    };
    tasks["TaskSettings"].append(entry("bios", "Pending"));
    tasks["TaskSettings"].append(entry(nullptr, "Failed"));
    tasks["TaskSettings"].append(entry("STORAGE", "Activated"));
    tasks["TaskSettings"].append(entry("Bios", "Staged"));
    seed(kTaskSettings, tasks);
    setSettings("RequestStatus", "Staged");
    report(true);
    EXPECT_EQ(valueOf("Task Status"), "Bios:Staged; LocalStorage:Activated; Deploy:Staged");
    report(false);
    EXPECT_EQ(valueOf("Task Status"), "Bios:N/A; LocalStorage:N/A; Deploy:Staged");
}

TEST_F(ReportState, TheControllerSecurityLinesPrintEmptyWhenTheControllerCannotAnswer)
{
    Json::Value cac = service->resource(kCertificateAuthentication);
    cac["CertificateLoginEnabled"] = true;
    service->putResource(cac);
    report();
    EXPECT_EQ(valueOf("Tesk CAC Smartcard Authentication"), "On");
    EXPECT_EQ(valueOf("Tesk CAC Strict Mode"), "Off");
    const QString lock = root.path() + QStringLiteral("/opt/vyn/tmp/teskrest.lock");
    QFile::remove(lock);
    ASSERT_TRUE(QDir().mkpath(lock)); // the request lock cannot be taken
    metadata.reset();
    makeMetadata();
    report();
    for (const char *label : {"Tesk Security Mode", "Tesk CAC Smartcard Authentication", "Tesk CAC Strict Mode"})
        EXPECT_EQ(valueOf(label), "") << label;
}

TEST_F(ReportState, TheReportFileHoldsTheConsolesBytes)
{
    const QString path = root.path() + QStringLiteral("/vyn_deploy_results.txt");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(5000, 'x'));
    }
    const QString shown = report();
    QString printed;
    {
        CReport r(metadata.get(), path, true);
        printed = QString::fromUtf8(standardOutputOf([&] { r.generateReport(false); }));
    }
    EXPECT_EQ(printed, "");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), shown);
}

TEST_F(ReportState, AReportFileThatCannotBeOpenedOrIsALinkGetsNothing)
{
    const QString target = root.path() + QStringLiteral("/target.txt");
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("kept");
    }
    const QString link = root.path() + QStringLiteral("/link.txt");
    ASSERT_TRUE(QFile::link(target, link));
    const QString directory = root.make(QStringLiteral("/a-directory"));
    const QString linkedDirectory = root.path() + QStringLiteral("/linked-logs");
    ASSERT_TRUE(QFile::link(root.make(QStringLiteral("/real-logs")), linkedDirectory));
    for (const QString &path : {root.path() + QStringLiteral("/missing/results.txt"), link, directory,
                                linkedDirectory + QStringLiteral("/results.txt")}) {
        SCOPED_TRACE(path.toStdString());
        QString printed;
        {
            CReport r(metadata.get(), path, true);
            printed = QString::fromUtf8(standardOutputOf([&] { r.generateReport(false); }));
        }
        EXPECT_EQ(printed, "");
        EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Failed to open %1 for writing").arg(path)));
    }
    EXPECT_FALSE(QFileInfo::exists(root.path() + QStringLiteral("/missing")));
    EXPECT_FALSE(QFileInfo::exists(root.path() + QStringLiteral("/real-logs/results.txt"))) << "a linked directory";
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("kept"));
}

} // namespace
