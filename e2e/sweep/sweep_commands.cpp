// The sweep's scenarios of the light commands: STATUS on a fresh and on a registered host, SET of a
// mode that registers the service and of the staging directory while a baseline is staged,
// REGISTER, DEREGISTER, EXPORTCONFIG then IMPORTCONFIG, CLEARTESKCREDS.
#include "sweep.h"

#include <QDir>
#include <QRegularExpression>

namespace {

using sweep::CFault;
using sweep::CScenario;
using sweep::CSweepCase;
using Kind = CFault::Kind;

// set-staging writes this file with the bytes "component", which checkStagingChange looks for
// again in whatever directory the controller names.
const QString kStaged = QStringLiteral("/opt/vyn/tmp/stagingdirectory/component.zip");
const QString kNewStaging = QStringLiteral("/var/tmp/s2");
const QString kExported = QStringLiteral("/configs/exported.dat");
const QString kImported = QStringLiteral("/configs/imported.dat");
// The same account that the preparation of clearteskcreds hands to SET; change the two together.
const QByteArray kAccounts = R"({"accounts": [{"name": "admin", "password": "s3cret!"}]})";

QStringList line(std::initializer_list<const char *> words)
{
    QStringList list;
    for (const char *word : words)
        list << QLatin1String(word);
    return list;
}

// A first run registers the agent and writes its tree.
void firstRun(e2e::CAgentHost &host, const QStringList &command = line({"-set", "savelogs=true"}))
{
    const e2e::CRun run = host.run(command, 600000); // a loaded machine runs the sweep's cases side by side
    // A failed ASSERT leaves this helper, not the preparation that called it: the lines after
    // firstRun() still run, and the test is marked as fatally failed.
    ASSERT_EQ(run.status, 0) << run.out.toStdString();
}

QString recordMember(const CSweepCase &c, const char *record, const char *member)
{
    // A missing record or member, or one that is not a string, reads as an empty string. A lost
    // record therefore shows up as a wrong value in the checks that compare with a fixed text.
    return c.state.records.value(QLatin1String(record)).value(QLatin1String(member)).toString();
}

QString resourceMember(const CSweepCase &c, const char *resource, const char *member)
{
    // Reads as recordMember() does, but from the controller's side, with the resource's path as
    // the key.
    return c.state.resources.value(QLatin1String(resource)).value(QLatin1String(member)).toString();
}

// STATUS reports the deploy state it shows as the controller's; with status 0 the two agree.
void checkStatus(CSweepCase &c)
{
    const e2e::CRun &run = c.state.runs.last();
    static const QRegularExpression deploy(QStringLiteral("Deploy:(\\w+)"));
    // "Deploy:Staged" gives "Staged". Output without a Deploy text gives an empty string, which
    // with status 0 is a break whenever the controller holds a state.
    const QString shown = deploy.match(run.out).captured(1);
    const QString held = resourceMember(c, e2e::kSettings, "RequestStatus");
    if (run.status == 0 && shown != held)
        c.breaks(2, QStringLiteral("status 0 shows Deploy:%1 while the controller holds %2").arg(shown, held));
}

// With status 0 the mode is on both sides, and a service reported started runs.
void checkModeChange(CSweepCase &c)
{
    const e2e::CRun &run = c.state.runs.last();
    // Tested before the status is looked at: a printed success is a claim even when the command
    // then fails.
    if (run.out.contains(QStringLiteral("VYN Service started successfully")) && !c.host.serviceRuns())
        c.breaks(3, QStringLiteral("\"VYN Service started successfully\" while no service runs"));
    if (run.status != 0)
        return;
    const QString record = recordMember(c, "CVYNData", "Mode");
    const QString resource = resourceMember(c, e2e::kRoot, "Mode");
    // The comparison is case-sensitive and needs both sides. The preparation leaves "OnDemand" on
    // the controller, so a SET that exits 0 without reaching it is seen here.
    if (record != QLatin1String("autodeploy") || resource != QLatin1String("autodeploy"))
        c.breaks(2, QStringLiteral("status 0 with the mode %1 locally and %2 on the controller").arg(record, resource));
    if (!run.out.contains(QStringLiteral("Registration successful")))
        c.breaks(2, QStringLiteral("status 0 without \"Registration successful\""));
}

// The staged component is where the controller's staging directory is while the request is Staged;
// with status 0 the directory changed on both sides.
void checkStagingChange(CSweepCase &c)
{
    const e2e::CRun &run = c.state.runs.last();
    // The directory comes from the controller, not from the local record: a Staged request must be
    // usable through what the controller names. If the controller still names the old directory
    // after the component has moved, the file is not found there.
    const QString directory = resourceMember(c, e2e::kRoot, "StagingDirectory");
    const QString state = resourceMember(c, e2e::kSettings, "RequestStatus");
    const QString component = directory + QStringLiteral("/component.zip");
    // Comes before the status test, since a SET that fails halfway must not part the staged
    // component from its directory either.
    if (state == QLatin1String("Staged") && c.host.fileBytes(component) != "component")
        c.breaks(3, QStringLiteral("\"Staged\" with the component missing from the staging directory %1").arg(directory));
    if (run.status != 0)
        return;
    const QString record = recordMember(c, "CVYNData", "StagingDirectory");
    // An earlier break does not end the check: one run can report both the missing component under
    // invariant 3 and the unchanged directory under invariant 2.
    if (directory != kNewStaging || record != kNewStaging)
        c.breaks(2, QStringLiteral("status 0 with the staging directory %1 locally and %2 on the controller")
                        .arg(record, directory));
}

// "Registration successful" only with the staging folder made.
void checkRegister(CSweepCase &c)
{
    const e2e::CRun &run = c.state.runs.last();
    // The preparation removed this folder, so finding it here means that the swept command made it
    // again.
    if (run.out.contains(QStringLiteral("Registration successful"))
        && !QFileInfo(c.host.hostPath(QLatin1String(e2e::kStaging))).isDir())
        c.breaks(3, QStringLiteral("\"Registration successful\" without the staging folder"));
    if (run.status == 0 && !run.out.contains(QStringLiteral("Registration successful")))
        c.breaks(2, QStringLiteral("status 0 without \"Registration successful\""));
}

// What DEREGISTER reports done is done: the service stopped, the provider removed.
void checkDeregister(CSweepCase &c)
{
    const e2e::CRun &run = c.state.runs.last();
    if (run.out.contains(QStringLiteral("Service deregistration successful")) && c.host.serviceRuns())
        c.breaks(3, QStringLiteral("\"Service deregistration successful\" while the service runs"));
    // Asked of the simulator at the time of the check, which answers without the fault by then,
    // instead of read from the state. An answer without Members gives an empty array and counts as
    // no provider.
    const bool providers = !c.host.resource(QStringLiteral("/redfish/v1/providers"))["Members"].toArray().isEmpty();
    if (run.out.contains(QStringLiteral("Successfully removed VYN ZEP Provider")) && providers)
        c.breaks(3, QStringLiteral("\"Successfully removed VYN ZEP Provider\" while the controller lists it"));
    // The status is judged apart from the messages, so a run that prints nothing and exits 0 with
    // the service still up is a break as well.
    if (run.status == 0 && c.host.serviceRuns())
        c.breaks(2, QStringLiteral("status 0 while the service runs"));
    if (run.status == 0 && providers)
        c.breaks(2, QStringLiteral("status 0 with the provider still listed"));
}

// The export holds the settings before the import; the import's settings are on both sides.
void checkConfigFiles(CSweepCase &c)
{
    // The indexes follow the order of config.commands: the export is run 0, the import run 1.
    const e2e::CRun &exported = c.state.runs[0];
    // The preparation set savelogs=true and the import turns it to false, so "true" in the file
    // shows that the export holds the settings from before the import.
    if (exported.status == 0 && !c.host.fileBytes(kExported).contains("[<SAVELOGS>]\ntrue\n"))
        c.breaks(2, QStringLiteral("EXPORTCONFIG status 0 without the settings in %1").arg(kExported));
    const e2e::CRun &imported = c.state.runs[1];
    if (imported.status != 0)
        return;
    // These are the values written to kImported, so the two change together. The comparison is by
    // JSON type too: the string "10" is not the number 10, nor "false" the boolean.
    const struct
    {
        const char *record;
        const char *resource;
        const char *member;
        QJsonValue value;
    } imports[] = {{"CVYNSettingsData", e2e::kSettings, "SaveLogs", false},
                   {"CVYNData", e2e::kRoot, "PollingIntervalInMinutes", 10}};
    for (const auto &entry : imports) {
        const QJsonObject record = c.state.records.value(QLatin1String(entry.record));
        const QString what = QStringLiteral("IMPORTCONFIG status 0 without %1 %2")
                                 .arg(QLatin1String(entry.member), entry.value.toVariant().toString());
        // The local side is looked at first, and the controller only when that side is right, so
        // an entry gives at most one break. The wording then decides how it counts: with
        // isWriteSynced false the text matches the scenario's expected outcome after a controller
        // fault, while a record with the member true or missing gives the other text, which stays
        // a break.
        if (record.value(QLatin1String(entry.member)) != entry.value)
            c.breaks(2, what + QStringLiteral(" locally"));
        else if (c.state.resources.value(QLatin1String(entry.resource)).value(QLatin1String(entry.member))
                 != entry.value)
            c.breaks(2, what + (record.value(QStringLiteral("isWriteSynced")) == false
                                    ? QStringLiteral(" on the controller, held locally and marked ahead")
                                    : QStringLiteral(" on the controller, not marked ahead locally")));
    }
}

// "Removed Tesk credentials" only with both gone from the record.
void checkClearCredentials(CSweepCase &c)
{
    const e2e::CRun &run = c.state.runs.last();
    // A record that is gone altogether also counts as cleared, as its members read as empty.
    const bool cleared = recordMember(c, "CVYNTeskDetails", "username").isEmpty()
                         && recordMember(c, "CVYNTeskDetails", "password").isEmpty();
    // Either claim is enough, the status or the message, so the break's text carries the status to
    // tell them apart.
    if ((run.status == 0 || run.out.contains(QStringLiteral("Removed Tesk credentials"))) && !cleared)
        c.breaks(2, QStringLiteral("status %1 with the credentials still in the record").arg(run.status));
}

// The kinds for which CFault::isController() is true. A controller kind added to the enum has to
// be added here as well, or its breaks will not be matched with the outcomes below.
const QList<Kind> kControllerKinds{Kind::ControllerDown, Kind::ControllerSilent, Kind::RequestError,
                                    Kind::RequestDropped, Kind::RequestSilent};

// The same expected outcome after each kind of controller fault.
QList<sweep::CExpectedOutcome> afterControllerFaults(int invariant, const QString &seen, const QString &reason)
{
    // Five entries instead of one with Kind::None, because None would match a host-tool fault too
    // and excuse the same break after it.
    QList<sweep::CExpectedOutcome> expected;
    for (Kind kind : kControllerKinds)
        expected.append({kind, invariant, seen, reason});
    return expected;
}

// SET's outcome while the controller does not answer.
const QString kHeldAhead = QStringLiteral(
    "SET while the controller does not answer keeps the change in the local records, marked for the next sync "
    "(\"The configuration changes for the command will be saved once the details are provided\")");

// With the controller silent from an early request, the receive time-outs, resets and pauses of every
// try of every request add up to more than a day on the program's clock: past the run's limit.
void addScenario(CScenario scenario)
{
    // The scenario is a copy, so this entry reaches the registered one and not the caller's
    // variable.
    scenario.expected.append({Kind::ControllerSilent, 1, QStringLiteral("did not end within"),
                              QStringLiteral("the program's own time-outs, resets and retry pauses for every try of "
                                             "every request add up to more than a day, past the harness's limit")});
    sweep::add(scenario);
}

// The lambda runs during static initialisation, and the constant exists only to make that happen.
// Objects of one source file are initialised from top to bottom, so the constants used here, such
// as kHeldAhead and kControllerKinds, must stay above it.
const bool g_registered = [] {
    CScenario status;
    status.name = QStringLiteral("status");
    status.commands = {line({"-status"})};
    status.check = checkStatus;
    const QString seeded = QStringLiteral(
        "a first run that failed once it had made the local records: the next run's default writes of the "
        "agent's tree take the members of those records before the defaults file's, as they are given to, so "
        "the root and settings pages lack the file's @odata members and the inventory holds the record's "
        "defaults");
    // Each text is looked for inside the break's description. The space after "Id" and "Name" ends
    // the member's name, so a longer name that starts the same way is not excused. Eight texts for
    // five kinds make 40 entries.
    for (const char *seen : {"nvvyn/@odata.context", "nvvyn/Id ", "nvvyn/Name ", "nvvyn/settings/@odata",
                             "nvvyn/settings/Id ", "nvvyn/settings/Name ", "nvvyn/systeminventory/",
                             "record CSystemInventory/"})
        status.expected += afterControllerFaults(5, QLatin1String(seen), seeded);
    // The text is the fixed start of the message in checkStatus(); rewording one without the other
    // turns the expected outcome into a break.
    const QList<sweep::CExpectedOutcome> fromRecords = afterControllerFaults(
        2, QStringLiteral("status 0 shows Deploy:"),
        QStringLiteral("STATUS prints the local records and exits 0 while the controller does not answer"));
    status.expected += fromRecords;
    addScenario(status);

    CScenario registered = status;
    registered.name = QStringLiteral("status-registered");
    // Replaces the copied list: this host has completed a first run, so the differences left by a
    // failed one are not expected here and count as breaks.
    registered.expected = fromRecords;
    registered.prepare = [](e2e::CAgentHost &host) { firstRun(host); };
    addScenario(registered);

    CScenario mode;
    mode.name = QStringLiteral("set-mode");
    // The patch comes after the first run and gives the controller a mode other than the one the
    // swept SET asks for, so that there is a change to lose.
    mode.prepare = [](e2e::CAgentHost &host) {
        host.playService();
        firstRun(host);
        ASSERT_TRUE(host.patchResource(e2e::kRoot, {{QStringLiteral("Mode"), QStringLiteral("OnDemand")}}));
    };
    mode.commands = {line({"-set", "mode=autodeploy"})};
    mode.check = checkModeChange;
    // Covers the two-sided mode comparison alone. Status 0 without "Registration successful" is
    // still a break after these faults.
    mode.expected = afterControllerFaults(2, QStringLiteral("status 0 with the mode"), kHeldAhead);
    const QString lastOperation = QStringLiteral(
        "the record mirrors the controller's time of the agent's last operation: a write of the newer time that is "
        "lost leaves the controller's earlier one, which the next read of the namespace brings back to the record");
    // Limited to one request answered with an error or dropped. The same step back after a
    // controller that is down or silent, or after one unanswered request, counts as a break.
    for (Kind kind : {Kind::RequestError, Kind::RequestDropped})
        mode.expected.append({kind, 4, QStringLiteral("member LastOperationTime went back"), lastOperation});
    addScenario(mode);

    CScenario staging;
    staging.name = QStringLiteral("set-staging");
    // The order matters: the first run makes the agent's resources, then the component and the
    // Staged state are put in place, and the last STATUS lets the agent read that state before SET
    // runs.
    staging.prepare = [](e2e::CAgentHost &host) {
        firstRun(host);
        host.writeFile(kStaged, "component");
        ASSERT_TRUE(host.patchResource(e2e::kSettings, {{QStringLiteral("RequestStatus"), QStringLiteral("Staged")}}));
        // The agent knows the request staged, as after its own stage.
        firstRun(host, line({"-status"}));
    };
    staging.commands = {QStringList{QStringLiteral("-set"), QStringLiteral("stagingdirectory=") + kNewStaging}};
    staging.check = checkStagingChange;
    // SET creates or fills this directory outside the program's own paths, which invariant 6 would
    // otherwise report.
    staging.allowedPaths = QStringList{kNewStaging};
    const QString heldAhead = kHeldAhead + QStringLiteral("; until that sync the controller names the directory the "
                                                          "staged components left");
    // One held-back change shows twice: the controller names the old directory (invariant 2), and
    // the component is no longer in it (invariant 3). Both texts need their entry.
    staging.expected = afterControllerFaults(2, QStringLiteral("status 0 with the staging directory"), heldAhead)
                       + afterControllerFaults(3, QStringLiteral("with the component missing"), heldAhead);
    addScenario(staging);

    CScenario reg;
    reg.name = QStringLiteral("register");
    reg.prepare = [](e2e::CAgentHost &host) {
        host.playService();
        firstRun(host);
        ASSERT_TRUE(host.patchResource(e2e::kRoot, {{QStringLiteral("Mode"), QStringLiteral("ondemand")}}));
        firstRun(host, line({"-set", "savelogs=false"}));
        // Removed last, after both runs of the agent, so that neither can bring the folder back
        // before REGISTER is swept.
        QDir(host.hostPath(QLatin1String(e2e::kStaging))).removeRecursively();
    };
    reg.commands = {line({"-register"})};
    reg.check = checkRegister;
    reg.expected = afterControllerFaults(
        3, QStringLiteral("without the staging folder"),
        QStringLiteral("REGISTER makes the staging folder only when the controller answers, and the folder's outcome "
                       "does not change its result: the registration it reports is the service's, done on the host"));
    addScenario(reg);

    CScenario dereg;
    dereg.name = QStringLiteral("deregister");
    dereg.prepare = [](e2e::CAgentHost &host) {
        host.playService();
        firstRun(host);
        ASSERT_TRUE(QProcess::startDetached(host.hostPath(QLatin1String(e2e::kServiceStandIn)), {}));
        ASSERT_TRUE(e2e::CAgentHost::waitFor([&host] { return host.serviceRuns(); }, 60000));
    };
    dereg.commands = {line({"-deregister"})};
    dereg.check = checkDeregister;
    dereg.expected = afterControllerFaults(
        2, QStringLiteral("status 0 with the provider still listed"),
        QStringLiteral("DEREGISTER's result is the service's: a provider removal that fails, or a controller that "
                       "cannot be asked whether the provider is registered, leaves it unchanged, so that an "
                       "uninstallation goes on while the controller is away"));
    // "record C" matches a difference in any local record whose class name starts with C, but only
    // under invariant 5, the state after the run with the fault cleared.
    dereg.expected += afterControllerFaults(
        5, QStringLiteral("record C"),
        QStringLiteral("a provider removal the controller carried out but whose answer was lost keeps the local records "
                       "(they go only after a removal seen to succeed), and the next DEREGISTER finds no provider and "
                       "does nothing, as it is given to"));
    addScenario(dereg);

    CScenario config;
    config.name = QStringLiteral("exportconfig-importconfig");
    config.prepare = [](e2e::CAgentHost &host) {
        firstRun(host);
        // The section names differ in case from each other, and the first also from the
        // "[<SAVELOGS>]" the export is checked for, so the import has to accept both spellings.
        host.writeFile(kImported, "[<savelogs>]\nfalse\n[<POLLINGINTERVALINMINUTES>]\n10\n");
    };
    // The export must come first: checkConfigFiles() reads the runs by position and expects the
    // old settings in the exported file.
    config.commands = {QStringList{QStringLiteral("-exportconfig"), kExported},
                       QStringList{QStringLiteral("-importconfig"), kImported}};
    config.check = checkConfigFiles;
    config.allowedPaths = QStringList{kExported};
    // Leaves out the wording "not marked ahead locally": a change that is missing on the
    // controller and not marked for the next sync would be lost, and stays a break.
    config.expected = afterControllerFaults(
        2, QStringLiteral("on the controller, held locally and marked ahead"),
        QStringLiteral("IMPORTCONFIG applies its entries through SET: ") + kHeldAhead);
    // Seen on a loaded machine: each run ended within its own time-outs, about nine hours on its clock.
    config.expected.append({Kind::ControllerDown, 1, QStringLiteral("did not end within"),
                            QStringLiteral("with the controller's connections dropped, every failed exchange is "
                                           "followed by the channel's minute of resets and pings, for each try of "
                                           "every request and the logins between: about nine hours on the "
                                           "program's clock per command, near the harness's limit in real time")});
    addScenario(config);

    CScenario credentials;
    credentials.name = QStringLiteral("clearteskcreds");
    credentials.simulatorScenario = kAccounts;
    credentials.prepare = [](e2e::CAgentHost &host) {
        // The credentials have to be in the record before the sweep, since checkClearCredentials()
        // takes empty members as cleared and would pass on a host that never had them.
        firstRun(host, line({"-set", "TESKUSERNAME=admin", "TESKPASSWORD=s3cret!"}));
    };
    credentials.commands = {line({"-clearteskcreds"})};
    credentials.check = checkClearCredentials;
    addScenario(credentials);
    return true;
}();

} // namespace
