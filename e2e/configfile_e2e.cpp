// EXPORTCONFIG and IMPORTCONFIG run by the program against the simulator: the console texts, the
// exit statuses, the files written and the settings the import brings back.
#include "agenthost.h"

#include <QDir>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

using e2e::CAgentHost;
using e2e::CRun;
using e2e::kRoot;
using e2e::kSettings;

const QString kBackup = QStringLiteral("/opt/vyn/vital/backup_cfg.dat");

class ConfigFile : public ::testing::Test
{
protected:
    // Every test starts with SaveLogs stored as true, so an imported false shows as a change and a
    // remaining true shows that nothing was applied. A failed assertion here makes the framework
    // skip the test body.
    void SetUp() override
    {
        host.startSimulator();
        const CRun first = host.run({QStringLiteral("-set"), QStringLiteral("savelogs=true")});
        ASSERT_EQ(first.status, 0) << first.out.toStdString();
        QDir().mkpath(host.hostPath(QStringLiteral("/configs")));
    }

    // The framework builds a new fixture object for each test, so settings and files do not carry
    // over from one test to the next.
    CAgentHost host;
};

} // namespace

TEST_F(ConfigFile, ExportWithoutANameWritesIntoTheProgramDirectory)
{
    const CRun run = host.run({QStringLiteral("-exportconfig")});

    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    // The directory is escaped because a dot or other special character in the host path would
    // otherwise act as a pattern. The name ends in digit groups of 2-2-4 and 2-2-2, and the one
    // capture takes the full path for the checks below.
    const QRegularExpression done(QStringLiteral("\nExported to (%1/VaveRoridoToolsConfiguration_\\d\\d-\\d\\d-\\d{4}_"
                                                 "\\d\\d-\\d\\d-\\d\\d\\.dat) successfully\n$")
                                      .arg(QRegularExpression::escape(host.hostPath(QStringLiteral("/opt/vyn/bin")))));
    const QRegularExpressionMatch match = done.match(run.out);
    ASSERT_TRUE(match.hasMatch()) << run.out.toStdString();
    // The path taken from the closing line must also stand in the opening line. A name built a
    // second time, with a later time in it, would fail here.
    EXPECT_TRUE(run.out.contains("Exporting configuration setting to " + match.captured(1) + "\n"));
    // The columns are 50 characters wide: SaveLogs has 8 letters and 42 dots follow, then after
    // the colon and two spaces the 4 letters of true are padded with 46 spaces.
    EXPECT_TRUE(run.out.contains(QStringLiteral("SaveLogs") + QString(42, '.') + ":  true" + QString(46, ' ') + "\n"));
    // The captured path already includes the host root, so it is opened directly and not through
    // host.fileBytes, which takes paths as the program sees them.
    QFile file(match.captured(1));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().startsWith("[<FORCE>]\n"));
}

TEST_F(ConfigFile, ExportCreatesAMissingDirectory)
{
    const CRun run = host.run({QStringLiteral("-exportconfig"), QStringLiteral("/configs/new/x.dat")});

    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.endsWith("Exported to /configs/new/x.dat successfully\n")) << run.out.toStdString();
    // The keyword is written in capitals inside its brackets and the value follows on a line of
    // its own, which is the form the import tests feed back.
    EXPECT_TRUE(host.fileBytes(QStringLiteral("/configs/new/x.dat")).contains("[<SAVELOGS>]\ntrue\n"));
}

TEST_F(ConfigFile, ImportAppliesTheFileAndRefreshesTheBackup)
{
    // The input mixes a comment line, a keyword in small letters and one in capitals. Both
    // settings must be applied, so the case of a keyword does not matter.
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
    // An import has to reach two places, the resource at the controller and the agent's own stored
    // record, and a change in just one of them fails. The polling interval is looked up in the
    // root resource, not in the settings resource.
    EXPECT_FALSE(host.resource(kSettings).value(QStringLiteral("SaveLogs")).toBool());
    EXPECT_FALSE(host.record(QStringLiteral("CVYNSettingsData")).value(QStringLiteral("SaveLogs")).toBool());
    EXPECT_EQ(host.resource(kRoot).value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 10);

    // The backup is compared with an export made after the import, so a backup taken before the
    // new values were applied would still say true for SaveLogs and differ. The check for content
    // is needed because two empty results would also be equal.
    ASSERT_EQ(host.run({QStringLiteral("-exportconfig"), QStringLiteral("/configs/fresh.dat")}).status, 0);
    const QByteArray backup = host.fileBytes(kBackup);
    EXPECT_FALSE(backup.isEmpty());
    EXPECT_EQ(backup, host.fileBytes(QStringLiteral("/configs/fresh.dat")));
}

