// The reboot executor's gate over the override, the mini image, the requestor in task-queue mode,
// the request state, the boot time saved at deploy time against the host's, and the update mode.
#include "rebootcommandexecutor_itest_support.h"

namespace {

using namespace reboottest;

// Checks when the reboot executor lets its command run, mostly through a table in which each row
// sets up the host, the root and Settings values and the flags, then calls isCommandAllowed(). A
// row states the answer and also the text shown and the message left in Settings, since a refusal
// can be told on the console, in the message, or not at all. Two further tests cover what the
// override logs and how a detected reboot reaches the audit.
constexpr int kUptime = 3600;
const char kDetected[] = "Reboot detected. Use -verify command to move the state to activated";
const char kStaged[] = "Current deploy status is Staged. Activation cannot be performed.";
const char kUnchanged[] = "TeskQueuedUpdateCompleted"; // the fixture's message

// The fields up to subOperation are inputs and the last three are expectations. Rows are filled by
// position, so a new field needs a value in every row.
struct Row
{
    bool override;
    bool miniIso;
    const char *requestor;
    bool taskQueue;
    bool rebootAllowed;
    const char *status;
    // LastBootUptime: the text itself, or when null the boot time this many seconds before the host's.
    const char *lastBoot;
    // Used only when lastBoot is null. With 121 the saved boot time lies 121 seconds before the
    // host's, which is one second past the margin.
    int secondsBeforeBoot;
    // When false, the host's uptime is left unanswered, and even a saved time 600 seconds off does
    // not count as a reboot.
    bool hostGivesUptime;
    const char *mode;
    const char *subOperation;
    bool allowed;
    // Compared with the trimmed console, so an empty text means that nothing was printed.
    const char *shown;
    const char *message; // Settings MessageID afterwards
};

// Earlier rules win over later ones: the override beats a detected reboot, and the requestor's
// rule in task-queue mode beats the state. Requestor and status match in any case. A difference of
// 120 seconds still passes and 121 counts as a reboot. The mini image lets a "Staged" request
// through but still refuses after a detected reboot.
const Row kRows[] = {
    // The override passes whatever the rest.
    {true, false, "Tesk Relaykit", false, true, "Staged", nullptr, 60, true, "ondemand", "", true, "", kUnchanged},
    {true, false, "Tesk Relaykit", false, false, "InstalledPendingReboot", nullptr, 121, true, "autodeploy", "", true,
     "", kUnchanged},
    // The requestor in task-queue mode answers the reboot-allowed flag, showing nothing.
    {false, false, "os administrator", true, true, "Staged", nullptr, 60, true, "ondemand", "", true, "", kUnchanged},
    {false, false, "os administrator", true, false, "InstalledPendingReboot", nullptr, 60, true, "ondemand", "",
     false, "", kUnchanged},
    // On the mini image the state checks apply instead.
    {false, true, "OS Administrator", true, true, "InstalledPendingReboot", nullptr, 121, true, "ondemand", "", false,
     kDetected, kUnchanged},
    {false, true, "OS Administrator", true, false, "InstalledPendingReboot", nullptr, 3, true, "ondemand", "", true, "",
     kUnchanged},
    {false, false, "OS Administrator", false, false, "Staged", nullptr, 60, true, "ondemand", "", false, kStaged,
     kUnchanged},
    // The boot time, in its margin of two minutes: a clock step forward since the deploy is no reboot.
    {false, false, "Tesk Relaykit", false, true, "installedpendingreboot", nullptr, 3, true, "ondemand", "", true, "",
     kUnchanged},
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", nullptr, 6, true, "ondemand", "", true, "",
     kUnchanged},
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", nullptr, 120, true, "ondemand", "", true, "",
     kUnchanged},
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", nullptr, 121, true, "ondemand", "", false,
     kDetected, kUnchanged},
    {false, false, "Tesk Relaykit", false, true, "installedpendingreboot", nullptr, 3600, true, "ondemand", "", false,
     kDetected, kUnchanged},
    // Without both boot times no reboot counts as detected.
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", "None", 0, true, "ondemand", "", true, "",
     kUnchanged},
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", "", 0, true, "ondemand", "", true, "",
     kUnchanged},
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", "2024", 0, true, "ondemand", "", true, "",
     kUnchanged},
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", nullptr, 600, false, "ondemand", "", true, "",
     kUnchanged},
    // What the appliance and the update mode allow.
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", nullptr, 3, true, "autodeploy", "Reboot", false,
     "", "HigherVYNModeIsNeeded"},
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", nullptr, 3, true, "autodeployreboot", "", false,
     "", "WaitingForUpdateManagerInstruction"},
    {false, false, "Tesk Relaykit", true, true, "InstalledPendingReboot", nullptr, 3, true, "AutoDeployReboot", "Deploy",
     false, "", "WaitingForUpdateManagerInstruction"},
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", nullptr, 3, true, "autodeployreboot",
     "StageDeployReboot", true, "", kUnchanged},
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", nullptr, 3, true, "autodeploy", "Ignore", true,
     "", kUnchanged},
    {false, false, "Tesk Relaykit", false, true, "InstalledPendingReboot", nullptr, 3, true, "ondemand", "", true, "",
     kUnchanged},
    // Any other state.
    {false, false, "Tesk Relaykit", false, true, "Staged", nullptr, 60, true, "ondemand", "", false, kStaged, kUnchanged},
    {false, true, "Tesk Relaykit", false, true, "Staged", nullptr, 60, true, "ondemand", "", true, "", kUnchanged},
};

