// HELP and VERSION: what they show and what they log.
#include "app/helpcommandexecutor.h"
#include "app/producttexts.h"
#include "app/versioncommandexecutor.h"

#include "consoleoutput.h"
#include "namespaces_logcapture.h"
#include "testroot.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

// Standard output carries a newline after the banner; the log checks below compare with the bare
// kBanner, since log messages are held without it.
const QByteArray kBannerLine = QByteArray(vynproduct::kBanner) + "\n";

// Returns what execute() prints and hands its return value back through result. Callers set result
// to -1 first, so a later 0 can only come from execute().
QByteArray run(CCommandExecutor &executor, int &result)
{
    return standardOutputOf([&] { result = executor.execute(); });
}

class HelpCommand : public ::testing::Test
{
protected:
    // The command names its file ../data/OnDemandHelp.txt, so bin and data stand side by side
    // below the test root.
    HelpCommand() { m_root.make(QStringLiteral("/opt/vyn/bin")); }

    // The data folder exists only after this call. ASSERT_TRUE needs a void function and on
    // failure leaves only this helper, not the test. The file is closed on return, so its text is
    // on disk before a command reads it.
    void writeHelpFile(const QByteArray &text)
    {
        QFile file(m_root.make(QStringLiteral("/opt/vyn/data")) + QStringLiteral("/OnDemandHelp.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    CTestRoot m_root;
    CLogCapture m_log;
};

TEST_F(HelpCommand, ShowsTheBannerAndTheFileAsItIsAndLogsOnlyTheBanner)
{
    // Blank lines, a tab and the doubled newline at the end would show up trimming or
    // reformatting. The command adds one newline of its own, so the output ends in three.
    const QByteArray help = "Usage: vyn -<command>\n\n  -status [serversettings]\n\tShows the state.\n\n";
    writeHelpFile(help);
    CHelpCommandExecutor executor(false, false, nullptr);
    int result = -1;
    EXPECT_EQ(run(executor, result), kBannerLine + help + "\n");
    EXPECT_EQ(result, 0);
    // Comparing the whole entry list also proves that the help text is not logged.
    EXPECT_EQ(m_log.entries(), QStringList{QStringLiteral("[INFO] ") + QLatin1String(vynproduct::kBanner)});
}

TEST_F(HelpCommand, RunByTheServiceOrSilentShowsNothingAndLogsTheBanner)
{
    writeHelpFile("Usage: vyn -<command>\n");
    // Each pair is (run by the service, silent), so either flag alone must silence the console.
    // The log is not silenced: two runs leave two banners.
    for (const auto &flags : {std::make_pair(true, false), std::make_pair(false, true)}) {
        CHelpCommandExecutor executor(flags.first, flags.second, nullptr);
        int result = -1;
        EXPECT_TRUE(run(executor, result).isEmpty());
        EXPECT_EQ(result, 0);
    }
    const QString banner = QString::fromLatin1(vynproduct::kBanner);
    EXPECT_EQ(m_log.messagesOf(CLogger::Info), (QStringList{banner, banner}));
}

TEST_F(HelpCommand, MissingFileIsNamedByItsRelativeName)
{
    // No help file is written here. The banner still comes first, then the message, which goes to
    // the console and to the log at Info level, and the result is 1.
    CHelpCommandExecutor executor(false, false, nullptr);
    int result = -1;
    const QByteArray message = "Failed to read the ../data/OnDemandHelp.txt content";
    EXPECT_EQ(run(executor, result), kBannerLine + message + "\n");
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(m_log.contains(CLogger::Info, QString::fromLatin1(message)));
}

// Reads the real help file from the data directory set at build time, not one below a test root.
TEST(HelpFile, NamesEveryCommandWord)
{
    QFile file(QStringLiteral(VYN_DATA_DIR "/OnDemandHelp.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // A command counts only at the start of a line, after exactly two spaces.
    for (const char *word : {"help", "?", "status", "stage", "deploy", "deployreboot", "set", "importconfig",
                             "exportconfig", "register", "deregister", "clearstaging", "activate", "stop", "start",
                             "version", "deployfinish", "verify", "isselfupdate", "configure", "importkeys",
                             "importconfigfromkdp", "clearteskcreds", "addcertificate", "clearcertificate"})
        EXPECT_TRUE(text.contains(QStringLiteral("\n  -%1").arg(QLatin1String(word)))) << word;
    // The leading space and the equals sign delimit the keyword: " mode=" is not found inside
    // "installstageoccurredmode=".
    for (const char *keyword : {"pollingintervalinminutes", "mode", "stagingdirectory", "force", "ignorewarnings",
                                "optionalcomponents", "action", "rebootmessage", "rebootdelay", "baselineuri",
                                "savelogs", "stageretrycount", "tpmbypassflag", "installstageoccurredmode",
                                "rebootallowed", "enableteskqueuedupdates", "teskusername", "teskpassword",
                                "teskcertificate"})
        EXPECT_TRUE(text.contains(QStringLiteral(" %1=").arg(QLatin1String(keyword)))) << keyword;
}

TEST(VersionCommand, LongFormShowsTheBannerAndTheVersionLine)
{
    CLogCapture log;
    CVersionCommandExecutor executor(false, false, nullptr, false);
    int result = -1;
    EXPECT_EQ(run(executor, result), kBannerLine + "Integrated Klar Update Tools version 4.7.0.\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(log.messagesOf(CLogger::Info),
              (QStringList{QString::fromLatin1(vynproduct::kBanner),
                           QStringLiteral("Integrated Klar Update Tools version 4.7.0.")}));
}

// With the last argument true the banner is missing from the log as well as from the console.
TEST(VersionCommand, ShortFormShowsTheVersionAlone)
{
    CLogCapture log;
    CVersionCommandExecutor executor(false, false, nullptr, true);
    int result = -1;
    EXPECT_EQ(run(executor, result), QByteArray("4.7.0.\n"));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(log.messagesOf(CLogger::Info), QStringList{QStringLiteral("4.7.0.")});
}

TEST(VersionCommand, RunByTheServiceOrSilentShowsNothing)
{
    CLogCapture log;
    for (bool shortForm : {false, true}) {
        CVersionCommandExecutor service(true, false, nullptr, shortForm);
        CVersionCommandExecutor silent(false, true, nullptr, shortForm);
        int result = -1;
        EXPECT_TRUE(run(service, result).isEmpty());
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(run(silent, result).isEmpty());
        EXPECT_EQ(result, 0);
    }
    // The long form logs two messages and the short form one, each for two executors: 2 * 2 + 2 *
    // 1 = 6.
    EXPECT_EQ(log.messagesOf(CLogger::Info).size(), 6);
}

} // namespace
