// What the agent relies on of the update manager, proved against its stand-in on a fake image,
// driven the way the adapter drives it.
#include "fakes.h"
#include "kdpimage.h"
#include "nvkoladapter_run_support.h"
#include "testroot.h"

#include "global/global.h"
#include "kol/nvkoladapter.h"

#include <QJsonArray>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>

namespace {

// Runs the fake image's update manager as a child process through CGlobal's process helpers and
// checks both directions: the input, key, working directory and root variable that reach it, and
// the exit code, output and files that come back. A typical test sets a scenario on m_kol,
// encrypts an input text into the stage directory, runs the program with the matching key and then
// reads the record which the fake kept of that run. The suite runs once per build, and the bool
// parameter picks the program, report and variable names.
const int kLimitMs = 20000;

struct CRun
{
    // False when the helper gave up at the time limit; a run that ends with a failure code still
    // counts as ended.
    bool ended = false;
    int exitCode = -1;
    QByteArray output;
};

class UpdateManagerContractTest : public ::testing::TestWithParam<bool>
{
protected:
    static void SetUpTestSuite()
    {
        // The library search goes through the host root: load before one is set.
        ASSERT_EQ(CGlobal::loadLibcrypto3(), 0);
    }

    bool debranded() const { return GetParam(); }
    QString x64() const { return m_image.sourceDirectory() + "/x64"; }
    QString inputFile() const { return m_stage + "/stageinputfile.txt"; }
    // With no record this gives an empty object, whose values are undefined rather than null. An
    // isNull() check on a field therefore also fails when the program never recorded a run.
    QJsonObject lastRecord() const
    {
        const QList<QJsonObject> records = m_kol.records(m_image.programName());
        return records.isEmpty() ? QJsonObject() : records.last();
    }

    // The input text encrypted as the adapter does it, with the key it hands over.
    QString writeInput(const QString &text) const
    {
        // Each call overwrites the one input file, so a key fits only until the next call.
        QByteArray cipher;
        const QString key = encryptWithNewKey(text, cipher);
        writeBytes(inputFile(), cipher);
        return key;
    }
    QString stageText() const
    {
        return "DEBUGLOGDIR=" + m_stage + "/koldebuglogdir\nSILENT=YES\nSOURCEPATH=" + m_image.sourceDirectory()
               + "\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\nREPORTDIR=" + m_stage;
    }
    // The cipher text travels as a file named in the arguments, the key apart from them. An empty
    // root stands for no root variable, and the limit is a parameter so that the hang test can
    // shorten it.
    CRun run(const QString &key, const QString &root = QString(), int limitMs = kLimitMs) const
    {
        CRun result;
        QByteArray error;
        result.ended = CGlobal::runUpdateManagerProcess(x64(), m_image.programPath(),
                                                        {"-overridedb", "-inputfileenc", inputFile()}, key.toLatin1(),
                                                        result.output, error, result.exitCode, limitMs, root,
                                                        debranded());
        return result;
    }

    // Members are built in this order: the fake, the image and the stage directory all need the
    // root to exist first.
    CTestRoot m_root;
    CKolFake m_kol{m_root.path()};
    CKdpImage m_image{"/media/nvvynvmediaiso", kdpTestKey(),
                      [] {
                          CKdpImageOptions options;
                          options.debranded = GetParam();
                          options.components = {{"fw_bios.kpak"}, {"sw_agent.kpak"}};
                          return options;
                      }()};
    QString m_stage = m_root.make("/stage");
};

TEST_P(UpdateManagerContractTest, ARunGetsTheDecryptedInputTheFolderAndTheRoot)
{
    const QString text = stageText();
    const CRun result = run(writeInput(text), m_image.sourceDirectory());
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.exitCode, 0);
    const QJsonObject record = lastRecord();
    // Comparing the whole text shows that it survived encryption, the file and decryption
    // unchanged.
    EXPECT_EQ(record.value("input").toString(), text);
    EXPECT_TRUE(record.value("keyValid").toBool());
    EXPECT_EQ(record.value("cwd").toString(), QDir(x64()).absolutePath());
    EXPECT_EQ(record.value("root").toObject().value("name").toString(), debranded() ? "KOL_ROOT" : "NVKOL_ROOT");
    EXPECT_EQ(record.value("root").toObject().value("value").toString(), m_image.sourceDirectory());
    // REPORTDIR in the input is the stage directory, so the report is expected there, under a name
    // that depends on the build.
    const QString report = (debranded() ? "/KOL_Combined_Report_1.xml" : "/NVKOL_Combined_Report_1.xml");
    EXPECT_TRUE(CHIntent::fromXmlFile(m_stage + report)) << report.toStdString();
    EXPECT_TRUE(QFile::exists(m_stage + "/koldebuglogdir/kol_debug.log"));
}

