// The on-demand run against the simulator: the cleaning and parsing of the command line, the update
// mode's decision for each command, the recovery marker, the log-gathering flag, the mini-ISO
// environment and the end of the controller session.
#include "nvtoolsapplication_itest_support.h"

#include "app/command.h"
#include "app/nvtools.h"
#include "config/deregistercommandexecutor.h"
#include "deploy/statuscommandexecutor.h"
#include "kol/stagecommandexecutor.h"
#include "taskqueue/quarrinstatuscommandexecutor.h"
#include "taskqueue/teskqueuedupdateexecutor.h"

#include "consoleoutput.h"
#include "fakes.h"

#include <string>
#include <vector>

namespace {

using namespace apptest;

const char kInvalid[] =
    "Command or parameter(s) is invalid or out-of-range. Use vyn /help to get available commands and syntax.";
const char kRecoveryMarker[] = "/usr/local/vyn/vyn_recovery.dat";
// No run opens this session. A test hands its address to the adapter and then counts the DELETE
// requests that reach it.
const char kToolSession[] = "/redfish/v1/SessionService/Sessions/tool-session";
// The queued-update executor's preparation ran; its walk then waits in vain for an item nobody serves.
const char kQueuedWalkRan[] = "Cleared Staging directory";
const int kNoActionNeeded = 28;

// A test first sets the state with setUpdateMode, setSettings or setRequestor, then calls run,
// which builds a new application for the words and keeps what it printed in console. The setters
// write the local record and the simulated agent's page alike, so both sides agree whichever of
// them the code reads.
class OnDemand : public AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        // The flag belongs to the process, not to the application object, so it is cleared before
        // and after each test. The host flag in TearDown is put back for the same reason.
        setLogGatheringRequested(false);
    }
    void TearDown() override
    {
        setEsxi700Host(false);
        setLogGatheringRequested(false);
        AppTest::TearDown();
    }

    // The application object of a run of "vyn" with these words.
    CNVTOOLSApplication &makeRun(const QStringList &words, bool supportedController = true, bool miniIso = false,
                                 bool bootEnvironment = false)
    {
        // The old application was given pointers into m_words, so it has to go before the words
        // are replaced.
        app.reset();
        m_words = {"vyn"};
        for (const QString &word : words)
            m_words.push_back(word.toStdString());
        // Pointers are taken only after the last word is in place. A short std::string keeps its
        // characters inside the object, so a growing vector would move them and leave earlier
        // pointers dangling.
        m_pointers.clear();
        for (std::string &word : m_words)
            m_pointers.push_back(word.data());
        m_pointers.push_back(nullptr);
        // The program word counts too, so a run without words has an argc of 1.
        m_argc = int(m_words.size());
        app = std::make_unique<CNVTOOLSApplication>(m_argc, m_pointers.data(), bootEnvironment, supportedController,
                                                    miniIso);
        return *app;
    }
    // The run's result; its console output is kept.
    int run(const QStringList &words, bool supportedController = true, bool miniIso = false,
            bool bootEnvironment = false)
    {
        CNVTOOLSApplication &a = makeRun(words, supportedController, miniIso, bootEnvironment);
        int result = -1;
        // Only the command itself is captured; output from building the application is not part of
        // console.
        console = QString::fromUtf8(standardOutputOf([&] { result = a.runOnDemandCommand(); }));
        return result;
    }
    // Matches a whole line, not a part of one, so the expected text must be complete.
    bool shown(const QString &line) const { return console.split(QLatin1Char('\n')).contains(line); }

    void setSettings(const char *member, const Json::Value &value)
    {
        setRecordMember(kVYNSettingsData, member, value);
        Json::Value s = service->resource(kSettings);
        s[member] = value;
        seed(kSettings, s);
    }
    void setRequestor(const char *requestor)
    {
        setRecordMember(kVYNData, "OperationRequestor", requestor);
        Json::Value r = service->resource(kRoot);
        r["OperationRequestor"] = requestor;
        seed(kRoot, r);
    }

    // The controller in the given update mode: the queue's states, or a failing queue for 1.
    void setUpdateMode(int mode)
    {
        // The queue starts empty, and modes 84 and 85 leave it so. Those two differ only in the
        // supportedController argument, which the callers pass as false for 85.
        queue->setStates({});
        if (mode == 86)
            queue->setStates({"Pending"});
        // Modes 87 and 89 have the same finished queue; the MessageID set at the end of this
        // method tells them apart.
        if (mode == 87 || mode == 89)
            queue->setStates({"Completed"});
        if (mode == 88)
            queue->setStates({"InProgress"});
        // An item is pending here as well, but reading the queue fails with status 500, so the
        // mode cannot be taken from its states.
        if (mode == 1) {
            queue->setStates({"Pending"});
            queue->fail(true, {500, "", false, 100});
        }
        setSettings("MessageID", mode == 87 ? "TeskQueuedUpdateRebootRequired" : "TeskQueuedUpdateCompleted");
    }

    QString console;

