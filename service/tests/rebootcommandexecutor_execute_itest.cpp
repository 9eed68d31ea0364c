// The reboot executor's run: the reboot action, the operator's confirmation, the states written
// around the reboot request, the request itself as the host gets it, and a refused request with
// the maintenance mode recorded.
#include "rebootcommandexecutor_itest_support.h"

#include <functional>

namespace {

using namespace reboottest;

// Runs the reboot executor against a simulated controller and faked host commands, and checks the
// exit code, the console, the recorded request state and the exact arguments the host received. A
// run confirms with the operator where asked to, records "Activating", and only then requests the
// reboot, so a failure at any earlier step must leave the list of reboot calls empty. In these
// tests 34 is the result of an accepted reboot, 1 of one not carried out, and 56 of one the host
// refused or did not finish. The RebootRun fixture starts with a host that accepts, and tests of a
// refusal replace that answer.
const QString kQuestion = QStringLiteral("Ready to activate need to reboot the server proceed with reboot?[yes/no]:");
// The delay is part of the text, so this fits only runs that use 60 seconds.
const QString kAccepted = QStringLiteral("System is going to be rebooted in 60 seconds");
const QString kAborted = QStringLiteral("Activate aborted");
// The arguments as the host receives them, one list element each and without shell quoting. The
// delay is at index 4 and the message is the last element.
const QStringList kDefaultRequest{"system", "shutdown", "reboot", "-d", "60", "-r", "Rebooting this server"};

// The defaults give the same delay and message as kDefaultRequest. A null delay leaves
// DelaySeconds out, which tests a missing setting and not a null one.
Json::Value rebootOptions(const char *action, const Json::Value &delay = 60,
                          const char *message = "Rebooting this server")
{
    Json::Value options(Json::objectValue);
    options["Action"] = action;
    if (!delay.isNull())
        options["DelaySeconds"] = delay;
    options["RebootMessage"] = message;
    return options;
}

class RebootRun : public RebootTest
{
protected:
    void SetUp() override
    {
        RebootTest::SetUp();
        answerReboot(0);
    }
    // A fresh request waiting for its reboot, the host answering as before.
    void pending()
    {
        // An accepted run leaves the request at "Activating", so loops over several cases put it
        // back here before each run.
        setSettings("RequestStatus", "InstalledPendingReboot");
        setSettings("MessageID", "Success");
    }
    QString firstAdditionalMessage() const
    {
        // If the list is missing or empty, jsoncpp yields null here and asString() turns it into
        // an empty string, so a comparison fails without throwing.
        return QString::fromStdString(controllerSettings()["AdditionalMessageIDs"][0]["MessageID"].asString());
    }
    // The state moves from Coming to Down once and is set to Over by the test. Both ways into Down
    // require Coming, so an outage that is over does not start again.
    enum class Outage { Coming, Down, Over };
    // The controller answers none of the agent's root and Settings requests from the run's first write of
    // the request state, or from the request after the write of "Activating", until the outage is over.
    std::shared_ptr<Outage> stopAnswering(bool afterActivating)
    {
        // Shared by the six handler registrations and the test, which ends the outage for all of
        // them by writing through the returned pointer.
        auto outage = std::make_shared<Outage>(Outage::Coming);
        const auto handler = [outage, afterActivating](ctrlsim::CRedfishService &,
                                                       ctrlsim::CRedfishService::CContext &context) {
            const Json::Value &body = context.body;
            // A PATCH that touches neither the message nor the status does not start the outage.
            const bool stateWrite =
                context.request.method == "PATCH" && (body.isMember("MessageID") || body.isMember("RequestStatus"));
            // This stands before the Down check, so the write that starts the outage is itself
            // answered with 503.
            if (*outage == Outage::Coming && stateWrite && !afterActivating)
                *outage = Outage::Down;
            // Returning true means the handler has answered. The false at the end lets the service
            // handle the request as usual.
            if (*outage == Outage::Down) {
                context.answer = ctrlsim::CRedfishService::error(503, "Base.1.8.ServiceTemporarilyUnavailable",
                                                                 "The controller does not answer.");
                return true;
            }
            // This stands after the Down check, so the write of "Activating" still goes through
            // and the next request is the first to fail.
            if (*outage == Outage::Coming && stateWrite && body["RequestStatus"] == "Activating")
                *outage = Outage::Down;
            return false;
        };
        // Only these two paths are affected; requests to others are still answered during the
        // outage.
        for (const char *method : {"GET", "PUT", "PATCH"}) {
            service->addHandler(method, kRoot, handler);
            service->addHandler(method, kSettings, handler);
        }
        return outage;
    }
    // The log keeps the lines of earlier cases, so callers compare the number before and after a
    // run.
    int delayWarnings() const { return log->messagesOf(CLogger::Warn).filter(QStringLiteral("Reboot delay")).size(); }
    bool bufferedInAudit(const QString &text) const
    {
        for (const QString &buffer : audit.buffers) {
            if (buffer.contains(text))
                return true;
        }
        return false;
    }
};

// The action is compared exactly: "always" does not reboot although "Always" does. "No" is among
// the four that do, so the value must not be read as a yes or no answer.
TEST_F(RebootRun, OnlyTheFourRebootActionsReboot)
{
    struct Case
    {
        const char *action;
        bool reboots;
    };
    const Case cases[] = {{"Always", true}, {"IfNeeded", true}, {"Yes", true}, {"No", true},
                          {"always", false}, {"Never", false},  {"", false}};
    int reboots = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        pending();
        if (*c.action)
            setSettings("RebootOptions", rebootOptions(c.action));
        else
            setLocalSettings("RebootOptions", rebootOptions(c.action)); // the controller's checks refuse it
        const int result = run(*make());
        // The bool adds 1 or 0, and the running total is compared with all calls so far. A call
        // made for a refused action would therefore show up at once.
        reboots += c.reboots;
        EXPECT_EQ(rebootCalls().size(), reboots);
        if (c.reboots) {
            EXPECT_EQ(result, 34);
            EXPECT_TRUE(console.endsWith(kAccepted + "\n")) << console.toStdString();
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(console.endsWith(
                QStringLiteral("Manual reboot is required as Operation requestor requested a manual reboot\n")));
            EXPECT_EQ(controllerSettings()["RequestStatus"], "InstalledPendingReboot");
        }
    }
}

