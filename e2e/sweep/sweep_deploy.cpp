// The deploy lifecycle under the sweep: STAGE of the debranded and the branded image, DEPLOY after a
// stage, DEPLOYREBOOT with the host's reboot, DEPLOYFINISH after it, VERIFY and ACTIVATE, each from
// the host the e2e tests' set-ups bring to its start (update mode 1: the task queue's expanded read
// fails, so the commands take the baseline image's path).
#include "sweep.h"

#include "kdpimage.h"
#include "kolfake.h"
#include "mounttable.h"
#include "stageddeployment.h"

#include <QDateTime>
#include <QJsonArray>

#include <algorithm>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using e2e::CAgentHost;
using e2e::kRebootCommand;
using e2e::kRoot;
using e2e::kSettings;
using e2e::kStaging;
using sweep::CExpectedOutcome;
using sweep::CFault;
using sweep::CScenario;
using sweep::CSweepCase;
using Kind = CFault::Kind;

const QString kMarker = QStringLiteral("/usr/local/vyn/vyn_recovery.dat");
const char kUri[] = "http://images.example/kdp/baseline.iso";
const qint64 kUptimeSeconds = 3600;

// What the host's stand-ins change while the commands run: the update manager's call record and its
// own log folder, the host's mount table, and the kernel's view of the controller's virtual drive.
const QStringList kStandInPaths{"/kolcalls.log", "/var/log", "/mtab", "/mtab.listings", "/proc", "/sys"};

// The local inventory record names its resource as the agent spells the path when it made the
// record, or as the controller answered it: the same resource, whose paths compare without case.
const CExpectedOutcome kInventoryIdSpelling{Kind::None, 5, QStringLiteral("CSystemInventory/@odata.id"),
                                            QStringLiteral("the same resource path in another spelling; Redfish "
                                                           "paths here compare without case")};

// VERIFY reads and writes the controller's resources at every step, each unanswered try of each of
// them a receive time-out, a channel reset and a pause: with the controller silent from the first
// request their sum passes a day on the program's clock. The next run finds the request state the
// killed one left and carries it on.
const CExpectedOutcome kSilentForADay{Kind::ControllerSilent, 1, QStringLiteral("did not end within"),
                                      QStringLiteral("every unanswered try of every step costs the program's own "
                                                     "time-outs and pauses: more than a day with the controller "
                                                     "silent from the first request")};

// The same with the controller dropping every connection from an early request: each try of each step
// first waits out the channel's reset and its minute of checks, hours on the program's clock.
const CExpectedOutcome kDownForHours{Kind::ControllerDown, 1, QStringLiteral("did not end within"),
                                     QStringLiteral("every try of every step against a controller that drops each "
                                                    "connection costs the channel's reset and its minute of checks: "
                                                    "hours with the controller down from an early request")};

// A write the controller did not take marks the record ahead for the next sync: the flag, not a value.
const CExpectedOutcome kMarkedAhead{Kind::None, 4,
                                    QStringLiteral("member isWriteSynced went back to an earlier value: true -> false"),
                                    QStringLiteral("the record marked ahead after a write the controller did not take; "
                                                   "the next run pushes it")};

// Each DEPLOY writes its verification choice to the controller as it is built, a DEPLOY then refused
// as well: the fault-free run's second DEPLOY, refused after "Activated", leaves "autoVerify"; a first
// DEPLOY that succeeds only in the run after the fault leaves its verification's "noVerify".
const CExpectedOutcome kVerifyChoiceOfARefusedDeploy{Kind::None, 5, QStringLiteral("nvvyn/Verify is \"noVerify\""),
                                                     QStringLiteral("a refused DEPLOY still writes its verification "
                                                                    "choice")};

