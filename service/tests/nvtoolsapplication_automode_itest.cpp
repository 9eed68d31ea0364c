// One auto-mode run against the simulator: the deploy decision, the update modes' actions, the
// service state, the recovery marker, the component log, the system-details box, and the
// self-update check that holds the tick back.
#include "nvtoolsapplication_itest_support.h"

#include "taskqueue/teskqueuedupdateexecutor.h"

#include "fakes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace apptest;

const char kOsAdministrator[] = "OS Administrator";

// Several members exist twice, in a local record and in a resource of the simulated controller.
// setRoot and setSettings write the same value to both sides; a test that calls setRecordMember
// directly changes the local side alone.
class ApplicationAutoMode : public AppTest
{
protected:
    // The local root record and the controller's root with the member.
    void setRoot(const char *member, const Json::Value &value)
    {
        setRecordMember(kVYNData, member, value);
        // The whole resource is read, changed in one member and seeded again, so members set by
        // earlier calls survive.
        Json::Value r = service->resource(kRoot);
        r[member] = value;
        seed(kRoot, r);
    }
    void setSettings(const char *member, const Json::Value &value)
    {
        setRecordMember(kVYNSettingsData, member, value);
        Json::Value s = service->resource(kSettings);
        s[member] = value;
        seed(kSettings, s);
    }
    QString file(const QString &path) const { return root.path() + path; }
    // Opening for writing truncates, so a second call for the same path sets the new size rather
    // than appending. A size of 0 leaves an empty file, enough where just the existence counts.
    void write(const QString &path, qint64 size) const
    {
        root.make(QFileInfo(path).path());
        QFile f(file(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(int(size), 'x'));
    }
};

// For autodeploy and autodeployreboot the requestor decides first: with the OS administrator, in
// either case of letters, deployment runs in both states tried. With NVMexar the state counts:
// InstalledPendingReboot holds autodeploy back but not autodeployreboot, while Pending holds
// autodeployreboot back.
TEST_F(ApplicationAutoMode, DeployDecisionByModeStateAndRequestor)
{
    struct Case
    {
        const char *mode;
        const char *state;
        const char *requestor;
        int expected; // 0: the queued-update executor walked the empty queue
    };
    const Case cases[] = {
        {"AUTOSTAGE", "Staged", kOsAdministrator, 0},
        {"ondemand", "Staged", kOsAdministrator, 1},
        {"automatic", "Staged", kOsAdministrator, 1},
        {"autodeploy", "Staged", "NVMexar", 0},
        {"autodeploy", "installing", "Tesk Relaykit", 0},
        {"autodeploy", "Scheduled", "NVMexar", 0},
        {"autodeploy", "InstalledPendingReboot", "NVMexar", 1},
        {"autodeploy", "InstalledPendingReboot", kOsAdministrator, 0},
        {"AutoDeployReboot", "installedpendingreboot", "NVMexar", 0},
        {"autodeployreboot", "Pending", "NVMexar", 1},
        {"autodeployreboot", "Pending", "os administrator", 0},
    };
    CNVTOOLSApplication &a = makeApp();
    // One application serves the whole table, so the decision has to read mode, requestor and
    // state from the records at each call and not keep them from construction.
    for (const Case &c : cases) {
        setRecordMember(kVYNData, "Mode", c.mode);
        setRecordMember(kVYNData, "OperationRequestor", c.requestor);
        setRecordMember(kVYNSettingsData, "RequestStatus", c.state);
        EXPECT_EQ(a.runAutoModeDeploy(), c.expected) << c.mode << " " << c.state << " " << c.requestor;
    }
    EXPECT_TRUE(loggedInfo("auto mode is AUTOSTAGE : nothing to be done"));
    EXPECT_TRUE(loggedInfo("Execute deploy or deployreboot command to deploy the components in the task queue or "
                           "change the auto mode to autodeploy or autodeployreboot."));
    EXPECT_TRUE(logged(CLogger::Error, "Mode is not auto mode, exiting"));
    EXPECT_TRUE(logged(CLogger::Error, "Unknown Auto mode : automatic"));
    EXPECT_TRUE(loggedInfo("Operation Requestor is NVMexar and Request state is InstalledPendingReboot, not starting "
                           "deployment"));
    // Seven rows give 0 but six deployments are logged: the AUTOSTAGE row succeeds without
    // deploying.
    EXPECT_EQ(loggedCount(CLogger::Info, "Performing deployment\n"), 6);
}

// With an update pending in the queue, the tick does not stop at the staged request: it sets the
// status back to Idle in the local record and performs the deployment.
TEST_F(ApplicationAutoMode, PendingQueuedUpdateResetsTheAdministratorsRequestAndDeploys)
{
    queue->setStates({"Pending"});
    setRoot("Mode", "autodeploy");
    setSettings("RequestStatus", "Staged");

    makeApp().runAutoMode();

    EXPECT_TRUE(loggedInfo("Mode of update is detected as 86."));
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"].asString(), "Idle");
    EXPECT_TRUE(loggedInfo("Performing deployment\n"));
}

TEST_F(ApplicationAutoMode, CompletedQueueRepairsTheRebootOptions)
{
    struct Case
    {
        const char *action;
        bool rewritten;
    };
    queue->setStates({"Completed"});
    // The comparison respects case: "ifneeded" is rewritten although "IfNeeded" is kept. A rewrite
    // replaces the options as a whole, so the delay goes from 120 to 60 and the message changes
    // too; otherwise all three values stay as set.
    for (const Case &c : {Case{"Always", true}, Case{"ifneeded", true}, Case{"No", false}, Case{"IfNeeded", false}}) {
        Json::Value options;
        options["Action"] = c.action;
        options["DelaySeconds"] = 120;
        options["RebootMessage"] = "later";
        setSettings("RebootOptions", options);
        setRoot("LastBootUptime", "20260101120000");

        makeApp().runAutoMode();

        const Json::Value stored = service->resource(kSettings)["RebootOptions"];
        EXPECT_EQ(stored["Action"].asString(), c.rewritten ? "IfNeeded" : c.action) << c.action;
        EXPECT_EQ(stored["DelaySeconds"].asInt(), c.rewritten ? 60 : 120) << c.action;
        EXPECT_EQ(stored["RebootMessage"].asString(), c.rewritten ? "Rebooting this server" : "later") << c.action;
        // The repair must reach the local record as well as the controller, or the two sides would
        // disagree about the reboot.
        EXPECT_EQ(record(kVYNSettingsData)["RebootOptions"]["Action"].asString(), c.rewritten ? "IfNeeded" : c.action);
        // The boot time is reset in all four cases, whether or not the options were rewritten.
        EXPECT_EQ(record(kVYNData)["LastBootUptime"].asString(), "None");
        // Ends this case's application, so the next one starts from the newly seeded settings with
        // nothing carried over.
        app.reset();
    }
    EXPECT_TRUE(loggedInfo("No action needed, Tesk queued firmware/software update is completed."));
}

TEST_F(ApplicationAutoMode, ServiceStateFollowsTheMode)
{
    for (const char *mode : {"ondemand", "autostage"}) {
        setRoot("Mode", mode);
        makeApp().runAutoMode();
        // In ondemand mode the tick reports the service as Disabled, in autostage as Running, both
        // on the controller and in the local record.
        const char *expected = QByteArray(mode) == "ondemand" ? "Disabled" : "Running";
        EXPECT_EQ(service->resource(kRoot)["ServiceState"].asString(), expected);
        EXPECT_EQ(record(kVYNData)["ServiceState"].asString(), expected);
        app.reset();
    }
    EXPECT_TRUE(loggedInfo("No action needed, firmware deployment request is empty and Tesk queue is empty."));
}

TEST_F(ApplicationAutoMode, UnchangedServiceStateWritesNothingAndStoppedClearsIsRead)
{
    setRoot("ServiceState", "Running");
    writeRecord(QLatin1String(kDetails),
                parsed("{\"teskname\": \"localtesk\", \"username\": \"admin\", \"isread\": true}"));
    CNVTOOLSApplication &a = makeApp();
    // Counted after the application is built, so that requests made during its start do not hide
    // one made by setServiceState.
    const size_t requests = total();

    // The stored state is "Running", so the comparison ignores case. An equal state ends the call
    // early: no request goes out, and isread keeps its value.
    EXPECT_EQ(a.setServiceState(QStringLiteral("running")), 0);
    EXPECT_EQ(total(), requests);
    EXPECT_TRUE(record(QLatin1String(kDetails))["isread"].asBool());

    // A real change is sent to the controller, and for "Stopped" isread in the details record is
    // cleared as well. The user name staying shows that the record is updated, not written anew.
    EXPECT_EQ(a.setServiceState(QStringLiteral("Stopped")), 0);
    EXPECT_EQ(service->resource(kRoot)["ServiceState"].asString(), "Stopped");
    EXPECT_FALSE(record(QLatin1String(kDetails))["isread"].asBool());
    EXPECT_EQ(record(QLatin1String(kDetails))["username"].asString(), "admin");
    EXPECT_TRUE(loggedInfo("Successfully set the isread flag to false"));
}

// The marker's existence starts the recovery. If deploy finish fails, the tick ends before the
// mode is detected and both files stay, so the next tick tries again. Once it succeeds, the marker
// is removed and the same tick goes on to the mode.
TEST_F(ApplicationAutoMode, RecoveryMarkerRunsDeployFinishWhoseFailureSkipsTheRest)
{
    const QString marker = QStringLiteral("/usr/local/vyn/vyn_recovery.dat");
    const QString configuration = QStringLiteral("/usr/local/vyn/vyn_cfg.dat");
    write(marker, 0);
    write(configuration, 1); // a value before any keyword: the import fails
    makeApp().runAutoMode();
    EXPECT_TRUE(loggedInfo("Performing recovery of initialisation"));
    EXPECT_FALSE(loggedInfo("Mode of update is detected as 84."));
    EXPECT_TRUE(QFileInfo::exists(file(marker)));
    EXPECT_TRUE(QFileInfo::exists(file(configuration)));

    // Without a configuration file there is nothing to import, so the second attempt can succeed.
    QFile::remove(file(configuration));
    app->runAutoMode();
    EXPECT_EQ(loggedCount(CLogger::Info, "Performing recovery of initialisation"), 2);
    EXPECT_TRUE(loggedInfo("Mode of update is detected as 84."));
    EXPECT_FALSE(QFileInfo::exists(file(marker)));
}

// Another process's hold of the run lock, taken at once and kept until the holder ends.
class COtherRunLockHolder
{
public:
    // Returns after the child has reported whether it got the lock, so a test can rely on isHeld()
    // at once. If a pipe or the fork fails, isHeld() stays false.
    explicit COtherRunLockHolder(const QString &lockFile)
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(m_release) != 0)
            return;
        const QByteArray path = QFile::encodeName(lockFile);
        m_child = ::fork();
        if (m_child == 0) {
            // Only the parent's end of the release pipe may keep it open, so that its close ends the hold.
            ::close(m_release[1]);
            ::close(ready[0]);
            // The child opens the file itself: a flock lock belongs to the open file description,
            // and one inherited through fork would be shared with the parent instead of standing
            // against it.
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT, 0600);
            const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
            (void)::write(ready[1], &held, 1);
            // Blocks here, holding the lock, until the parent closes its end of the release pipe
            // and the read meets the end of file.
            char end;
            (void)::read(m_release[0], &end, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(m_release[0]);
        char held = 0;
        // If the child died before writing, or the fork failed, no write end of this pipe is left
        // open, so the read returns 0 instead of blocking and the lock counts as not held.
        m_held = ::read(ready[0], &held, 1) == 1 && held == 1;
        ::close(ready[0]);
    }
    ~COtherRunLockHolder()
    {
        ::close(m_release[1]);
        // Waiting for the child's end ensures that the lock is free when the destructor returns,
        // and leaves no zombie. The test for a positive pid matters because waitpid with -1 would
        // wait for any child.
        if (m_child > 0)
            ::waitpid(m_child, nullptr, 0);
    }
    bool isHeld() const { return m_held; }

private:
    // Once the constructor is through, the parent has just the write end, index 1, open. The -1
    // start values cover a constructor that returned early.
    int m_release[2] = {-1, -1};
    pid_t m_child = -1;
    bool m_held = false;
};