private:
    std::vector<std::string> m_words;
    std::vector<char *> m_pointers;
    int m_argc = 0;
};

TEST_F(OnDemand, UpdateModeDecidesWhetherAndHowEachCommandRuns)
{
    struct Case
    {
        int mode;
        int index;
        bool runs;
        bool taskQueue;
    };
    // With nothing to do (84) or a legacy update (85) the deploying commands stop while STATUS
    // still runs. In modes 86 to 89 every command listed runs through the task queue, and in mode
    // 1 they run without it.
    const Case cases[] = {
        {84, CommandStage, false, false},   {84, CommandDeploy, false, false}, {84, CommandDeployReboot, false, false},
        {84, CommandStatus, true, true},    {85, CommandDeploy, false, false}, {85, CommandStatus, true, false},
        {86, CommandDeploy, true, true},    {86, CommandStatus, true, true},   {87, CommandDeployReboot, true, true},
        {87, CommandActivate, true, true},  {88, CommandStage, true, true},    {88, CommandSet, true, true},
        {89, CommandDeploy, true, true},    {89, CommandVerify, true, true},   {1, CommandDeploy, true, false},
        {1, CommandStatus, true, false},
    };
    for (const Case &c : cases) {
        setUpdateMode(c.mode);
        CNVTOOLSApplication &a = makeRun({}, c.mode != 85);
        // Starts as the opposite of the expected value, so a call that leaves the output parameter
        // untouched fails the check.
        bool taskQueue = !c.taskQueue;
        EXPECT_EQ(a.checkUpdateModeForCommand(c.index, taskQueue), c.runs) << c.mode << " " << c.index;
        EXPECT_EQ(taskQueue, c.taskQueue) << c.mode << " " << c.index;
        EXPECT_TRUE(loggedInfo(QStringLiteral("Mode of update is detected as %1.").arg(c.mode))) << c.mode;
    }
    EXPECT_TRUE(loggedInfo("No action needed, firmware deployment request and Tesk task queue both are empty."));
    EXPECT_TRUE(loggedInfo("A legacy update is initiated on a VMWare system. Skipping the request"));
}

TEST_F(OnDemand, CommandsRunOrStopByTheUpdateMode)
{
    struct Case
    {
        int mode;
        const char *word;
        int result;
        const char *shownLine; // empty: none asked for
    };
    // The same word ends differently by mode: "-deploy" stops with kNoActionNeeded in 84, gets to
    // the queued walk in 86, 87 and 89, and in mode 1 passes the mode check only to be stopped
    // later with 15.
    const Case cases[] = {
        {84, "-stage", kNoActionNeeded, "No action needed, firmware deployment request and Tesk task queue both are empty."},
        {84, "-deploy", kNoActionNeeded, ""},
        {84, "-status", 0, ""},
        {85, "-deployreboot", kNoActionNeeded, "Firmware update request is not supported"},
        {85, "-status", 0, ""},
        {86, "-deploy", 1, kQueuedWalkRan},
        {87, "-deploy", 1, kQueuedWalkRan},
        {88, "-stage", 1, "Tesk queued updates mode is enabled, staging operation is not required"},
        {89, "-deploy", 1, kQueuedWalkRan},
        {1, "-deploy", 15, "Current deploy status is Idle. Deployment not allowed"}, // DEPLOY's own gate
    };
    for (const Case &c : cases) {
        setUpdateMode(c.mode);
        EXPECT_EQ(run({QLatin1String(c.word)}, c.mode != 85), c.result) << c.mode << " " << c.word;
        if (*c.shownLine) {
            EXPECT_TRUE(shown(QLatin1String(c.shownLine))) << console.toStdString();
        }
    }
}