// A state write clears the additional messages on the controller alone: the local record keeps the
// reboot's message until the next run's provider registration writes it back, so that a DEPLOYFINISH
// run once (its first run made nothing) leaves the controller without it where two runs restore it.
const CExpectedOutcome kRebootMessageOfTheLocalRecord{
    Kind::None, 5,
    QStringLiteral("settings/AdditionalMessageIDs[0] is (none) where the fault-free run has "
                   "\"VYN.4.7.0.RebootingSystem\""),
    QStringLiteral("a state write clears the additional messages on the controller alone; the next registration "
                   "writes the local record's back")};

// With the controller's connections dropped from a request of the verification a DEPLOY runs after its
// install, every try of every step costs a channel reset and the client's pauses on the program's clock:
// hours, past the sweep's limit on one run, which then kills it mid-verification. Its "verifying" marker
// stays for the next VERIFY, which verifies again; a DEPLOY does not verify a second time.
const QString kKilledWhileVerifying = QStringLiteral(
    "a verification against a controller whose connections drop takes hours on the program's clock; the run "
    "killed at the sweep's limit leaves its \"verifying\" marker to the next VERIFY");
const QList<CExpectedOutcome> kDroppedDuringTheVerification{
    {Kind::ControllerDown, 1, QStringLiteral("did not end within"), kKilledWhileVerifying},
    {Kind::ControllerDown, 5, QStringLiteral("CVYNData/Verify is \"verifying\""), kKilledWhileVerifying}};

// A DEPLOYFINISH whose results the controller did not take says so and exits 1. Its finish is over (the
// recovery marker goes once the request's branch has run), so the converging run has nothing to finish:
// the results stay in the local records, marked ahead with the members the controller lacks for the next
// sync, and the controller keeps the reboot's additional messages, which the result's state write clears.
const QString kResultsHeldAhead = QStringLiteral(
    "the finish whose results the controller did not take reports it and is over; the results stay in the "
    "local records marked ahead for the next sync");
const QList<CExpectedOutcome> kFinishResultsHeldAhead{
    {Kind::ControllerDown, 5, QStringLiteral("isWriteSynced is false where the fault-free run has true"),
     kResultsHeldAhead},
    {Kind::ControllerDown, 5, QStringLiteral("/aheadMembers["), kResultsHeldAhead},
    {Kind::ControllerDown, 5, QStringLiteral("settings/AdditionalMessageIDs["), kResultsHeldAhead}};

// The update manager's stand-in of the current case, and how many host-tool calls and update-manager
// runs its prepare made: the swept command's own come after them.
struct CCaseTools
{
    std::unique_ptr<CKolFake> kol;
    int preparedCalls = 0;
    int preparedRuns = 0;
};
CCaseTools &caseTools()
{
    static CCaseTools tools;
    return tools;
}

// A new stand-in for the host of this case (the previous case's goes first: it unsets what it set).
CKolFake &newKolFake(CAgentHost &host)
{
    CCaseTools &tools = caseTools();
    tools.kol.reset();
    tools.kol = std::make_unique<CKolFake>(host.root());
    return *tools.kol;
}

void endPrepare(CAgentHost &host)
{
    caseTools().preparedCalls = host.fakes().callCount();
    caseTools().preparedRuns = caseTools().kol->records().size();
}

// The update manager's runs of an operation ("stage", "deploy", "verify") made by the swept commands:
// their exit codes, -1 for a run that never ended.
QList<int> updateManagerRuns(const QString &operation)
{
    QList<int> exits;
    const QList<QJsonObject> records = caseTools().kol->records();
    for (int at = caseTools().preparedRuns; at < records.size(); ++at) {
        const QJsonArray args = records[at].value("args").toArray();
        if (args.size() >= 2 && args[args.size() - 2] == "-inputfileenc"
            && args.last().toString().endsWith("/" + operation + "inputfile.txt"))
            exits << (records[at].value("exit").isNull() ? -1 : records[at].value("exit").toInt());
    }
    return exits;
}
bool updateManagerRan(const QString &operation, int exit) { return updateManagerRuns(operation).contains(exit); }