// A stage or deploy that an ended process left behind is repaired before the tick decides what to do;
// one whose process still holds the run lock is left to it.
TEST_F(ApplicationAutoMode, AnInterruptedRunIsRepairedBeforeTheDecision)
{
    struct Case
    {
        const char *state;
        bool heldElsewhere;
        const char *after;
        const char *message;
    };
    const Case cases[] = {
        {"Staging", false, "StageFailed", "RecoveryStageFailed"},
        {"installing", false, "InstallFailed", "RecoveryDeployFailed"},
        {"Installing", true, "Installing", "Success"},
        {"Staging", true, "Staging", "Success"},
    };
    CHostFakes fakes(root.path());
    // The process list is a heading without entries, so the repair finds no running process in it
    // and the run lock alone makes the difference between the rows.
    fakes.answer("ps", {}, "  PID TTY          TIME CMD\n");
    CNVTOOLSApplication &a = makeApp();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.state) + (c.heldElsewhere ? " held elsewhere" : ""));
        setSettings("RequestStatus", c.state);
        // Set back for each row, so a message from the row before cannot satisfy the check, and
        // "Success" in the held rows shows that nothing was touched.
        setSettings("MessageID", "Success");
        // Declared inside the loop body, so the other process lets go of the lock before the next
        // row starts.
        std::unique_ptr<COtherRunLockHolder> holder;
        if (c.heldElsewhere) {
            holder = std::make_unique<COtherRunLockHolder>(root.path() + "/opt/vyn/vital/run.lock");
            ASSERT_TRUE(holder->isHeld());
        }
        a.runAutoMode();
        EXPECT_EQ(service->resource(kSettings)["RequestStatus"].asString(), c.after);
        EXPECT_EQ(service->resource(kSettings)["MessageID"].asString(), c.message);
    }
}