// The reply needs to contain "yes" in any case, so "oh yes please" passes while "y", an empty line
// and the end of input abort. Service mode goes ahead without an answer. Silent mode prints
// nothing but still reads the reply, which is why "no" aborts there.
TEST_F(RebootRun, TheOperatorConfirmsWithALineHoldingYes)
{
    struct Case
    {
        const char *input; // null: standard input at its end
        bool confirmation;
        bool service;
        bool silent;
        // Whether the question is printed, not whether an answer is read: the silent rows have
        // false here and still obey their input.
        bool asked;
        bool reboots;
    };
    const Case cases[] = {
        {"yes\n", true, false, false, true, true},          {"YES\n", true, false, false, true, true},
        {"oh yes please\n", true, false, false, true, true}, {"y\n", true, false, false, true, false},
        {"\n", true, false, false, true, false},             {nullptr, true, false, false, true, false},
        {nullptr, false, false, false, false, true},         {nullptr, true, true, false, false, true},
        {"yes\n", true, false, true, false, true},           {"no\n", true, false, true, false, false},
    };
    int reboots = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.input ? c.input : "(end)") << " confirmation " << c.confirmation
                                        << " service " << c.service << " silent " << c.silent);
        pending();
        auto reboot = make(c.confirmation, false, c.service, c.silent);
        const int result = run(*reboot, c.input);
        reboots += c.reboots;
        EXPECT_EQ(rebootCalls().size(), reboots);
        EXPECT_EQ(result, c.reboots ? 34 : 1);
        const bool quiet = c.service || c.silent;
        const QString outcome = (c.reboots ? kAccepted : kAborted) + "\n";
        // In service or silent mode the console stays empty, the outcome included. Otherwise the
        // question, if asked, is followed directly by the outcome, because the question ends
        // without a newline.
        EXPECT_EQ(console, quiet ? QString() : (c.asked ? kQuestion : QString()) + outcome);
        EXPECT_EQ(controllerSettings()["RequestStatus"], c.reboots ? "Activating" : "InstalledPendingReboot");
    }
}