// Whether the swept commands asked the host for a reboot and the call was answered as one that went
// through (a call the fault made fail, unstartable or hang did not reboot anything).
bool rebooted(const CSweepCase &c)
{
    const QList<QStringList> calls = c.host.fakes().calls(QString());
    for (int at = caseTools().preparedCalls; at < calls.size(); ++at) {
        if (calls[at].mid(0, kRebootCommand.size()) != kRebootCommand)
            continue;
        const bool faulted = c.fault.isTool() && c.fault.kind != Kind::ToolSilent
                             && at + 1 == caseTools().preparedCalls + c.fault.number;
        if (!faulted)
            return true;
    }
    return false;
}

QString member(const QJsonObject &body, const char *name) { return body.value(QLatin1String(name)).toString(); }
const QJsonObject &localSettings(const CSweepCase &c)
{
    static const QJsonObject none;
    const auto found = c.state.records.find(QStringLiteral("CVYNSettingsData"));
    return found == c.state.records.end() ? none : *found;
}
QJsonObject controllerResource(const CSweepCase &c, const char *path)
{
    return c.state.resources.value(QString::fromLatin1(path));
}
int lastStatus(const CSweepCase &c) { return c.state.runs.isEmpty() ? -1 : c.state.runs.last().status; }

// Invariant 2 for every command here: exit 0 only when the request state and message the run left in
// its local record are the controller's, or the record is marked ahead of the controller.
void checkReportedState(CSweepCase &c)
{
    if (lastStatus(c) != 0)
        return;
    const QJsonObject &local = localSettings(c);
    if (local.value("isWriteSynced") == QJsonValue(false))
        return;
    const QJsonObject remote = controllerResource(c, kSettings);
    for (const char *name : {"RequestStatus", "MessageID"}) {
        if (member(local, name) != member(remote, name))
            c.breaks(2, QStringLiteral("exit 0 but the controller's %1 \"%2\" is not the reported \"%3\"")
                            .arg(QLatin1String(name), member(remote, name), member(local, name)));
    }
}

// The request state written locally and on the controller, both when they differ.
QStringList writtenStates(const CSweepCase &c)
{
    QStringList states{member(localSettings(c), "RequestStatus"),
                       member(controllerResource(c, kSettings), "RequestStatus")};
    states.removeDuplicates();
    return states;
}
// Invariant 3: a state that says the step behind it was done, written while it was not.
void checkState(CSweepCase &c, const QString &state, bool done, const QString &step)
{
    if (!done && writtenStates(c).contains(state))
        c.breaks(3, QStringLiteral("\"%1\" written but %2").arg(state, step));
}
void checkExit(CSweepCase &c, bool done, const QString &step)
{
    if (!done && lastStatus(c) == 0)
        c.breaks(3, QStringLiteral("exit 0 but %1").arg(step));
}

// The agent's members on the controller and in its local record alike: the provider registration
// of the agent's next run writes the local records to the controller.
void setEverywhere(CAgentHost &host, const char *path, const QString &className, const QJsonObject &members)
{
    ASSERT_TRUE(host.patchResource(QLatin1String(path), members));
    host.setRecordMembers(className, members);
}
void setRootEverywhere(CAgentHost &host, const QJsonObject &members)
{
    setEverywhere(host, kRoot, QStringLiteral("CVYNData"), members);
}