// Pins the boundary to the byte: a log of 1,048,575 bytes stays, one of 1,048,576, exactly 1 MiB,
// is deleted.
TEST_F(ApplicationAutoMode, ComponentLogAboveTheLimitIsDeleted)
{
    const QString log = QStringLiteral("/var/rmz/Component.log");
    write(log, 1048575);
    CNVTOOLSApplication &a = makeApp();
    a.runAutoMode();
    EXPECT_TRUE(QFileInfo::exists(file(log)));
    write(log, 1048576);
    a.runAutoMode();
    EXPECT_FALSE(QFileInfo::exists(file(log)));
}

TEST_F(ApplicationAutoMode, StaleControllerErrorIsClearedWhenTheRunStarts)
{
    ctrlsim::CRedfishScript failure = script("PATCH", 400, 3, kSettings);
    failure.messageId = "Stale.1.0.Failure";
    service->script(failure);
    make();
    QString etag;
    CHIntent body;
    body.setString(QStringLiteral("Mode"), QStringLiteral("x"));
    // This patch meets the scripted failure, which leaves its message id in static state that no
    // application object owns. The assertion below makes sure there is an old error to clear.
    adapter->patchResource(body, QLatin1String(kSettings), etag);
    ASSERT_EQ(CZEPAdapter::teskErrorMessageId(), QStringLiteral("Stale.1.0.Failure"));

    makeApp().runAutoMode();
    // Checks just that the old id is gone, not that the id is empty, because requests of the run
    // itself may set another.
    EXPECT_NE(CZEPAdapter::teskErrorMessageId(), QStringLiteral("Stale.1.0.Failure"));
}