TEST_F(OnDemand, PendingQueueResetsOnlyTheAdministratorsRequest)
{
    struct Case
    {
        int mode;
        const char *requestor;
        bool reset;
    };
    // The reset needs both mode 86 and the administrator as requestor, whose name is matched
    // without regard to case. The same requestor in modes 87 and 88 changes nothing.
    for (const Case &c : {Case{86, "os administrator", true}, Case{86, "NVMexar", false},
                          Case{87, "OS Administrator", false}, Case{88, "OS Administrator", false}}) {
        setUpdateMode(c.mode);
        setRequestor(c.requestor);
        // Set after the mode and before the check, so that a reset shows as a change from "Staged"
        // to "Idle".
        setSettings("RequestStatus", "Staged");
        bool taskQueue = false;
        // The command may run in all four cases; only the record tells whether the request was
        // reset.
        EXPECT_TRUE(makeRun({}).checkUpdateModeForCommand(CommandStatus, taskQueue));
        EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"].asString(), c.reset ? "Idle" : "Staged")
            << c.mode << " " << c.requestor;
    }
}

TEST_F(OnDemand, RefusedCommandLines)
{
    struct Case
    {
        QStringList words;
        bool esxi700;
        const char *message;
    };
    // "--silent" alone is refused because nothing is left once it is dropped, while "--SILENT" is
    // not dropped and counts as a surplus word. The ESXi 7.0 host refuses "-stop" and "-register"
    // with a message of its own, in either spelling of the stop word.
    const Case cases[] = {
        {{"-nosuchcommand"}, false, kInvalid},
        {{"--silent"}, false, kInvalid},
        {{}, false, kInvalid},
        {{"-version", "--SILENT"}, false, kInvalid},
        {{"-stop"}, true, "Command not allowed."},
        {{"/STOP"}, true, "Command not allowed."},
        {{"-register"}, true, "Command not allowed."},
        {{"-stop", "now"}, false, kInvalid},
    };
    for (const Case &c : cases) {
        // Set for each case in both directions, since the value would otherwise carry over from
        // the case before.
        setEsxi700Host(c.esxi700);
        EXPECT_EQ(run(c.words), 1) << c.words.join(' ').toStdString();
        // The whole console is compared, so a refused command line prints its one message and
        // nothing more.
        EXPECT_EQ(console, QLatin1String(c.message) + QLatin1Char('\n')) << c.words.join(' ').toStdString();
        EXPECT_TRUE(loggedInfo(QLatin1String(c.message)));
    }
}

TEST_F(OnDemand, SilentAndInstallerWordsAreDroppedOnlyInLowerCase)
{
    EXPECT_EQ(run({QStringLiteral("-version"), QStringLiteral("--silent")}), 0);
    // Repeated installer words are all removed, not just the first.
    EXPECT_EQ(run({QStringLiteral("-version"), QStringLiteral("-installer"), QStringLiteral("-installer")}), 0);
    EXPECT_TRUE(loggedInfo("Detected Installer parameter, truncating it to -version"));
    EXPECT_EQ(run({QStringLiteral("-version"), QStringLiteral("-INSTALLER")}), 1);
    EXPECT_TRUE(shown(QLatin1String(kInvalid)));
    // The log line shows what is left of the command line: the lower case word is gone and
    // "-INSTALLER" remains, which then makes the command invalid.
    EXPECT_TRUE(loggedInfo("Detected Installer parameter, truncating it to -version -INSTALLER"));
}

TEST_F(OnDemand, TheInstallerLogLineHidesThePassword)
{
    run(QStringList{QStringLiteral("-installer"), QStringLiteral("-status"), QStringLiteral("TeskUserName=admin"),
                    QStringLiteral("TESKPASSWORD=") + QLatin1String(sessiontest::kPassword)});
    // The loop alone would also pass if the line had never been logged, so found makes sure that
    // it was.
    bool found = false;
    for (const QString &message : rawMessages(CLogger::Info)) {
        EXPECT_FALSE(message.contains(QLatin1String(sessiontest::kPassword))) << message.toStdString();
        // The text is compared as the log file holds it. This beginning has 88 characters and so
        // fits into one log line of 100; a longer one could meet a line break and fail to match.
        found = found || message.startsWith(QLatin1String("Detected Installer parameter, truncating it to -status "
                                                          "TeskUserName=admin TESKPASSWORD=*"));
    }
    EXPECT_TRUE(found);
}