TEST_F(RebootRun, AnAcceptedRequestRecordsActivatingThenTheReboot)
{
    // Emptied first, so that the entry found at index 0 afterwards was written by this run.
    setSettings("AdditionalMessageIDs", Json::Value(Json::arrayValue));
    EXPECT_EQ(run(*make()), 34);
    EXPECT_EQ(console.trimmed(), kAccepted);
    EXPECT_EQ(rebootCalls(), QList<QStringList>{kDefaultRequest});
    const Json::Value s = controllerSettings();
    EXPECT_EQ(s["RequestStatus"], "Activating");
    EXPECT_EQ(s["MessageID"], "Success");
    EXPECT_EQ(firstAdditionalMessage(), "VYN.4.7.0.RebootingSystem");
    // The local record must agree with the controller about the state.
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Activating");
    EXPECT_EQ(audit.records, QStringList{"VYN is requesting system reboot"});
    EXPECT_TRUE(bufferedInAudit(QStringLiteral("State successfully set to Activating"))) << "the audit is flushed";
    // The log shows the request in its quoted command form with the console log redirection, while
    // the host call above holds the bare arguments.
    EXPECT_TRUE(logged(CLogger::Info,
                       QStringLiteral("Rebooting the system using command (esxcli 'system' 'shutdown' 'reboot' '-d' "
                                      "'60' '-r' 'Rebooting this server' > '/staging/vynsystemreboot.log' 2>&1)")));
}

TEST_F(RebootRun, TheDelayIsTheSettingWithinItsRange)
{
    struct Case
    {
        Json::Value delay;
        const char *used;
        bool warned;
    };
    // Both ends, 60 and 3600, are accepted as they are. A value outside falls back to 60 and is
    // not moved to the nearer limit: 3601 gives 60, not 3600. A missing delay also gives 60 with a
    // warning.
    const Case cases[] = {{600, "600", false}, {3600, "3600", false}, {60, "60", false},
                          {59, "60", true},    {3601, "60", true},    {Json::Value(), "60", true}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.used);
        pending();
        const int warnings = delayWarnings();
        if (c.warned)
            setLocalSettings("RebootOptions", rebootOptions("Always", c.delay));
        else
            setSettings("RebootOptions", rebootOptions("Always", c.delay));
        EXPECT_EQ(run(*make()), 34);
        // Each case makes one call, so n walks through them in step. value() returns an empty
        // result for a missing call, which fails the comparison instead of reading past the list.
        EXPECT_EQ(rebootCalls().value(n++).value(4), c.used);
        EXPECT_TRUE(console.endsWith(QStringLiteral("System is going to be rebooted in %1 seconds\n").arg(c.used)));
        EXPECT_EQ(delayWarnings() > warnings, c.warned);
    }

}

TEST_F(RebootRun, TheMessageReachesTheHostAsOneArgumentUnchanged)
{
    // Quotes, a semicolon and two forms of command substitution would change or split the message
    // if a shell ever interpreted it.
    const char message[] = "it's \"down\"; $(id) `id` now";
    setSettings("RebootOptions", rebootOptions("IfNeeded", 60, message));
    EXPECT_EQ(run(*make()), 34);
    // ASSERT stops the test here, because the next line indexes the first call.
    ASSERT_EQ(rebootCalls().size(), 1);
    EXPECT_EQ(rebootCalls()[0], (QStringList{"system", "shutdown", "reboot", "-d", "60", "-r", message}));
}