TEST_F(ApplicationAutoMode, DetailsBoxIsOneHundredCharactersWide)
{
    CHostFakes fakes(root.path());
    fakes.answer("vmware", {"-v"}, "VMware ESXi 7.0.3 build-21930508\n");
    makeApp().printSystemDetails();
    const QStringList box = rawMessages(CLogger::Info).filter(QStringLiteral("OS and Tesk details:"));
    ASSERT_EQ(box.size(), 1);
    // The box is logged as a single message of seven lines: the title, a rule, four rows and a
    // closing rule. Trimming first keeps outer line breaks from adding empty lines to the count.
    const QStringList lines = box[0].trimmed().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 7);
    EXPECT_EQ(lines[0], QStringLiteral("OS and Tesk details:"));
    EXPECT_EQ(lines[1], QString(100, QLatin1Char('-')));
    EXPECT_EQ(lines[6], QString(100, QLatin1Char('-')));
    const QStringList rows{QStringLiteral("TESK Type: Tesk5"), QStringLiteral("Firmware Version: "),
                           QStringLiteral("OS Name: VMware ESXi"), QStringLiteral("OS Version: 7.0.3")};
    for (int row = 0; row < 4; ++row) {
        // The rows start at index 2, behind the title and the rule. Both bars are part of the 100
        // characters, so the padding has to shrink as the text grows.
        const QString &line = lines[row + 2];
        EXPECT_EQ(line.size(), 100) << line.toStdString();
        EXPECT_TRUE(line.startsWith(QStringLiteral("|          ") + rows[row])) << line.toStdString();
        EXPECT_TRUE(line.endsWith(QLatin1Char('|')));
    }
    // The firmware version comes from the simulated controller, so its form is checked, digits, a
    // point and two digits, and not a fixed number.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("Firmware Version: \\d+\\.\\d\\d ")).match(lines[3]).hasMatch());
}