// A failed request is final: the command refuses it when run again, and the appliance asks anew. After
// a run that failed its request the same request is made again, so that the run after the fault shows
// whether the failure left anything that keeps a new attempt from the fault-free run's state. A run
// that failed while its request was "Staging" or "Installing" (the controller gone after the state was
// written) leaves it to the next run's recovery, which fails an interrupted stage or install: the
// appliance then asks anew too.
void requestAgainAfterAFailure(CSweepCase &c, const QJsonObject &request)
{
    static const QStringList failed{QStringLiteral("StageFailed"), QStringLiteral("InstallFailed"),
                                    QStringLiteral("ActivateFailed")};
    static const QStringList interrupted{QStringLiteral("Staging"), QStringLiteral("Installing")};
    const QStringList states = writtenStates(c);
    const bool cutOff = lastStatus(c) != 0 && interrupted.contains(member(localSettings(c), "RequestStatus"));
    const bool failedState =
        std::any_of(states.begin(), states.end(), [](const QString &state) { return failed.contains(state); });
    if (cutOff || failedState)
        setEverywhere(c.host, kSettings, QStringLiteral("CVYNSettingsData"), request);
}
const QJsonObject kStageRequest{{"RequestStatus", "Pending"}, {"UpdateSubOperationAllowed", "Stage"}};
const QJsonObject kDeployRequest{{"RequestStatus", "Staged"}, {"UpdateSubOperationAllowed", "Deploy"}};
const QJsonObject kActivateRequest{{"RequestStatus", "InstalledPendingReboot"}};

// A request's final state gives the sub-operation back to "Ignore", which the record held before the
// request's sync: the way open for the next request, not an older value come back.
CExpectedOutcome finalStateOpensTheWay(const char *subOperation)
{
    return {Kind::None, 4,
            QStringLiteral("member UpdateSubOperationAllowed went back to an earlier value: \"%1\" -> \"Ignore\"")
                .arg(QLatin1String(subOperation)),
            QStringLiteral("a final state gives the sub-operation back to \"Ignore\" for the next request")};
}

// The admission settings of a baseline-image stage online, on the controller.
void requestStage(CAgentHost &host)
{
    setRootEverywhere(host, {{"Mode", "ondemand"}, {"StagingDirectory", kStaging}, {"OperationRequestor", "OS Administrator"}});
    ASSERT_TRUE(host.patchResource(kSettings, {{"RequestStatus", "Pending"},
                                               {"OperationMode", "Online"},
                                               {"UpdateSubOperationAllowed", "Stage"},
                                               {"UriBaseline", kUri},
                                               {"StageRetryCount", 0},
                                               {"SaveLogs", false},
                                               {"DirectDeploy", false},
                                               {"EnableTeskQueuedUpdates", false}}));
    // One queue entry whose expanded read fails: update mode 1.
    ASSERT_EQ(host.simulatorCommand("queue Pending"), QByteArray("queued"));
    ASSERT_EQ(host.simulatorCommand("queuefail 100000"), QByteArray("failing"));
}

CKdpImageOptions imageOptions(bool debranded)
{
    CKdpImageOptions options;
    options.debranded = debranded;
    options.components = {{"a.kpak", 2048, 1, true}, {"b.kpak", 1024, 1, false}};
    if (!debranded)
        options.baselineDb = {{"CComponent", {"h_id_h_LONGLONG", "component_file_name_h_STRING"}, {{1, "a.kpak"}}},
                              {"CSWKey", {"attachable_id_h_LONGLONG", "sw_key_expected_path_h_STRING"}, {{1, "x:sd:y"}}}};
    return options;
}

// A registered agent asked to stage the baseline image, which the controller inserts as virtual
// media and the host mounts; of its two components only a.kpak applies.
void prepareStage(CAgentHost &host, bool debranded)
{
    CKolFake &kol = newKolFake(host);
    host.answerProcesses();
    host.answerUptime(kUptimeSeconds);
    host.answerReboot();
    ASSERT_EQ(host.run({QStringLiteral("-clearstaging")}).status, 0);
    QDir().mkpath(host.hostPath(kStaging));
    requestStage(host);
    const CKdpImage image(QStringLiteral("/run/media/KDP"), kdpTestKey(), imageOptions(debranded));
    CMountTable table(host.hostPath("/mtab"));
    table.setLines({"/dev/sda1 on / type ext4 (rw,relatime)"});
    const QJsonObject media{{"device", "sr1"}, {"mountTable", table.path()}, {"imageDir", host.hostPath("/run/media/KDP")}};
    ASSERT_EQ(host.simulatorCommand("hostmedia " + QJsonDocument(media).toJson(QJsonDocument::Compact)),
              QByteArray("attached"));
    kol.setScenario(QJsonObject{
        {"version", "8.8.0"},
        {"stage", QJsonObject{{"components", QJsonArray{QJsonObject{{"filename", "a.kpak"}, {"name", "A"}},
                                                        QJsonObject{{"filename", "b.kpak"}, {"install", false}}}}}}});
}