TEST_F(OnDemand, RecoveryMarkerWhileTheServiceRuns)
{
    // The faked process list shows a running service, which together with the marker file makes up
    // the state under test.
    CHostFakes fakes(root.path());
    fakes.answer("ps", {"-fC", "vyn"},
                 "UID PID PPID C STIME TTY TIME CMD\nroot 100 1 0 10:00 ? 00:00:01 /opt/vyn/bin/vyn /svc\n");
    root.make(QStringLiteral("/usr/local/vyn"));
    QFile marker(root.path() + QLatin1String(kRecoveryMarker));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    for (const char *word : {"-status", "-stage", "-register", "-set"}) {
        QStringList words{QLatin1String(word)};
        if (words[0] == QLatin1String("-set"))
            words << QStringLiteral("mode=autostage");
        EXPECT_EQ(run(words), 1) << word;
        EXPECT_TRUE(shown(QStringLiteral("VYN initialization is in progress, please retry the command later.")))
            << word;
    }
    // HELP and VERSION are not held back by the marker. The check after them sees only the output
    // of the latest run, that of "-version".
    EXPECT_EQ(run({QStringLiteral("-help")}), 0);
    EXPECT_EQ(run({QStringLiteral("-version")}), 0);
    EXPECT_FALSE(shown(QStringLiteral("VYN initialization is in progress, please retry the command later.")));
    // The refused runs must leave the marker in place.
    EXPECT_TRUE(QFile::exists(marker.fileName()));
}

TEST_F(OnDemand, LogGatheringFlagOfDeployAndConfigure)
{
    struct Case
    {
        QStringList words;
        bool bootEnvironment;
        bool gathering;
    };
    // The one BIOS task is done already: CONFIGURE gives 0 in the boot environment, 1 outside.
    const Case cases[] = {
        {{"-deploy"}, false, true},
        {{"-configure", "options=BIOS"}, false, true},
        {{"-configure", "options=BIOS"}, true, false},
        {{"-status"}, false, false},
    };
    Json::Value tasks = service->resource(kApplianceTasks);
    tasks["TaskSettings"][0]["Properties"]["TaskResults"]["TaskState"] = "Activated";
    service->putResource(tasks);
    // The same tasks are served at a second address too, so the copy takes that address as its own
    // id before it is seeded there.
    tasks["@odata.id"] = kTaskSettings;
    seed(kTaskSettings, tasks);
    setUpdateMode(84);
    for (const Case &c : cases) {
        // The flag outlives a run, so without this a case that expects false would see the value
        // of the one before.
        setLogGatheringRequested(false);
        run(c.words, true, false, c.bootEnvironment);
        EXPECT_EQ(isLogGatheringRequested(), c.gathering)
            << c.words.join(' ').toStdString() << " " << c.bootEnvironment;
        if (c.bootEnvironment) {
            EXPECT_TRUE(shown("No configuration requested for bios; skipping configuration for bios"))
                << console.toStdString();
        }
    }
}

TEST_F(OnDemand, MiniIsoLeavesTheOperationModeOfflineAfterEveryCommandButDeregister)
{
    struct Case
    {
        QStringList words;
        bool offline;
    };
    const Case cases[] = {
        {{"-status"}, true},       // ran
        {{"-stage"}, true},        // refused by the update mode
        {{"-version"}, true},      // prepared by nothing
        {{"-nosuchword"}, false},  // refused by the parser
        {{"-deregister"}, false},  // the one exception; last, as it removes the agent's pages
    };
    setUpdateMode(84);
    for (const Case &c : cases) {
        // Put back for each case, since the case before may have left the mode offline.
        setSettings("OperationMode", "Online");
        run(c.words, true, true);
        // Only the value "Offline" is tested for, so the cases that expect false accept anything
        // else.
        EXPECT_EQ(service->resource(kSettings)["OperationMode"].asString() == "Offline", c.offline)
            << c.words.join(' ').toStdString();
    }
    EXPECT_TRUE(loggedInfo("Setting operation mode to offline after command completion in MINI ISO"));
}

