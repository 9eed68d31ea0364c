// The update-manager runner: the exit-code maps, the build's paths, and one run of the stand-in
// with its arguments, working directory, key, root variable and time-out.
#include "handoverclock.h"
#include "namespaces_logcapture.h"
#include "nvkoladapter_run_support.h"
#include "testroot.h"

#include "global/global.h"
#include "kol/nvkoladapter.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

// Fixture for the tests below. Each test gets its own root, log captures and clock, while the
// crypto library is loaded once for the whole suite.
class RunnerTest : public ::testing::Test
{
protected:
    // Runs before the first fixture object exists, so the library is loaded before m_root is
    // built.
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }

    RunnerTest() { m_clock.passSleepsAfter(5); }

    // Counts whole-message matches at Info level, so the text passed in must be the complete entry
    // and not just a part of it.
    int entries(const QString &message) const { return m_log.messagesOf(CLogger::Info).count(message); }

    // Members are built in this order and destroyed in reverse, so the root outlives the captures
    // and the clock.
    CTestRoot m_root;
    CLogCapture m_log;
    COutsideLogCapture m_outside;
    CHandOverClock m_clock;
};

TEST_F(RunnerTest, ExitCodesMapToRunResultsAndNodeStatusTexts)
{
    struct Row
    {
        int exitCode;
        int result;
        const char *status;
    };
    // A process exit status keeps only the low eight bits, so each negative code is listed in both
    // forms: -1 with 255, -4 with 252. Codes 2 and 99 have no meaning of their own and fall back
    // to RunFailed, which -4 shares, but only -4 has the text "CommandFailed".
    const Row rows[] = {
        {0, RunSuccess, "Success"},
        {1, RunSuccessRebootRequired, "SuccessRebootRequired"},
        {3, RunUpToDate, "UptoDate"},
        {2, RunFailed, "Unknown"},
        {99, RunFailed, "Unknown"},
        {-1, RunGeneralFailure, "GeneralFailure"},
        {255, RunGeneralFailure, "GeneralFailure"},
        {-2, RunBadParameter, "BadParameter"},
        {254, RunBadParameter, "BadParameter"},
        {-3, RunFailedToRunComponent, "FailedToRunComponent"},
        {253, RunFailedToRunComponent, "FailedToRunComponent"},
        {-4, RunFailed, "CommandFailed"},
        {252, RunFailed, "CommandFailed"},
    };
    const CNVKOLAdapter adapter(m_root.path(), m_root.path(), nullptr, false, true);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.exitCode);
        EXPECT_EQ(adapter.validateCommandResponse(row.exitCode), row.result);
        EXPECT_EQ(adapter.convertToZEPNodeStatus(row.exitCode), QString(row.status));
    }
    // Each call logs its entry line once, so the count equals the number of rows, 13 for either
    // method.
    const int count = int(sizeof rows / sizeof rows[0]);
    EXPECT_EQ(entries("In CNVKOLAdapter::validateCommandResponse():"), count);
    EXPECT_EQ(entries("In CNVKOLAdapter::convertToZEPNodeStatus():"), count);
}

TEST_F(RunnerTest, TheBuildsPathsLieBelowTheHostRoot)
{
    const QString root = m_root.path();
    EXPECT_EQ(CNVKOLAdapter::getKOLLogDirectory(false), root + "/var/nv/log/localhost");
    EXPECT_EQ(CNVKOLAdapter::getKOLLogDirectory(true), root + "/var/log/kol/localhost");
    EXPECT_EQ(CNVKOLAdapter::getInstallDetailsFilePath(false), root + "/var/nv/log/localhost/NVKOL_InstallDetails.xml");
    EXPECT_EQ(CNVKOLAdapter::getInstallDetailsFilePath(true), root + "/var/log/kol/localhost/KOL_InstallDetails.xml");
    const CNVKOLAdapter adapter(root, root, nullptr, false, false);
    // The flag makes no difference here: both values give the same directory, with its closing
    // slash.
    for (bool flag : {false, true}) {
        QString directory;
        EXPECT_TRUE(adapter.getKOLTempDirectory(flag, directory));
        EXPECT_EQ(directory, root + "/tmp/NVKOL/");
    }
    EXPECT_FALSE(adapter.isNVKOLRunning());
    EXPECT_EQ(entries("In CNVKOLAdapter::isNVKOLRunning():"), 1);
}