// The stage's outcome: "Staged" with a.kpak in the staging directory beside the update manager,
// after the update manager's stage run ended cleanly; "Activated" (nothing applicable) never.
void checkStage(CSweepCase &c, bool debranded)
{
    checkReportedState(c);
    const QString staging = c.host.hostPath(kStaging);
    const QString program = debranded ? QStringLiteral("/x64/kol_bin_x64") : QStringLiteral("/x64/nvkol_bin_x64");
    const bool staged = updateManagerRan(QStringLiteral("stage"), 0) && QFileInfo::exists(staging + "/a.kpak")
                        && QFileInfo::exists(staging + program) && !QFileInfo::exists(staging + "/b.kpak");
    checkState(c, QStringLiteral("Staged"), staged, QStringLiteral("the staging directory does not hold the stage"));
    checkState(c, QStringLiteral("Activated"), false, QStringLiteral("a component applies"));
    checkExit(c, staged, QStringLiteral("the staging directory does not hold the stage"));
}

CScenario stageScenario(const QString &name, bool debranded)
{
    CScenario s;
    s.name = name;
    s.prepare = [debranded](CAgentHost &host) {
        prepareStage(host, debranded);
        endPrepare(host);
    };
    s.commands = {{QStringLiteral("-stage")}};
    s.check = [debranded](CSweepCase &c) {
        checkStage(c, debranded);
        requestAgainAfterAFailure(c, kStageRequest);
    };
    s.allowedPaths = kStandInPaths;
    s.expected = {kInventoryIdSpelling, finalStateOpensTheWay("Stage")};
    return s;
}

// A fault-free stage of the debranded image with the update manager answering the deploy and the
// verification so, ready for the deploy.
void prepareStaged(CAgentHost &host, const QJsonObject &deploy, const QJsonObject &verify = QJsonObject())
{
    prepareStage(host, true);
    const e2e::CRun stage = host.run({QStringLiteral("-stage")});
    ASSERT_EQ(stage.status, 0) << stage.out.toStdString();
    ASSERT_TRUE(host.patchResource(kSettings, {{"UpdateSubOperationAllowed", "Deploy"}}));
    caseTools().kol->setScenario(QJsonObject{{"version", "8.8.0"}, {"deploy", deploy}, {"verify", verify}});
}

// The deploy that reboots registers no service for the verification after the reboot: the host's
// uptime stands still while the sweep's clock runs ahead, and the service's start waits on that clock,
// so the reboot step would take the boot time as moved (a reboot since the deploy).
const QStringList kDeployReboot{QStringLiteral("-deployreboot"), QStringLiteral("noautoverify")};