TEST_F(RebootTest, TheGateDecidesByOverrideRequestorStateBootTimeAndMode)
{
    int row = 0;
    for (const Row &r : kRows) {
        // The row number counts from 0 and is the index in kRows.
        SCOPED_TRACE(testing::Message() << "row " << row++ << ": " << r.status << " " << r.requestor << " "
                                        << (r.lastBoot ? r.lastBoot : "") << " " << r.mode << " '" << r.subOperation
                                        << "'");
        freshFakes();
        if (r.hostGivesUptime)
            uptime(kUptime);
        // The environment belongs to the whole process, so the variable is cleared explicitly, or
        // a mini image row would affect those after it.
        if (r.miniIso)
            ::setenv("MINISOSOLVANE", "1", 1);
        else
            ::unsetenv("MINISOSOLVANE");
        // With the uptime of 3600 seconds the host's boot time is an hour ago, and the saved time
        // is moved back from there by the row's seconds.
        const QString lastBoot = r.lastBoot ? QString::fromLatin1(r.lastBoot)
                                            : bootTime(kUptime).addSecs(-r.secondsBeforeBoot).toString(kBootFormat);
        setRoot("OperationRequestor", r.requestor);
        setRoot("LastBootUptime", lastBoot.toStdString());
        setRoot("Mode", r.mode);
        setSettings("RequestStatus", r.status);
        setSettings("UpdateSubOperationAllowed", r.subOperation);
        // A known message is set first, so that a row expecting kUnchanged shows the gate wrote
        // none, while a refusal by the update mode replaces it.
        setSettings("MessageID", kUnchanged);
        auto reboot = make(false, r.taskQueue);
        reboot->setIsRebootAllowedFlag(r.rebootAllowed);
        if (r.override)
            reboot->setOverrideFlag(true);
        bool allowed = false;
        // The gate is called inside run() so that its console output is captured. Its answer
        // leaves through the reference, and the returned 0 has no meaning here.
        run([&] {
            allowed = reboot->isCommandAllowed();
            return 0;
        });
        EXPECT_EQ(allowed, r.allowed);
        EXPECT_EQ(console.trimmed(), QLatin1String(r.shown));
        EXPECT_EQ(controllerSettings()["MessageID"], r.message);
        EXPECT_EQ(controllerSettings()["RequestStatus"], r.status) << "the state stays";
    }
}

TEST_F(RebootTest, TheOverrideLogsTheSettingsItOverridesAndChangesNone)
{
    setRoot("Mode", "autostage");
    setSettings("UpdateSubOperationAllowed", "Stage");
    // Taken before the executor is made, so neither making it nor setting the flag may send a
    // request.
    const size_t before = total();
    auto reboot = make();
    reboot->setOverrideFlag(true);
    EXPECT_TRUE(reboot->isOverride());
    EXPECT_EQ(total(), before) << "nothing is sent";
    for (const char *line : {"Overriding the present VYN settings to perform reboot action due to reset server task",
                             "The present VYN mode value is (autostage)",
                             "The present suboperation allowed value is (Stage)"})
        EXPECT_TRUE(logged(CLogger::Info, QString::fromLatin1(line))) << line;
    // The mode is checked on the controller and the suboperation in the local record, and both
    // keep the values that were logged as overridden.
    EXPECT_EQ(controllerRoot()["Mode"], "autostage");
    EXPECT_EQ(record(kVYNSettingsData)["UpdateSubOperationAllowed"], "Stage");
}

TEST_F(RebootTest, TheRebootDetectedMessageReachesTheAuditAndTheMiniImageIsLogged)
{
    ::setenv("MINISOSOLVANE", "1", 1);
    uptime(kUptime);
    // Ten minutes before the host's boot time, well past the two-minute margin, so the gate
    // reports a reboot even on the mini image.
    setRoot("LastBootUptime", bootTime(kUptime).addSecs(-600).toString(kBootFormat).toStdString());
    auto reboot = make();
    run([&] { return int(reboot->isCommandAllowed()); });
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("MINISOSOLVANE flag is enabled")));
    bool audited = false;
    // Audit text is held back in the logger, so it is flushed before the buffers are searched.
    if (CLogger *logger = globalLogger())
        logger->flushAuditLog();
    // The message may share a buffer with other lines, so any buffer containing it is enough.
    for (const QString &buffer : audit.buffers)
        audited = audited || buffer.contains(QLatin1String(kDetected));
    EXPECT_TRUE(audited);
}

} // namespace