TEST_F(ConfigFile, ImportOfAnUnknownKeywordChangesNothing)
{
    // The valid entry stands before the unknown one on purpose: an import that applied entries
    // while reading would have switched SaveLogs to false before it met FOO.
    host.writeFile(QStringLiteral("/configs/bad.dat"), "[<SAVELOGS>]\nfalse\n[<FOO>]\nx\n");

    const CRun run = host.run({QStringLiteral("-importconfig"), QStringLiteral("/configs/bad.dat")});

    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.endsWith(QStringLiteral("Importing configuration settings\n"
                                                "Error while reading config file /configs/bad.dat\n")))
        << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("Set SaveLogs")))
        << run.out.toStdString();
    // SetUp stored true and the file asks for false, so true in both places means the valid entry
    // was dropped along with the bad one.
    EXPECT_TRUE(host.resource(kSettings).value(QStringLiteral("SaveLogs")).toBool()) << "nothing applied";
    EXPECT_TRUE(host.record(QStringLiteral("CVYNSettingsData")).value(QStringLiteral("SaveLogs")).toBool());
}

TEST_F(ConfigFile, ARejectedEntryLeavesNoSecretInTheLog)
{
    // The secret sits in the password position of the URI, between the colon and the at sign, and
    // is distinctive enough to be searched for in whole log files.
    const QString secret = QStringLiteral("Secr3tPW2");
    host.writeFile(QStringLiteral("/configs/uri.dat"),
                   "[<BASELINEURI>]\nhttps://admin:" + secret.toUtf8() + "@h/x.img\n");

    const CRun run = host.run({QStringLiteral("-importconfig"), QStringLiteral("/configs/uri.dat")});

    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.endsWith(QStringLiteral("Error while reading config file /configs/uri.dat\n")))
        << run.out.toStdString();
    // The masked refusal must be found first. Otherwise the search below could succeed merely
    // because the rejected entry was never logged.
    const QString refusal = QStringLiteral("Parameter value <********> for parameter BASELINEURI is invalid");
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), refusal), 0)
        << host.log(QStringLiteral("vyn")).toStdString();
    // Each file ending in .log in that folder is searched, not only the vyn log. The listing gives
    // bare names, so the program's path is put in front again before reading.
    for (const QString &file : QDir(host.hostPath(QStringLiteral("/opt/vyn/tmp"))).entryList({"*.log"}, QDir::Files))
        EXPECT_FALSE(host.fileBytes(QStringLiteral("/opt/vyn/tmp/") + file).contains(secret.toUtf8()))
            << file.toStdString();
}