// The deploy installs without a reboot; the verification finds everything in effect: "Activating",
// then "Activated".
CScenario deployScenario()
{
    CScenario s;
    s.name = QStringLiteral("deploy");
    s.allowedPaths = kStandInPaths;
    s.expected = {kInventoryIdSpelling, kVerifyChoiceOfARefusedDeploy, finalStateOpensTheWay("Deploy")};
    s.expected += kDroppedDuringTheVerification;
    s.prepare = [](CAgentHost &host) {
        prepareStaged(host, QJsonObject{{"exit", 0}}, QJsonObject{{"exit", 0}, {"components", QJsonArray()}});
        endPrepare(host);
    };
    s.commands = {{QStringLiteral("-deploy")}};
    s.check = [](CSweepCase &c) {
        checkReportedState(c);
        const bool installed = updateManagerRan(QStringLiteral("deploy"), 0);
        const bool verified = installed && updateManagerRan(QStringLiteral("verify"), 0);
        checkState(c, QStringLiteral("Activated"), verified, QStringLiteral("the install or its verification did not run"));
        checkState(c, QStringLiteral("InstalledPendingReboot"), false, QStringLiteral("the install needs no reboot"));
        checkExit(c, verified, QStringLiteral("the install or its verification did not run"));
        requestAgainAfterAFailure(c, kDeployRequest);
    };
    return s;
}

// The deploy installs and needs a reboot, which it asks the host for at once.
CScenario deployRebootScenario()
{
    CScenario s;
    s.name = QStringLiteral("deployreboot");
    s.allowedPaths = kStandInPaths;
    s.expected = {kInventoryIdSpelling, finalStateOpensTheWay("Deploy")};
    s.prepare = [](CAgentHost &host) {
        prepareStaged(host, QJsonObject{{"exit", 1}});
        endPrepare(host);
    };
    s.commands = {kDeployReboot};
    s.check = [](CSweepCase &c) {
        checkReportedState(c);
        const bool installed = updateManagerRan(QStringLiteral("deploy"), 1);
        checkState(c, QStringLiteral("InstalledPendingReboot"), installed, QStringLiteral("the install did not run"));
        checkExit(c, installed && rebooted(c), QStringLiteral("the install or the reboot did not happen"));
        requestAgainAfterAFailure(c, kDeployRequest);
    };
    return s;
}

// The id of a process that has ended and been reaped.
int endedProcessId()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return int(child);
}

// After the deploy with its reboot and the host's reboot, the installation of a new agent left the
// request "Installing" with the update manager's ended process and the recovery marker: DEPLOYFINISH
// imports nothing, renews the registration, removes the marker and records the install the update
// manager finished.
CScenario deployFinishScenario()
{
    CScenario s;
    s.name = QStringLiteral("deployfinish");
    s.allowedPaths = kStandInPaths;
    s.expected = {kInventoryIdSpelling, kRebootMessageOfTheLocalRecord};
    s.expected += kFinishResultsHeldAhead;
    s.prepare = [](CAgentHost &host) {
        prepareStaged(host, QJsonObject{{"exit", 1}});
        const e2e::CRun deploy = host.run(kDeployReboot);
        ASSERT_EQ(deploy.status, 0) << deploy.out.toStdString();
        host.answerUptime(60);
        setEverywhere(host, kSettings, QStringLiteral("CVYNSettingsData"), {{"RequestStatus", "Installing"}});
        setRootEverywhere(host, {{"NVKOLPID", endedProcessId()}});
        host.writeFile(kMarker);
        endPrepare(host);
    };
    s.commands = {{QStringLiteral("-deployfinish"), QStringLiteral("vynreturncode=1")}};
    s.check = [](CSweepCase &c) {
        checkReportedState(c);
        if (lastStatus(c) == 0 && QFileInfo::exists(c.host.hostPath(kMarker)))
            c.breaks(2, QStringLiteral("exit 0 but the recovery marker is still there"));
        if (lastStatus(c) == 0 && member(localSettings(c), "RequestStatus") != QLatin1String("InstalledPendingReboot"))
            c.breaks(3, QStringLiteral("exit 0 but the finished install is not recorded"));
    };
    return s;
}

// The host booted this long ago; the deployment saved a boot time an hour before that.
const qint64 kVerifyUptimeSeconds = 600;
QString bootTimeBeforeTheReboot()
{
    const QDateTime saved = QDateTime::currentDateTime().addSecs(-kVerifyUptimeSeconds - 3600);
    return saved.toString(QStringLiteral("yyyyMMddhhmmss"));
}