TEST_P(UpdateManagerContractTest, WithoutARootDirectoryNoVariableIsSet)
{
    ASSERT_TRUE(run(writeInput(stageText())).ended);
    EXPECT_TRUE(lastRecord().value("root").isNull());
}

TEST_P(UpdateManagerContractTest, CallsItDoesNotUnderstandExit254)
{
    const QString key = writeInput(stageText());
    // A key cut to its first 31 characters is refused as a key, before the input matters: keyValid
    // is false.
    EXPECT_EQ(run(key.left(31)).exitCode, 254);
    EXPECT_FALSE(lastRecord().value("keyValid").toBool());
    EXPECT_EQ(run(key.toUpper()).exitCode, 254);
    // The second writeInput replaces the file under a key that is dropped here. otherKey is thus
    // well formed but belongs to the earlier text, which gives a valid key and a null input.
    const QString otherKey = writeInput("SILENT=YES");
    writeInput(stageText());
    EXPECT_EQ(run(otherKey).exitCode, 254);
    EXPECT_TRUE(lastRecord().value("keyValid").toBool());
    EXPECT_TRUE(lastRecord().value("input").isNull());
    writeBytes(inputFile(), "not hex at all");
    EXPECT_EQ(run(key).exitCode, 254);
    QFile::remove(inputFile());
    EXPECT_EQ(run(key).exitCode, 254);
    QByteArray output;
    QByteArray error;
    int exitCode = 0;
    writeInput(stageText());
    ASSERT_TRUE(CGlobal::runUpdateManagerProcess(x64(), m_image.programPath(), {"-inputfileenc", inputFile()},
                                                 key.toLatin1(), output, error, exitCode, kLimitMs, QString(),
                                                 debranded()));
    EXPECT_EQ(exitCode, 254) << "a stage run without -overridedb";
}

TEST_P(UpdateManagerContractTest, VersionQueryNamesTheProductAndVersion)
{
    QByteArray output;
    ASSERT_TRUE(CGlobal::runProcessOutput(x64(), m_image.programPath(), {"-v"}, output, kLimitMs));
    EXPECT_EQ(output.trimmed(), QByteArray("Klar Update Manager 8.8.0"));
    // The scenario is set between two starts of the same program, so the second query must pick up
    // the new text.
    m_kol.setScenario({{"versionOutput", "KLAR UPDATE MANAGER 9.1.2"}});
    ASSERT_TRUE(CGlobal::runProcessOutput(x64(), m_image.programPath(), {"-v"}, output, kLimitMs));
    EXPECT_EQ(output.trimmed(), QByteArray("KLAR UPDATE MANAGER 9.1.2"));
}

TEST_P(UpdateManagerContractTest, FailureExitCodesReachTheAgent)
{
    // One key serves all six runs because the input file isn't written again in the loop.
    const QString key = writeInput(stageText());
    for (int code : {255, 254, 253, 252, 3, 1}) {
        m_kol.setScenario({{"exit", code}});
        const CRun result = run(key);
        ASSERT_TRUE(result.ended);
        EXPECT_EQ(result.exitCode, code);
        EXPECT_EQ(lastRecord().value("exit").toInt(), code);
    }
}