// A session that the run had opened is ended by every command but HELP, VERSION and CLEARTESKCREDS;
// no run opens one of its own, so no other session is deleted.
TEST_F(OnDemand, SessionEndsAfterEveryCommandButHelpVersionAndClearTeskCreds)
{
    struct Case
    {
        QStringList words;
        bool ended;
    };
    // The session ends even when the command never ran: "-stage" is stopped by the update mode and
    // "-bogus" by the parser.
    const Case cases[] = {
        {{"-help"}, false},  {{"-version"}, false}, {{"-clearteskcreds"}, false},
        {{"-status"}, true}, {{"-stage"}, true},    {{"-bogus"}, true},
    };
    // Counts the DELETE requests to any address, so a session deleted under an unexpected address
    // is noticed as well.
    const auto deletes = [this] {
        size_t count = 0;
        for (const auto &request : service->requests())
            count += request.method == "DELETE";
        return count;
    };
    setUpdateMode(84);
    for (const Case &c : cases) {
        CNVTOOLSApplication &a = makeRun(c.words);
        // Giving the adapter a location makes the run behave as if it had opened that session.
        a.zepAdapter()->setToolSessionLocation(QLatin1String(kToolSession));
        // The simulator's request list grows over all cases, so each one compares with the count
        // taken just before its run.
        const size_t before = hits("DELETE", kToolSession);
        standardOutputOf([&] { a.runOnDemandCommand(); });
        EXPECT_EQ(hits("DELETE", kToolSession) > before, c.ended) << c.words.join(' ').toStdString();
    }
    CNVTOOLSApplication &a = makeRun({QStringLiteral("-status")});
    const size_t before = deletes();
    standardOutputOf([&] { a.runOnDemandCommand(); });
    EXPECT_EQ(deletes(), before) << "a run without a session of its own sends no DELETE";
}

TEST_F(OnDemand, ADisabledAutoModeIsSetBackToAutostageByCommandsOtherThanSetStopAndStart)
{
    struct Case
    {
        const char *mode;
        const char *serviceState;
        QStringList words;
        bool reset;
    };
    // The reset needs an auto mode and a disabled service, both matched without regard to case.
    // Changing one thing at a time prevents it: the SET command, a running service, or the
    // on-demand mode.
    const Case cases[] = {
        {"AutoDeploy", "disabled", {"-status"}, true},
        {"autostage", "Disabled", {"-clearstaging"}, true},
        {"autodeploy", "Disabled", {"-set", "PollingIntervalInMinutes=10"}, false},
        {"autodeploy", "Running", {"-status"}, false},
        {"ondemand", "Disabled", {"-status"}, false},
    };
    setUpdateMode(84);
    for (const Case &c : cases) {
        for (const char *member : {"Mode", "ServiceState"}) {
            // Comparing as QByteArray looks at the characters; == on two plain char pointers would
            // compare addresses.
            const char *value = QByteArray(member) == "Mode" ? c.mode : c.serviceState;
            setRecordMember(kVYNData, member, value);
            Json::Value r = service->resource(kRoot);
            r[member] = value;
            seed(kRoot, r);
        }
        // The reset is recognised by this log entry. The log keeps growing from case to case, so
        // only a rise in the count says something about this run. White space is ignored in the
        // comparison, the closing line break included.
        const int before = loggedCount(CLogger::Info, "command object is created successfully \n");
        run(c.words);
        EXPECT_EQ(loggedCount(CLogger::Info, "command object is created successfully \n") > before, c.reset)
            << c.mode << " " << c.serviceState << " " << c.words.join(' ').toStdString();
    }
}

TEST_F(OnDemand, TheServiceWordOfASelfUpdateSynchronisesAnOfflineProvider)
{
    // messages() removes all white space, so the beginning searched for has to be squeezed in the
    // same way.
    const auto providerSyncs = [this] {
        int count = 0;
        for (const QString &message : messages(CLogger::Info))
            count += message.startsWith(squeezed(QStringLiteral("The provider type from ZEP is")));
        return count;
    };
    for (const char *operationMode : {"offline", "Online"}) {
        setSettings("OperationMode", operationMode);
        const int before = providerSyncs();
        // The word is refused as invalid with 1 in both modes, yet with the offline mode the
        // provider is synchronised all the same.
        EXPECT_EQ(run({QStringLiteral("/SVC")}), 1);
        EXPECT_EQ(providerSyncs() > before, QByteArray(operationMode) == "offline") << operationMode;
        EXPECT_TRUE(shown(QLatin1String(kInvalid)));
    }
}

} // namespace