// A deployment waiting for its reboot, held in the local records that the next run pushes to the
// controller; the host has rebooted since the boot time was saved.
void prepareVerify(CAgentHost &host)
{
    CKolFake &kol = newKolFake(host);
    host.answerUptime(kVerifyUptimeSeconds);
    ASSERT_EQ(host.run({QStringLiteral("-verify")}).status, 1);
    const QStringList components{"a.kpak", "b.kpak"};
    CStagedDeployment(host.hostPath(QStringLiteral("/staging")), true, components);
    host.setRecordMembers(QStringLiteral("CVYNData"), {{"Mode", "AutoDeploy"}, {"ServiceState", "Stopped"},
                                                       {"Verify", "autoVerify"}, {"StagingDirectory", "/staging"},
                                                       {"VYNCompName", "vyn.kpak"},
                                                       {"LastBootUptime", bootTimeBeforeTheReboot()},
                                                       {"isWriteSynced", false}});
    host.setRecordMembers(QStringLiteral("CVYNSettingsData"), {{"RequestStatus", "InstalledPendingReboot"},
                                                               {"MessageID", "Success"}, {"SaveLogs", false},
                                                               {"isWriteSynced", false}});
    QJsonArray inventory;
    for (const QString &file : components)
        inventory.append(QJsonObject{{"ComponentFileName", file}, {"ComponentName", "Driver " + file},
                                     {"DeploymentResult", "SuccessRebootRequired"}});
    host.setRecordMembers(QStringLiteral("CSystemInventory"), {{"ComponentInventory", inventory},
                                                               {"NodeStatus", "SuccessRebootRequired"},
                                                               {"isWriteSynced", false}});
    kol.setScenario(QJsonObject{{"verify", QJsonObject{{"exit", 0}, {"components", QJsonArray()}}}});
}

// A failed activation is final: VERIFY is refused after it ("already performed") until a deployment
// waits for its reboot again. After a run that failed it, that wait is made again, the boot time saved
// before the reboot included, so that the run after the fault shows whether the failure left anything
// that keeps a new verification from the fault-free run's state.
void requestVerifyAgainAfterAFailure(CSweepCase &c)
{
    if (!writtenStates(c).contains(QStringLiteral("ActivateFailed")))
        return;
    setRootEverywhere(c.host, {{"Verify", "autoVerify"}, {"LastBootUptime", bootTimeBeforeTheReboot()}});
    setEverywhere(c.host, kSettings, QStringLiteral("CVYNSettingsData"), {{"RequestStatus", "InstalledPendingReboot"}});
}

// A verification that cannot tell the reboot (the boot time unread) gives the verification choice it
// marked "verifying" for its run back, so that the next VERIFY is admitted.
const CExpectedOutcome kVerifyingMarkGivenBack{
    Kind::None, 4, QStringLiteral("member Verify went back to an earlier value: \"verifying\" -> \"autoVerify\""),
    QStringLiteral("the run's own in-progress mark, given back to the earlier choice when no reboot is told")};

CScenario verifyScenario()
{
    CScenario s;
    s.name = QStringLiteral("verify");
    s.allowedPaths = kStandInPaths + QStringList{QStringLiteral("/staging")};
    s.expected = {kInventoryIdSpelling, kSilentForADay, kDownForHours, kMarkedAhead, kVerifyingMarkGivenBack};
    s.prepare = [](CAgentHost &host) {
        prepareVerify(host);
        endPrepare(host);
    };
    s.commands = {{QStringLiteral("-verify")}};
    s.check = [](CSweepCase &c) {
        checkReportedState(c);
        const bool verified = updateManagerRan(QStringLiteral("verify"), 0);
        checkState(c, QStringLiteral("Activated"), verified, QStringLiteral("the verification did not run"));
        checkExit(c, verified, QStringLiteral("the verification did not run"));
        requestVerifyAgainAfterAFailure(c);
    };
    return s;
}