// Without the whole options object there is no action either, and the run still reboots with the
// default delay and message, leaving a warning that names RebootOptions.
TEST_F(RebootRun, WithoutRebootOptionsTheDefaultsApply)
{
    setLocalSettings("RebootOptions", Json::Value());
    EXPECT_EQ(run(*make()), 34);
    EXPECT_EQ(rebootCalls(), QList<QStringList>{kDefaultRequest});
    EXPECT_FALSE(log->messagesOf(CLogger::Warn).filter(QStringLiteral("RebootOptions")).isEmpty());
}

// "Staged" is not a state waiting for a reboot, yet the run goes through. The audit line differs
// from that of a normal reboot by naming the reset server task.
TEST_F(RebootRun, TheOverrideRebootsInAnyStateAndSaysWhyInTheAudit)
{
    setSettings("RequestStatus", "Staged");
    auto reboot = make();
    reboot->setOverrideFlag(true);
    EXPECT_EQ(run(*reboot), 34);
    EXPECT_EQ(audit.records, QStringList{"VYN is requesting system reboot in order to perform reset server task"});
    EXPECT_EQ(rebootCalls().size(), 1);
}

TEST_F(RebootRun, InTaskQueueModeOnlyTheProgressMessageIsWritten)
{
    setSettings("MessageID", "TeskQueuedUpdateRebootRequired");
    // The second argument turns on task-queue mode. The request's status and message stay as they
    // were, and only the additional message tells that the reboot is under way.
    EXPECT_EQ(run(*make(false, true)), 34);
    const Json::Value s = controllerSettings();
    EXPECT_EQ(s["RequestStatus"], "InstalledPendingReboot");
    EXPECT_EQ(s["MessageID"], "TeskQueuedUpdateRebootRequired");
    EXPECT_EQ(firstAdditionalMessage(), "VYN.4.7.0.RebootingSystem");
    EXPECT_EQ(rebootCalls().size(), 1);
}

// "Activating" has to be recorded before the host is asked, so a failed local write ends the run
// with no reboot call.
TEST_F(RebootRun, ARefusedActivatingWriteRequestsNoReboot)
{
    refuseLocalWrites();
    const int result = run(*make());
    EXPECT_EQ(result, 1) << "a state that was not written is no success";
    EXPECT_TRUE(rebootCalls().isEmpty());
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Failed to set state & message")));
}

// The controller stops answering while "Activating" is written or copied: no reboot, the request keeps
// the state and message it had, and once the controller answers again the activation asked anew reboots.
TEST_F(RebootRun, AnActivatingTheControllerDidNotTakeLeavesTheRequestAsItWas)
{
    for (const bool afterActivating : {false, true}) {
        SCOPED_TRACE(afterActivating ? "down after the write of Activating" : "down from the state's first write");
        setSettings("RequestStatus", "InstalledPendingReboot");
        setSettings("MessageID", "HigherVYNModeIsNeeded");
        makeMetadata();
        // The first pass ends with a reboot of its own, so the second pass counts from here.
        const int reboots = rebootCalls().size();
        const std::shared_ptr<Outage> outage = stopAnswering(afterActivating);
        EXPECT_NE(run(*make()), 34);
        EXPECT_EQ(rebootCalls().size(), reboots);
        // In the second pass the controller had already accepted "Activating" before it went
        // silent, and the local record must still hold the earlier state and message.
        const Json::Value s = record(kVYNSettingsData);
        EXPECT_EQ(s["RequestStatus"], "InstalledPendingReboot");
        EXPECT_EQ(s["MessageID"], "HigherVYNModeIsNeeded");

        *outage = Outage::Over;
        makeMetadata();
        EXPECT_EQ(run(*make()), 34);
        EXPECT_EQ(rebootCalls().size(), reboots + 1);
        EXPECT_EQ(controllerSettings()["RequestStatus"], "Activating");
    }
}