// A device, a FIFO or a link to one of them or to nothing is refused and left as it was; a link to a
// regular file is written through.
TEST_F(ConfigFile, ExportNeverReplacesADeviceAFifoOrALink)
{
    QDir().mkpath(host.hostPath(QStringLiteral("/dev")));
    // This makes a real character device with the numbers of the Linux null device, but below the
    // host root. Creating such a node needs privileges, hence the message on failure.
    ASSERT_EQ(::mknod(QFile::encodeName(host.hostPath(QStringLiteral("/dev/null"))).constData(), S_IFCHR | 0666,
                      makedev(1, 3)),
              0)
        << "the tests run as root";
    ASSERT_EQ(::mkfifo(QFile::encodeName(host.hostPath(QStringLiteral("/configs/fifo"))).constData(), 0600), 0);
    host.writeFile(QStringLiteral("/configs/real.dat"), "old");
    // Each entry is a link name and its target, split at the colon. Targets are relative to
    // /configs, so ../dev/null leads to the node made above, and nowhere.dat does not exist.
    for (const char *link : {"link.dat:real.dat", "tonull:../dev/null", "dangling:nowhere.dat"}) {
        const QStringList parts = QString::fromLatin1(link).split(QLatin1Char(':'));
        ASSERT_TRUE(QFile::link(parts[1], host.hostPath(QStringLiteral("/configs/") + parts[0])));
    }
    // The link itself must be examined, so lstat is used; stat would follow it and report the
    // target. The mask drops the permission bits, and a path that is gone gives 0, which equals
    // none of the expected kinds.
    const auto kind = [this](const QString &path) {
        struct stat info;
        return ::lstat(QFile::encodeName(host.hostPath(path)).constData(), &info) == 0 ? info.st_mode & S_IFMT : 0u;
    };
    struct Case
    {
        const char *path;
        mode_t kind;
    };
    // Each row pairs a path with the file type it must still have after the refused export.
    // Replacing the entry by a new file would turn it into a regular one.
    const Case refused[] = {{"/dev/null", S_IFCHR},
                            {"/configs/fifo", S_IFIFO},
                            {"/configs/tonull", S_IFLNK},
                            {"/configs/dangling", S_IFLNK}};
    for (const Case &c : refused) {
        SCOPED_TRACE(c.path);
        const CRun run = host.run({QStringLiteral("-exportconfig"), QLatin1String(c.path)});
        EXPECT_EQ(run.status, 1);
        const QString refusal =
            QStringLiteral("Failed to export: Unable to create %1 file\n").arg(QLatin1String(c.path));
        EXPECT_TRUE(run.out.endsWith(refusal)) << run.out.toStdString();
        EXPECT_EQ(kind(QLatin1String(c.path)), c.kind);
    }
    // The device is checked again after the loop because the export to tonull could have reached
    // it through the link, after its own row had passed.
    EXPECT_EQ(kind(QStringLiteral("/dev/null")), mode_t(S_IFCHR));
    // Writing through the dangling link would have created its target, which the check of the
    // link's own type would not notice.
    EXPECT_FALSE(QFileInfo::exists(host.hostPath(QStringLiteral("/configs/nowhere.dat"))));

    const CRun run = host.run({QStringLiteral("-exportconfig"), QStringLiteral("/configs/link.dat")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.endsWith("Exported to /configs/link.dat successfully\n")) << run.out.toStdString();
    // Two results together prove the write went through: the link is still a link, and real.dat no
    // longer holds "old". Renaming a new file over the link would fail both checks.
    EXPECT_EQ(kind(QStringLiteral("/configs/link.dat")), mode_t(S_IFLNK));
    EXPECT_TRUE(host.fileBytes(QStringLiteral("/configs/real.dat")).startsWith("[<FORCE>]\n"));
}

// What the export writes comes back from the import as it was; what the reader would take for a
// comment or trim is left out with a warning, and a path is written in its clean form.
TEST_F(ConfigFile, TheExportWritesOnlyWhatTheImportRestores)
{
    // Each value tests one case: a message starting with # would be read back as a comment line,
    // and a path with a doubled slash has to come out as /var/tmp/s9.
    ASSERT_EQ(host.run({QStringLiteral("-set"), QStringLiteral("rebootmessage=#maintenance-window"),
                        QStringLiteral("stagingdirectory=//var/tmp/s9")})
                  .status,
              0);
    ASSERT_EQ(host.run({QStringLiteral("-exportconfig"), QStringLiteral("/configs/round.dat")}).status, 0);
    const QByteArray exported = host.fileBytes(QStringLiteral("/configs/round.dat"));
    EXPECT_TRUE(exported.contains("[<STAGINGDIRECTORY>]\n/var/tmp/s9\n")) << exported.toStdString();
    EXPECT_FALSE(exported.contains("[<REBOOTMESSAGE>]")) << exported.toStdString();
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("Entry REBOOTMESSAGE not exported")), 0);

    // Both settings are changed before the import, so its effect can be told apart: the directory
    // must return from s10 to s9, while the message has no entry in the file and must stay
    // "later".
    ASSERT_EQ(host.run({QStringLiteral("-set"), QStringLiteral("rebootmessage=later"),
                        QStringLiteral("stagingdirectory=/var/tmp/s10")})
                  .status,
              0);
    const CRun run = host.run({QStringLiteral("-importconfig"), QStringLiteral("/configs/round.dat")});
    EXPECT_TRUE(e2e::shown(run, QStringLiteral("Set StagingDirectory: /var/tmp/s9"))) << run.out.toStdString();
    EXPECT_EQ(host.resource(kRoot).value(QStringLiteral("StagingDirectory")).toString(), QStringLiteral("/var/tmp/s9"));
    const QJsonObject reboot = host.resource(kSettings).value(QStringLiteral("RebootOptions")).toObject();
    EXPECT_EQ(reboot.value(QStringLiteral("RebootMessage")), QStringLiteral("later"));
}