// An "Activating" the controller did not take requests no reboot and gives the request back the state
// and message it had, so that the activation can be asked again: the run's own state, not an older
// value come back.
CExpectedOutcome activatingGivenBack(const char *member, const char *written)
{
    return {Kind::None, 4,
            QStringLiteral("member %1 went back to an earlier value: \"%2\" -> ")
                .arg(QLatin1String(member), QLatin1String(written)),
            QStringLiteral("an \"Activating\" the controller did not take is given back, as no reboot was requested")};
}

// A reboot request that failed writes "ActivateFailed", and that state write clears the progress
// messages: the run's own "RebootingSystem" cleared, not an older value come back.
const CExpectedOutcome kRebootingMessageCleared{
    Kind::None, 4,
    QStringLiteral("member AdditionalMessageIDs went back to an earlier value: "
                   "[{\"MessageID\":\"VYN.4.7.0.RebootingSystem\"}"),
    QStringLiteral("the failed reboot's state write clears the progress messages, its \"RebootingSystem\" among them")};

// "Activating" on the controller alone, which took it and stopped answering before the run could give
// it back: the local record holds the request given back, marked ahead for the next sync.
bool activatingGivenBackAhead(const CSweepCase &c)
{
    const QJsonObject &local = localSettings(c);
    return member(local, "RequestStatus") != QLatin1String("Activating")
           && local.value(QStringLiteral("aheadMembers")).toArray().contains(QStringLiteral("RequestStatus"));
}

// An install waiting for its reboot, activated by force: "Activating", then the host's reboot.
CScenario activateScenario()
{
    CScenario s;
    s.name = QStringLiteral("activate");
    s.allowedPaths = kStandInPaths;
    s.expected = {kInventoryIdSpelling, kDownForHours, kMarkedAhead, activatingGivenBack("RequestStatus", "Activating"),
                  activatingGivenBack("MessageID", "Success"), kRebootingMessageCleared};
    s.prepare = [](CAgentHost &host) {
        newKolFake(host);
        host.answerUptime(kUptimeSeconds);
        host.answerReboot();
        ASSERT_EQ(host.run({QStringLiteral("-clearstaging")}).status, 0);
        QDir().mkpath(host.hostPath(kStaging));
        const QString boot = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
        setRootEverywhere(host, {{"OperationRequestor", "OS Administrator"}, {"Mode", "ondemand"},
                                 {"StagingDirectory", kStaging}, {"LastBootUptime", boot}});
        ASSERT_TRUE(host.patchResource(kSettings, {{"RequestStatus", "InstalledPendingReboot"}}));
        ASSERT_EQ(host.simulatorCommand("queue Pending"), QByteArray("queued"));
        ASSERT_EQ(host.simulatorCommand("queuefail 100000"), QByteArray("failing"));
        endPrepare(host);
    };
    s.commands = {{QStringLiteral("-activate"), QStringLiteral("force")}};
    s.check = [](CSweepCase &c) {
        checkReportedState(c);
        const bool done = rebooted(c);
        checkExit(c, done, QStringLiteral("the reboot did not happen"));
        checkState(c, QStringLiteral("Activating"), done || activatingGivenBackAhead(c),
                   QStringLiteral("the reboot did not happen"));
        requestAgainAfterAFailure(c, kActivateRequest);
    };
    return s;
}

const bool registered = sweep::add(stageScenario(QStringLiteral("stage-debranded"), true))
                        && sweep::add(stageScenario(QStringLiteral("stage-branded"), false))
                        && sweep::add(deployScenario()) && sweep::add(deployRebootScenario())
                        && sweep::add(deployFinishScenario()) && sweep::add(verifyScenario())
                        && sweep::add(activateScenario());

} // namespace
