// The progress watcher over scripted states of an execution-details file, its sends read back from
// the simulator's request log and the local settings record; and a run of an update manager's
// stand-in whose progress the watcher reports while the runner waits.
#include "handoverclock.h"
#include "nvkoladapter_run_support.h"
#include "vynmetadata_itest_support.h"

#include "kol/kolgranularupdate.h"
#include "kol/nvkoladapter.h"

#include <QFile>

#include <memory>

namespace {

using namespace metadatatest;

const char kFile[] = "KOL_Execution_Details_run.xml";

QByteArray node(const char *code, const char *arguments = nullptr)
{
    QByteArray inner = QByteArray("<name>localhost</name><status_code>") + code + "</status_code>";
    if (arguments)
        inner += QByteArray("<status_args>") + arguments + "</status_args>";
    return "<node>" + inner + "</node>";
}

QByteArray details(const QByteArray &nodes, const char *baselineCode = nullptr)
{
    QByteArray xml = "<?xml version=\"1.0\"?>\n<executiondetails><startuperror>false</startuperror>";
    if (!nodes.isNull())
        xml += "<noderesults>" + nodes + "</noderesults>";
    if (baselineCode)
        xml += QByteArray("<baselineresults><baseline><status_code>") + baselineCode
               + "</status_code></baseline></baselineresults>";
    return xml + "</executiondetails>\n";
}

// One pass of the watcher: the state written into the followed file before it (none when null,
// cut in half when marked), and the sends it makes, "code" or "code(arg|arg)".
struct CPass
{
    QByteArray state;
    QStringList sends;
    bool halfWritten = false;
};

struct CWatchCase
{
    const char *label;
    QList<CPass> passes;
};

void PrintTo(const CWatchCase &row, std::ostream *out) { *out << row.label; }

// The progress message of a settings write, "code" or "code(arg|arg)"; false when it carries none.
bool progressOf(const Json::Value &body, QString &progress)
{
    const Json::Value ids = body["AdditionalMessageIDs"];
    if (!ids.isArray() || ids.empty())
        return false;
    progress = QString::fromStdString(ids[0]["MessageID"].asString());
    if (!ids[0].isMember("MessageArgs"))
        return true;
    QStringList arguments;
    for (const Json::Value &a : ids[0]["MessageArgs"])
        arguments << QString::fromStdString(a.asString());
    progress += "(" + arguments.join('|') + ")";
    return true;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// An update manager that writes each progress state into its execution-details file once the
// simulator has the state before it (a line each in "/progress.seen" of the host root), and ends
// once it has them all. The states are "/stage/state<n>.xml", modified at firstSecond + n.
QByteArray handshakingUpdateManager(int states, qint64 firstSecond)
{
    return "#!/bin/sh\n"
           "read -r key\n"
           "seen=\"$VYN_ROOT/progress.seen\"\n"
           "next=\"$VYN_ROOT/stage/state.next\"\n"
           "tries=0\n"
           "n=0\n"
           "while [ \"$n\" -lt " + QByteArray::number(states) + " ]; do\n"
           "    n=$((n + 1))\n"
           "    cp \"$VYN_ROOT/stage/state$n.xml\" \"$next\" || exit 9\n"
           "    touch -d @$((" + QByteArray::number(firstSecond) + " + n)) \"$next\" || exit 9\n"
           "    mv \"$next\" \"$VYN_ROOT/var/log/kol/KOL_Execution_Details_2.xml\" || exit 9\n"
           "    until [ \"$(cat \"$seen\" 2>/dev/null | wc -l)\" -ge \"$n\" ]; do\n"
           "        tries=$((tries + 1))\n"
           "        [ \"$tries\" -le 2500 ] || exit 9\n"
           "        sleep 0.02\n"
           "    done\n"
           "done\n";
}

class Watcher : public MetadataTest
{
protected:
    // The library search goes through the host root: load before one is set.
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }

    void SetUp() override
    {
        MetadataTest::SetUp();
        writeRecords();
        makeMetadata();
        m_directory = root.make("/var/log/kol");
    }
    void TearDown() override
    {
        if (m_watcher && m_watcher->isRunning())
            stop();
        m_watcher.reset();
        MetadataTest::TearDown();
    }

    // The watcher of a run before which these files existed, in its first sleep.
    void start(const QStringList &namesBeforeRun = {})
    {
        m_watcher = std::make_unique<CKolGranularUpdate>(namesBeforeRun, metadata.get());
        m_watcher->start();
        ASSERT_TRUE(m_clock.awaitSleep());
    }
    // The sleep ends, one pass runs, the next sleep begins.
    void pass()
    {
        m_clock.release();
        ASSERT_TRUE(m_clock.awaitSleep());
    }
    // Stopped while it sleeps: the rest of the period, then its last passes.
    void stop()
    {
        m_watcher->stopWatching();
        m_clock.release();
        ASSERT_TRUE(m_watcher->wait(10000));
    }
    // A file of the directory, modified at the clock's time plus secondsLater.
    void write(const QString &name, const QByteArray &xml, int secondsLater = 1)
    {
        QFile file(m_directory + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(xml);
        ASSERT_TRUE(file.flush());
        ASSERT_TRUE(file.setFileTime(m_clock.now().addSecs(secondsLater), QFileDevice::FileModificationTime));
    }

    // Every progress message written to the controller's settings so far, oldest first.
    QStringList sends() const
    {
        QStringList found;
        QString progress;
        for (const ctrlsim::CHttpRequestSeen &r : requests()) {
            if (ctrlsim::CRedfishService::normalise(r.target) == ctrlsim::CRedfishService::normalise(kSettings)
                && progressOf(parsed(r.body), progress))
                found << progress;
        }
        return found;
    }
    // From now on the simulator appends each progress message it receives to this file.
    void recordProgressArrivals(const QString &path)
    {
        const auto append = [path](ctrlsim::CRedfishService &, ctrlsim::CRedfishService::CContext &c) {
            QString progress;
            QFile file(path);
            if (progressOf(c.body, progress) && file.open(QIODevice::WriteOnly | QIODevice::Append))
                file.write(progress.toUtf8() + '\n');
            return false;
        };
        for (const char *method : {"PATCH", "PUT"})
            service->addHandler(method, kSettings, append);
    }
    QString recordedMessage() const
    {
        return QString::fromStdString(record(kVYNSettingsData)["AdditionalMessageIDs"][0]["MessageID"].asString());
    }
    int logged(const QString &message) const
    {
        return int(log->messagesOf(CLogger::Info).filter(QRegularExpression("^" + QRegularExpression::escape(message) + "\\s*$")).size());
    }

    CHandOverClock m_clock;
    QString m_directory;
    std::unique_ptr<CKolGranularUpdate> m_watcher;
};

class WatcherStates : public Watcher, public ::testing::WithParamInterface<CWatchCase>
{
};

// The followed file is adopted in the first pass and read from the second on.
TEST_P(WatcherStates, SendWhatChanged)
{
    start();
    QStringList expected;
    bool adopted = false;
    for (const CPass &p : GetParam().passes) {
        if (!p.state.isNull())
            write(kFile, p.halfWritten ? p.state.left(p.state.size() / 2) : p.state);
        pass();
        if (!adopted) {
            adopted = true;
            pass();
        }
        expected << p.sends;
        ASSERT_EQ(sends(), expected);
    }
    stop();
    EXPECT_EQ(sends(), expected) << "nothing in the last pass";
    if (!expected.isEmpty()) {
        EXPECT_EQ(recordedMessage(), expected.last().section('(', 0, 0));
    }
}

const QList<CWatchCase> kStates{
    {"a code change without arguments",
     {{details(node("A.B.Started")), {"A.B.Started"}}, {details(node("A.B.Copying")), {"A.B.Copying"}}}},
    {"unchanged code, new arguments",
     {{details(node("A.B.Installing", "fw_bios.kpak,1")), {"A.B.Installing(fw_bios.kpak|1)"}},
      {details(node("A.B.Installing", "fw_nic.kpak,2")), {"A.B.Installing(fw_nic.kpak|2)"}}}},
    {"a completed component with two arguments is one in progress",
     {{details(node("A.B.DeploymentCompleted", "fw_bios.kpak,1")),
       {"A.B.ComponentDeploymentInProgress(fw_bios.kpak|1)"}}}},
    {"a completed code of one part",
     {{details(node("DeploymentCompleted", "fw_bios.kpak")), {"ComponentDeploymentInProgress(fw_bios.kpak)"}}}},
    {"a completed code without arguments is sent unchanged",
     {{details(node("A.B.DeploymentCompleted")), {"A.B.DeploymentCompleted"}}}},
    {"the same completed code and arguments again: logged, the baseline read only the pass after",
     {{details(node("A.B.DeploymentCompleted", "c1,c2"), "BL.Done"), {"A.B.ComponentDeploymentInProgress(c1|c2)"}},
      {details(node("A.B.DeploymentCompleted", "c1,c2"), "BL.Done"), {}},
      {details(node("A.B.DeploymentCompleted", "c1,c2"), "BL.Done"), {"BL.Done"}}}},
    {"no node results: the baseline",
     {{details(QByteArray(), "BL.Inventory"), {"BL.Inventory"}}}},
    {"two nodes: the baseline",
     {{details(node("A.B.One") + node("A.B.Two"), "BL.Inventory"), {"BL.Inventory"}}}},
    {"an empty first node code: the baseline",
     {{details(node(""), "BL.Inventory"), {"BL.Inventory"}}}},
    {"the same baseline code in every pass is sent once",
     {{details(QByteArray(), "BL.Staging"), {"BL.Staging"}},
      {details(QByteArray(), "BL.Staging"), {}},
      {details(QByteArray(), "BL.Staging"), {}}}},
    {"a half-written file is read again only after its next modification",
     {{details(node("A.B.Started")), {}, true}, {QByteArray(), {}}, {details(node("A.B.Started")), {"A.B.Started"}}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, WatcherStates, ::testing::ValuesIn(kStates));

TEST_F(Watcher, TheCompletedCodeFoundAgainIsLoggedEachTime)
{
    start();
    write(kFile, details(node("A.B.DeploymentCompleted", "c1"), "BL.Done"));
    pass();
    pass();
    write(kFile, details(node("A.B.DeploymentCompleted", "c1"), "BL.Done"));
    pass();
    stop();
    EXPECT_EQ(logged("KOL Granular status update Node Status Code is  A.B.DeploymentCompleted"), 2);
    EXPECT_EQ(logged("KOL Granular status update Node Args are is  c1"), 1);
}

TEST_F(Watcher, AHalfWrittenFileGivesItsMessageOncePerModification)
{
    start();
    write(kFile, details(node("A.B.Started")).left(40));
    pass();
    pass();
    pass();
    stop();
    EXPECT_EQ(logged(QString("Error in reading the file %1").arg(m_directory + "/" + kFile)), 1);
    EXPECT_TRUE(sends().isEmpty());
}

TEST_F(Watcher, WithoutAFileNothingIsReadOrSent)
{
    start();
    pass();
    pass();
    stop();
    EXPECT_TRUE(sends().isEmpty());
    EXPECT_EQ(logged("Stopped File Watcher"), 1);
    EXPECT_TRUE(log->messagesOf(CLogger::Info).filter("KOL_Execution_Details xml").isEmpty());
}

TEST_F(Watcher, FilesOfEarlierRunsAreNeverFollowed)
{
    write("KOL_Execution_Details_old.xml", details(node("Old.Run")), -60);
    start({"KOL_Execution_Details_old.xml"});
    for (int i = 0; i < 3; ++i) {
        write("KOL_Execution_Details_old.xml", details(node(i % 2 ? "Old.Run" : "Old.Again")));
        pass();
    }
    EXPECT_TRUE(sends().isEmpty()) << "the newest file each time was listed before the run";
    write(kFile, details(node("A.B.Started")));
    pass();
    pass();
    EXPECT_EQ(sends(), QStringList{"A.B.Started"}) << "a file of this run is followed once it appears";
    stop();
}

TEST_F(Watcher, AnAdoptedFileNotModifiedSinceTheStartIsNeverRead)
{
    write(kFile, details(node("A.B.Stale")), -60);
    start();
    pass();
    pass();
    pass();
    stop();
    EXPECT_TRUE(sends().isEmpty());
    EXPECT_EQ(logged(QString("KOL_Execution_Details xml %1 exists.").arg(m_directory + "/" + kFile)), 1)
        << "adopted in the first pass, no further search";
}

TEST_F(Watcher, ANewerFileDoesNotReplaceTheAdoptedOne)
{
    start();
    write(kFile, details(node("A.B.Started")));
    pass();
    write("KOL_Execution_Details_zz.xml", details(node("Other.File")), 5);
    pass();
    write("KOL_Execution_Details_zz.xml", details(node("Other.Again")), 5);
    pass();
    stop();
    EXPECT_EQ(sends(), QStringList{"A.B.Started"});
}

TEST_F(Watcher, StoppedInItsSleepItStillReadsTheLastModification)
{
    start();
    write(kFile, details(node("A.B.Started")));
    pass();
    pass();
    write(kFile, details(node("A.B.Finished")));
    stop();
    EXPECT_EQ(sends(), (QStringList{"A.B.Started", "A.B.Finished"}));
    EXPECT_EQ(recordedMessage(), "A.B.Finished");
}

TEST_F(Watcher, AModificationDuringTheLastPassIsReadInTheFinalPass)
{
    start();
    write(kFile, details(node("A.B.Started")));
    pass();
    // The pass's first write is refused; the stop comes while the adapter waits to try again.
    service->script(script("PATCH", 500, 1, kSettings));
    m_clock.handOver(2000);
    pass();
    write(kFile, details(node("A.B.Finished")));
    m_watcher->stopWatching();
    m_clock.release();
    ASSERT_TRUE(m_watcher->wait(10000));
    EXPECT_EQ(sends(), (QStringList{"A.B.Started", "A.B.Started", "A.B.Finished"})) << "refused, taken, the final pass";
}

// The run: the stand-in writes each state once the simulator has the one before and ends once it
// has them all, so each arrives while the runner waits; the watcher passes every few milliseconds
// of real time, each pass moving the clock by its 10 s, so the runner's limit is a day: a state that
// does not arrive ends the stand-in by itself, long before the passes could reach the limit.
TEST_F(Watcher, ARunsProgressArrivesWhileTheRunnerWaits)
{
    constexpr int kDayMs = 24 * 3600 * 1000;
    const QString staging = root.make("/stage");
    CStagedUpdateManager staged(staging, true);
    write("KOL_Execution_Details_1.xml", details(node("Old.Run")), -60);
    const QList<QByteArray> states{details(node("A.B.Started")),
                                   details(node("A.B.DeploymentCompleted", "fw_bios.kpak")),
                                   details(QByteArray(), "BL.Done")};
    for (int n = 1; n <= states.size(); ++n)
        writeFile(staging + QString("/state%1.xml").arg(n), states[n - 1]);
    writeFile(staged.programPath(), handshakingUpdateManager(states.size(), m_clock.now().toSecsSinceEpoch() + 60));
    recordProgressArrivals(root.path() + "/progress.seen");
    m_clock.passSleepsAfter(20);
    CNVKOLAdapter adapter(staging, staging, metadata.get(), false, true);
    EXPECT_EQ(adapter.runNVKOL(staged.arguments(), kDayMs, staged.writeInput(), QString()), RunSuccess)
        << "the stand-in ends with 9 when a state does not arrive";
    EXPECT_EQ(sends(), (QStringList{"A.B.Started", "A.B.ComponentDeploymentInProgress(fw_bios.kpak)", "BL.Done"}));
    const QStringList messages = log->messagesOf(CLogger::Info);
    const int runStart = int(messages.indexOf(QRegularExpression("^In runNVKOL\\(\\); programName=.*")));
    const int runEnd = int(messages.indexOf(QRegularExpression("^output = \\[.*")));
    const QStringList sendLines = messages.filter(QRegularExpression("^Additional Messsage id is = "));
    ASSERT_EQ(sendLines.size(), 3);
    for (const QString &line : sendLines) {
        EXPECT_GT(messages.indexOf(line), runStart);
        EXPECT_LT(messages.indexOf(line), runEnd);
    }
}

} // namespace