TEST_F(RunnerTest, RemovingTheInstallDetailsFileTellsWhetherOneIsLeft)
{
    // The result says whether something is still there, not whether a removal took place: false
    // for a missing file and for a removed one, true only when the path remains occupied.
    for (bool debranded : {false, true}) {
        SCOPED_TRACE(debranded);
        const QString path = CNVKOLAdapter::getInstallDetailsFilePath(debranded);
        EXPECT_FALSE(CNVKOLAdapter::removeInstallDetailsFile(debranded)) << "missing";
        // The host root is cut off the front because make() is given paths below it, such as
        // "/var/nv/log/localhost".
        m_root.make(QFileInfo(path).path().mid(m_root.path().size()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        // A read-only file must still go: on Linux, deleting depends on write access to the
        // folder, not to the file.
        QFile::setPermissions(path, QFile::ReadOwner);
        EXPECT_FALSE(CNVKOLAdapter::removeInstallDetailsFile(debranded)) << "removed";
        EXPECT_FALSE(QFileInfo::exists(path));
        // Puts a directory where the file was, which removing a file cannot clear.
        ASSERT_TRUE(QDir().mkpath(path));
        EXPECT_TRUE(CNVKOLAdapter::removeInstallDetailsFile(debranded)) << "a directory in the way";
    }
}

TEST_F(RunnerTest, VersionAtLeast82)
{
    // The parts compare as numbers: "8.10" passes although it is below 8.2 as a decimal and as
    // text, and so does "10" without a minor part. An empty version counts as too old.
    const std::pair<const char *, bool> rows[] = {{"8.1", false}, {"8.2", true}, {"8.10", true}, {"9.0", true},
                                                  {"10", true},   {"7.9", false}, {"", false}};
    for (const auto &row : rows)
        EXPECT_EQ(CNVKOLAdapter::isKOLVersionAtLeast82(row.first), row.second) << row.first;
}

// Runs each test once per build. The parameter is set before the fixture is constructed, so the
// member initialisers can already use debranded().
class RunnerRunTest : public RunnerTest, public ::testing::WithParamInterface<bool>
{
protected:
    bool debranded() const { return GetParam(); }
    CNVKOLAdapter adapter() const { return CNVKOLAdapter(m_stagingArgument, m_stagingArgument, nullptr, false, debranded()); }
    // The newest record under the staged program's file name. With no record it gives an empty
    // object, so expectations fail instead of last() being called on an empty list.
    QJsonObject lastRecord() const
    {
        const QList<QJsonObject> records = m_kol.records(QFileInfo(m_staged.programPath()).fileName());
        return records.isEmpty() ? QJsonObject() : records.last();
    }

    CKolFake m_kol{m_root.path()};
    QString m_staging = m_root.make("/stage");
    // The staging directory as a command may give it, not in its clean form.
    QString m_stagingArgument = m_root.path() + "/stage/../stage";
    // Must stay below m_staging, which its constructor uses to create the x64 folder and copy the
    // program there.
    CStagedUpdateManager m_staged{m_staging, debranded()};
};

TEST_P(RunnerRunTest, ARunGetsItsArgumentsTheProgramFolderTheKeyAndTheRoot)
{
    m_kol.setScenario(QJsonObject{{"stdout", "all staged"}, {"stderr", "one warning"}});
    // Resolves links and dot segments so that it can equal the working directory the process
    // reports. It would be empty if the folder did not exist yet.
    const QString x64 = QDir(m_staging + "/x64").canonicalPath();
    for (const QString &rootDirectory : {QString(), m_root.path() + "/image"}) {
        SCOPED_TRACE(rootDirectory.toStdString());
        // A new key for each pass, so a key left over from the earlier run cannot satisfy the
        // checks.
        const QString key = m_staged.writeInput();
        CNVKOLAdapter runner = adapter();
        EXPECT_EQ(runner.runNVKOL(m_staged.arguments(), 20000, key, rootDirectory), RunSuccess);
        const QJsonObject record = lastRecord();
        EXPECT_EQ(record.value("args").toVariant().toStringList(), m_staged.arguments());
        EXPECT_EQ(record.value("cwd").toString(), x64);
        EXPECT_EQ(record.value("key").toString(), key);
        EXPECT_TRUE(record.value("keyEnded").toBool());
        if (rootDirectory.isEmpty()) {
            EXPECT_TRUE(record.value("root").isNull());
        } else {
            EXPECT_EQ(record.value("root").toObject().value("name").toString(), debranded() ? "KOL_ROOT" : "NVKOL_ROOT");
            EXPECT_EQ(record.value("root").toObject().value("value").toString(), rootDirectory);
        }
        // Audit text still waiting must be written out first, or the search for the key could miss
        // it.
        globalLogger()->flushAuditLog();
        EXPECT_FALSE(m_log.entries().join('\n').contains(key));
        EXPECT_FALSE(COutsideLogs::anyContains(key));
    }
    EXPECT_EQ(entries("In CNVKOLAdapter::runNVKOL():"), 2);
    // The logged program path is the clean one, though the adapter was given "/stage/../stage".
    EXPECT_EQ(entries(QString("In runNVKOL(); programName=%1 argList=%2")
                          .arg(m_staged.programPath(), m_staged.arguments().join(' '))),
              2);
    EXPECT_EQ(entries("output = [all staged] error = [one warning]"), 2);
}

TEST_P(RunnerRunTest, EachExitCodeGivesItsRunResult)
{
    // Only values from 0 to 255 appear, since a real process cannot return a negative status: -4
    // arrives as 252.
    const std::pair<int, int> rows[] = {{0, RunSuccess},        {1, RunSuccessRebootRequired}, {3, RunUpToDate},
                                        {255, RunGeneralFailure}, {254, RunBadParameter},      {253, RunFailedToRunComponent},
                                        {252, RunFailed},         {2, RunFailed}};
    for (const auto &row : rows) {
        m_kol.setScenario(QJsonObject{{"exit", row.first}});
        CNVKOLAdapter runner = adapter();
        // Each run gets a freshly encrypted input file together with the key that fits it.
        EXPECT_EQ(runner.runNVKOL(m_staged.arguments(), 20000, m_staged.writeInput(), QString()), row.second)
            << row.first;
    }
}

TEST_P(RunnerRunTest, AMissingProgramOrARunPastItsTimeOutFails)
{
    m_kol.setScenario(QJsonObject{{"hang", true}});
    CNVKOLAdapter runner = adapter();
    EXPECT_EQ(runner.runNVKOL(m_staged.arguments(), 300, m_staged.writeInput(), QString()), RunFailed);
    // Checked before the second run, so the one time-out counted belongs to the hanging program.
    EXPECT_EQ(entries("Timeout occurred = 300"), 1);
    m_staged.removeProgram();
    EXPECT_EQ(runner.runNVKOL(m_staged.arguments(), 300, m_staged.writeInput(), QString()), RunFailed);
    // Both times the watcher was stopped, given its grace, then the outputs were logged.
    const QStringList messages = m_log.messagesOf(CLogger::Info);
    EXPECT_EQ(messages.count("Stopped File Watcher"), 2);
    EXPECT_EQ(messages.count("output = [] error = []"), 2);
    // indexOf finds the first of each message, so the order compared is that of the earliest
    // entries.
    EXPECT_LT(messages.indexOf("Stopped File Watcher"), messages.indexOf("output = [] error = []"));
    const std::vector<int> passed = m_clock.passedSleeps();
    // One grace sleep of 30000 for each of the two failed runs, including the one whose program
    // was missing.
    EXPECT_EQ(std::count(passed.begin(), passed.end(), 30000), 2);
}

INSTANTIATE_TEST_SUITE_P(Builds, RunnerRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "debranded" : "branded"; });

} // namespace