TEST_P(UpdateManagerContractTest, AHangIsEndedByTheTimeOut)
{
    m_kol.setScenario({{"hang", true}});
    // 300 ms replaces the usual limit, so the test doesn't wait 20 seconds for a program that
    // won't end.
    EXPECT_FALSE(run(writeInput(stageText()), QString(), 300).ended);
    const QJsonObject record = lastRecord();
    // A null exit shows that the program recorded its start but no exit code.
    ASSERT_TRUE(record.value("exit").isNull());
    const pid_t pid = pid_t(record.value("pid").toInt());
    // A missing pid would read as 0, and kill(0, 0) addresses the caller's own process group and
    // succeeds, so the check below needs a real pid.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH means that it was
    // ended and also reaped, since a zombie would still be found.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_P(UpdateManagerContractTest, ExecutionDetailsAreRewrittenUnderANewName)
{
    const QByteArray first = "<d><startuperror>false</startuperror><noderesults><node><name>localhost</name>"
                             "<status_code>a.b.Started</status_code></node></noderesults></d>";
    const QByteArray last = "<d><startuperror>false</startuperror><noderesults><node><name>localhost</name>"
                            "<error><code>E42</code></error></node></noderesults></d>";
    // The name ending in 1 is taken beforehand, so the run has to write its details under 2.
    writeBytes(m_root.make("/var/log/kol") + "/KOL_Execution_Details_1.xml", "<old/>");
    // Two steps write the same file: the first text at once, the last one 20 ms later. Only the
    // last may remain when the run has ended.
    m_kol.setScenario({{"executionDetails",
                        QJsonArray{QJsonObject{{"steps", QJsonArray{QJsonObject{{"xml", QString(first)}},
                                                                    QJsonObject{{"delayMs", 20}, {"xml", QString(last)}}}}}}}});
    ASSERT_TRUE(run(writeInput(stageText())).ended);
    const QString written = m_root.path() + "/var/log/kol/KOL_Execution_Details_2.xml";
    EXPECT_EQ(readBytes(written), last);
    CNVKOLAdapter adapter(m_stage, m_stage, nullptr, false, debranded());
    // E42 stands in the last text, but neither in the first nor in the old file, so the adapter
    // must have read the newest details.
    EXPECT_EQ(adapter.getExecutionDetailsError(), "E42");
}

TEST_P(UpdateManagerContractTest, TheLogScriptRecordsItsCallAndNamesItsArchive)
{
    m_kol.setScenario({{"gatherlogs", QJsonObject{{"archive", "KOL_VYN_Logs_7.tar.gz"}, {"size", 15280}}}});
    const QString script = m_image.sourceDirectory() + "/gatherlogs.sh";
    QByteArray output;
    QByteArray error;
    int exitCode = -1;
    ASSERT_TRUE(CGlobal::runProcess(m_image.sourceDirectory(), script, {"--debuglogdir", "/opt/vyn/tmp/kol", "-vynlogs"},
                                    output, error, exitCode, kLimitMs));
    // exitCode started at -1, so 0 has to come from the script.
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(output.contains("KOL_VYN_Logs_7.tar.gz"));
    // The archive is given by its bare name and lands in the script's working directory, with the
    // size asked for in the scenario.
    EXPECT_EQ(QFileInfo(m_image.sourceDirectory() + "/KOL_VYN_Logs_7.tar.gz").size(), 15280);
    const QList<QJsonObject> calls = m_kol.records("gatherlogs.sh");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().value("args").toArray(), (QJsonArray{"--debuglogdir", "/opt/vyn/tmp/kol", "-vynlogs"}));
    EXPECT_EQ(calls.first().value("cwd").toString(), QDir(m_image.sourceDirectory()).absolutePath());
}

TEST_P(UpdateManagerContractTest, TheServiceCopyRunsUntilEnded)
{
    QProcess service;
    service.start(x64() + (debranded() ? "/kol_service_x64" : "/nvkol_service_x64"), QStringList());
    // waitForFinished also returns false for a process that never started, so the start is
    // confirmed before the false below can mean "still running".
    ASSERT_TRUE(service.waitForStarted());
    EXPECT_FALSE(service.waitForFinished(200));
    service.kill();
    EXPECT_TRUE(service.waitForFinished());
}

// The generator turns the parameter into a readable suffix: true gives names ending in /Debranded,
// false in /Branded.
INSTANTIATE_TEST_SUITE_P(Builds, UpdateManagerContractTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Debranded" : "Branded"; });

} // namespace