TEST_F(ApplicationAutoMode, NoDetailsBoxWhenNeitherVersionCanBeRead)
{
    CNVTOOLSApplication &a = makeApp();
    // Stopped after the application is built, so that its start still finds a controller and just
    // the reading of the versions fails.
    sim->stop();
    a.printSystemDetails();
    EXPECT_TRUE(messages(CLogger::Info).filter(QStringLiteral("OSandTeskdetails:")).isEmpty());
}

// The status decides first: "inprogress" gives true whatever else is set, "Completed" gives false.
// With "None", the self-update flag and a living process are both required. Then the administrator
// needs a pending queue or an installing request, while for NVMexar a pending queue is not enough
// and the request itself must be installing.
TEST_F(ApplicationAutoMode, SelfUpdateInProgressDecision)
{
    struct Case
    {
        const char *status;
        bool selfUpdate;
        const char *requestor;
        const char *queueState; // empty: an empty queue
        const char *requestStatus;
        int processId;
        bool expected;
    };
    const int alive = int(::getpid());
    // Far above 4,194,304, the highest pid limit Linux allows, so no process can have this number.
    // The rows with 0 and -5 matter for another reason: kill() takes such values for process
    // groups, so a check built on it could find them alive.
    const int dead = 999999999;
    const Case cases[] = {
        {"inprogress", false, kOsAdministrator, "", "Idle", 0, true},
        {"Completed", true, kOsAdministrator, "Pending", "Installing", alive, false},
        {"None", false, kOsAdministrator, "Pending", "Installing", alive, false},
        {"None", true, kOsAdministrator, "Pending", "Idle", alive, true},
        {"None", true, "os administrator", "Pending", "Idle", dead, false},
        {"None", true, kOsAdministrator, "Pending", "Installing", 0, false},
        {"None", true, kOsAdministrator, "Pending", "Installing", -5, false},
        {"None", true, kOsAdministrator, "", "installing", alive, true},
        {"None", true, kOsAdministrator, "", "Staged", alive, false},
        {"None", true, "NVMexar", "Pending", "Installing", alive, true},
        {"None", true, "NVMexar", "Pending", "Idle", alive, false},
        {"None", true, "NVMexar", "Pending", "Installing", dead, false},
    };
    CNVTOOLSApplication &a = makeApp();
    for (const Case &c : cases) {
        setRecordMember(kVYNData, "SelfUpdateStatus", c.status);
        setRecordMember(kVYNData, "IsSelfUpdate", c.selfUpdate);
        setRecordMember(kVYNData, "OperationRequestor", c.requestor);
        setRecordMember(kVYNData, "NVKOLPID", c.processId);
        setRecordMember(kVYNSettingsData, "RequestStatus", c.requestStatus);
        queue->setStates(*c.queueState ? std::vector<std::string>{c.queueState} : std::vector<std::string>{});
        EXPECT_EQ(a.isSelfUpdateInProgress(), c.expected)
            << c.status << " " << c.selfUpdate << " " << c.requestor << " queue " << c.queueState << " "
            << c.requestStatus << " " << c.processId;
    }
}

} // namespace