// The appliance changed its request while "Activating" was copied: the request stands as the controller
// then holds it.
TEST_F(RebootRun, AnActivatingTheApplianceOvertookLeavesTheControllersRequest)
{
    // The agent reads the appliance's request while it is waiting for its reboot, and the second
    // seeding then changes it to "Pending" unnoticed. The read must come between the two, or the
    // agent would not hold an outdated copy.
    seedAppliance(appliance("InstalledPendingReboot"));
    setRoot("OperationRequestor", "NVMexar");
    makeMetadata().getZEPInterface()->readApplianceNamespace();
    seedAppliance(appliance("Pending"));
    // The change is met while "Activating" is copied, so the run fails before the host is asked,
    // and controller and local record both end at "ActivateFailed".
    EXPECT_EQ(run(*make()), 17);
    EXPECT_TRUE(rebootCalls().isEmpty());
    EXPECT_EQ(controllerSettings()["RequestStatus"], "ActivateFailed");
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "ActivateFailed");
}

TEST_F(RebootRun, ARefusedRebootOutsideMaintenanceModeIsRecordedForTheAppliance)
{
    struct Case
    {
        bool taskQueue;
        const char *maintenance;
    };
    for (const Case &c : {Case{false, "Disabled\n"}, Case{false, "Enabled\n"}, Case{true, "Disabled\n"}}) {
        SCOPED_TRACE(testing::Message() << c.maintenance << " task queue " << c.taskQueue);
        // Started anew for each case, so that the single maintenance query expected below belongs
        // to this run.
        freshFakes();
        // The second text is the same in every case, also with maintenance mode enabled, so the
        // recorded message has to follow the separate mode query and not the refusal's wording.
        answerReboot(1, "reboot refused\n", "not in maintenance mode\n");
        answerMaintenanceMode(c.maintenance);
        pending();
        // Marks where this run's messages begin, so that those patched during the setup are left
        // out.
        const int seen = patchedMessages().size();
        EXPECT_EQ(run(*make(false, c.taskQueue)), 56);
        EXPECT_EQ(console.trimmed(), QStringLiteral("Reboot Failed"));
        EXPECT_EQ(maintenanceQueries(), 1);
        const bool disabled = QString::fromLatin1(c.maintenance).startsWith("Disabled");
        const QStringList messages = patchedMessages().mid(seen);
        EXPECT_EQ(messages.contains("SystemNotInMaintenanceMode"), disabled);
        const Json::Value s = controllerSettings();
        // In the task queue the maintenance message is the one that remains and the status is
        // kept. Otherwise "RebootError" is written after it, so the maintenance message appears
        // only among the patched messages.
        if (c.taskQueue) {
            EXPECT_EQ(s["RequestStatus"], "InstalledPendingReboot");
            EXPECT_EQ(s["MessageID"], "SystemNotInMaintenanceMode");
        } else {
            EXPECT_EQ(s["RequestStatus"], "ActivateFailed");
            EXPECT_EQ(s["MessageID"], "RebootError");
            EXPECT_EQ(messages.value(messages.size() - 1), "RebootError");
        }
        EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Console log content for the command is : [reboot refused\n"
                                                         "not in maintenance mode\n]")));
        EXPECT_TRUE(audit.records.contains(
            QStringLiteral("Rebooting the system using command (esxcli 'system' 'shutdown' 'reboot' '-d' '60' '-r' "
                           "'Rebooting this server' > '/staging/vynsystemreboot.log' 2>&1) failed")));
    }
}

// The reboot never depends on its console log: a staging directory that cannot take it (missing,
// or the log's name a link) sends it to the agent's log directory, and a link is never followed.
TEST_F(RebootRun, TheRebootIsRequestedWhereverItsConsoleLogCanGo)
{
    CGlobal::initLogDirectory();
    const QString logDirectory = root.make(QStringLiteral("/opt/vyn/tmp"));
    const QString target = root.path() + QStringLiteral("/elsewhere.txt");
    struct Row
    {
        const char *name;
        std::function<void()> arrange;
    };
    const Row rows[] = {
        {"missing staging directory", [this] { QDir(stagingPath).removeRecursively(); }},
        {"the log's name a link",
         [&] {
             // The previous row removed the staging directory, so it is made again. The link
             // points to a file that does not exist, and that file appearing later would prove the
             // link was followed.
             root.make(QLatin1String(kStaging));
             QFile::link(target, stagingPath + QStringLiteral("/vynsystemreboot.log"));
         }},
    };
    int reboots = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        pending();
        row.arrange();
        // Removes the log of the previous row, so that finding the file afterwards shows this run
        // wrote it.
        QFile::remove(logDirectory + QStringLiteral("/vynsystemreboot.log"));
        EXPECT_EQ(run(*make()), 34);
        EXPECT_EQ(rebootCalls().size(), ++reboots);
        EXPECT_EQ(controllerSettings()["RequestStatus"], "Activating");
        EXPECT_TRUE(QFileInfo::exists(logDirectory + QStringLiteral("/vynsystemreboot.log")));
        EXPECT_FALSE(QFileInfo::exists(target)) << "no file made through the link";
    }
}

// The time stands still but for a wait for the outside world, which passes whole when nothing came.
class CWaitPassingClock : public CClock
{
public:
    // Installs itself as the global clock and keeps a reference to the previous one, which must
    // outlive it. Copying is disabled because each copy's destructor would switch the global clock
    // back.
    explicit CWaitPassingClock(CClock &previous) : m_previous(previous) { CClock::setInstance(this); }
    ~CWaitPassingClock() override { CClock::setInstance(&m_previous); }
    CWaitPassingClock(const CWaitPassingClock &) = delete;
    CWaitPassingClock &operator=(const CWaitPassingClock &) = delete;
    QDateTime now() const override { return m_previous.now().addMSecs(m_passed); }
    void sleepMilliseconds(int milliseconds) override { m_passed += milliseconds; }
    // The callback is tried once with at most 200 milliseconds. If it reports nothing, the full
    // wait is added at once, so a five-minute limit passes after a single try; if it reports
    // something, no time is added.
    bool waitForOutside(const std::function<bool(int)> &outside, int milliseconds) override
    {
        if (outside(qMin(milliseconds, 200)))
            return true;
        m_passed += milliseconds;
        return false;
    }
    qint64 passed() const { return m_passed; }

private:
    CClock &m_previous;
    qint64 m_passed = 0;
};

TEST_F(RebootRun, ARebootRequestThatNeverEndsIsKilledAtItsLimitAsAFailedReboot)
{
    const CWaitPassingClock waits(clock);
    pending();
    // The next host call after those made so far is the reboot request, and that is the one that
    // hangs.
    fakes->failCall(fakes->callCount() + 1, CHostFakes::CallFault::Hangs);
    EXPECT_EQ(run(*make()), 56);
    EXPECT_EQ(rebootCalls().size(), 1);
    // 300,000 milliseconds of simulated time: the request is given its full five minutes before it
    // is ended. The single call above shows that it is not tried again.
    EXPECT_GE(waits.passed(), 5 * 60 * 1000);
    EXPECT_EQ(controllerSettings()["RequestStatus"], "ActivateFailed");
    EXPECT_EQ(controllerSettings()["MessageID"], "RebootError");
}

TEST_F(RebootRun, AnEsxcliThatDoesNotStartRefusesTheReboot)
{
    // Without the host fakes the command cannot start, and this ends like a refusal, with the same
    // exit code and state.
    fakes.reset();
    EXPECT_EQ(run(*make()), 56);
    EXPECT_EQ(controllerSettings()["RequestStatus"], "ActivateFailed");
}

} // namespace
