// One checked run of a scenario, and the faults a sweep tries.
#include "harness.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>
#include <iostream>
#include <random>

namespace sweep {

namespace {

// Past the longest limit the program puts on one host-tool call (five minutes), which a hanging
// tool costs in real time, and past a run against a controller whose connections drop from an early
// request: each failed exchange is followed by the channel's minute of resets, five to six minutes of
// real time in all on a quiet machine, more on a loaded one.
constexpr int kRunLimitMs = 900000;
const char kSweepProgram[] = VYN_SWEEP_AGENT;
const char kRecordDirectory[] = "/opt/vyn/vital";
// The controller's resources the agent writes: its own and the appliance's request and tasks.
const char *const kAgentResources[] = {e2e::kRoot, "/redfish/v1/systems/1/nvserversettings"};
// What may change below the host root: the program's paths, its pid file, the update manager's
// temporary folder, and the harness's own files (the fakes', the simulator's nodes and dump).
const char *const kAllowedPaths[] = {"opt/vyn",        "usr/local/vyn",        "tmp/NVKOL",
                                     "var/run/vmware/daemon-vyn-vyn.pid",      "fakebin",
                                     "fakescenario.json", "fakecalls.log",     "ctrlsim-scenario.json",
                                     "ctrlsim-state.json", "ctrlsim-state.json.part",
                                     "vmfs/devices/char/vmkdriver"};

// Every number up to 20, a sample of ten after that seeded by the count, and the last.
QList<int> sampled(int count)
{
    QList<int> numbers;
    for (int k = 1; k <= qMin(count, 20); ++k)
        numbers << k;
    std::vector<int> rest;
    for (int k = 21; k < count; ++k)
        rest.push_back(k);
    std::mt19937 random{unsigned(count)};
    for (size_t i = 0; i < rest.size() && i < 10; ++i) {
        std::swap(rest[i], rest[i + random() % (rest.size() - i)]);
        numbers << rest[i];
    }
    if (count > 20)
        numbers << count;
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

QList<int> firstAndLast(int count)
{
    return count > 1 ? QList<int>{1, count} : count == 1 ? QList<int>{1} : QList<int>{};
}

void addFaults(QList<CFault> &faults, const QList<CFault::Kind> &kinds, const QList<int> &numbers)
{
    for (int number : numbers)
        for (CFault::Kind kind : kinds)
            faults.append({kind, number});
}

using Kind = CFault::Kind;

QJsonObject controllerFault(const CFault &fault)
{
    QJsonObject object{{"request", fault.number}};
    const bool down = fault.kind == Kind::ControllerDown || fault.kind == Kind::ControllerSilent;
    if (down)
        object.insert("times", 0);
    if (fault.kind == Kind::RequestError) {
        object.insert("action", "error");
        object.insert("code", double(0xFFFF0001)); // a refused request on the channel; 500 on HTTPS
    } else {
        const bool silent = fault.kind == Kind::ControllerSilent || fault.kind == Kind::RequestSilent;
        object.insert("action", silent ? "noReply" : "drop");
    }
    return object;
}

CHostFakes::CallFault toolFault(Kind kind)
{
    switch (kind) {
    case Kind::ToolSilent:
        return CHostFakes::CallFault::Silent;
    case Kind::ToolUnstartable:
        return CHostFakes::CallFault::Unstartable;
    case Kind::ToolHangs:
        return CHostFakes::CallFault::Hangs;
    default:
        return CHostFakes::CallFault::Fails;
    }
}

int served(e2e::CAgentHost &host)
{
    return host.dump().value("requests").toInt();
}

void install(e2e::CAgentHost &host, const CFault &fault, int callsBefore)
{
    if (fault.isController()) {
        const QByteArray list = QJsonDocument(QJsonArray{controllerFault(fault)}).toJson(QJsonDocument::Compact);
        EXPECT_EQ(host.simulatorCommand("faults " + list), QByteArray("faulted"));
    }
    if (fault.isTool())
        host.fakes().failCall(callsBefore + fault.number, toolFault(fault.kind));
}

void clearFaults(e2e::CAgentHost &host)
{
    EXPECT_EQ(host.simulatorCommand("faults []"), QByteArray("faulted"));
    host.fakes().clearCallFaults();
}

// The object with the host root in its texts written as "<root>", which differs from run to run.
QJsonObject rootless(const QJsonObject &object, const QString &root)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return QJsonDocument::fromJson(QByteArray(text).replace(root.toUtf8(), "<root>")).object();
}

CState stateOf(e2e::CAgentHost &host, const QList<e2e::CRun> &runs)
{
    CState state;
    state.runs = runs;
    QDirIterator it(host.hostPath(QLatin1String(kRecordDirectory)), {QStringLiteral("*.json")}, QDir::Files);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileInfo().completeBaseName();
        state.records.insert(name, rootless(host.record(name), host.root()));
    }
    const QJsonObject resources = host.dump()["redfish"].toObject()["resources"].toObject();
    for (auto resource = resources.begin(); resource != resources.end(); ++resource) {
        for (const char *prefix : kAgentResources)
            if (resource.key().startsWith(QLatin1String(prefix)))
                state.resources.insert(resource.key(), rootless(resource.value().toObject()["body"].toObject(),
                                                                host.root()));
    }
    return state;
}

QString commandText(const QStringList &command)
{
    return QStringLiteral("vyn ") + command.join(QLatin1Char(' '));
}

// Invariant 1 for one run: it ended, by itself, without a sanitizer report.
void checkEnded(const QStringList &command, const e2e::CRun &run, QList<QPair<int, QString>> &found)
{
    static const QRegularExpression report(QStringLiteral("ERROR: [A-Za-z]*Sanitizer|runtime error:"));
    if (!run.ended)
        found.append({1, QStringLiteral("%1 did not end within %2 s").arg(commandText(command)).arg(kRunLimitMs / 1000)});
    else if (run.status == -1)
        found.append({1, QStringLiteral("%1 ended by a signal").arg(commandText(command))});
    const QRegularExpressionMatch match = report.match(run.err);
    if (match.hasMatch()) {
        const int end = run.err.indexOf(QLatin1Char('\n'), match.capturedStart());
        found.append({1, QStringLiteral("%1: %2").arg(commandText(command),
                                                      run.err.mid(match.capturedStart(), end - match.capturedStart()))});
    }
}

QList<e2e::CRun> runAll(e2e::CAgentHost &host, const QList<QStringList> &commands, QList<QPair<int, QString>> &found)
{
    QList<e2e::CRun> runs;
    for (const QStringList &command : commands) {
        runs << host.runWithin(command, kRunLimitMs);
        checkEnded(command, runs.last(), found);
    }
    return runs;
}

QStringList allowedPaths(const CScenario &scenario)
{
    QStringList allowed;
    for (const char *path : kAllowedPaths)
        allowed << QLatin1String(path);
    for (const QString &path : scenario.allowedPaths)
        allowed << QDir::cleanPath(path).mid(1);
    return allowed;
}

QStringList recordDirectories(const e2e::CAgentHost &host)
{
    return {host.hostPath(QStringLiteral("/opt/vyn")), host.hostPath(QStringLiteral("/usr/local/vyn"))};
}

// Ends what the run left behind: a hanging host tool outlives the program that started it.
void endLeftovers(const QString &root)
{
    const QByteArray mark = "VYN_ROOT=" + root.toLocal8Bit();
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        bool number = false;
        const pid_t pid = it.next().section(QLatin1Char('/'), -1).toInt(&number);
        if (!number || pid == ::getpid())
            continue;
        QFile environ(it.filePath() + QStringLiteral("/environ"));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(mark))
            ::kill(pid, SIGKILL);
    }
}

void checkRecords(const CRecordWatch::Versions &versions, const e2e::CAgentHost &host, const COutcome *faultFree,
                  COutcome &outcome)
{
    for (const QString &file : unreadableRecords(recordDirectories(host)))
        outcome.found.append({4, QStringLiteral("record does not read: ") + file.mid(host.root().size())});
    QMap<QString, QString> descriptions;
    outcome.returningMembers = returningMembers(versions, descriptions);
    if (!faultFree)
        return;
    for (const QString &member : outcome.returningMembers)
        if (!faultFree->returningMembers.contains(member))
            outcome.found.append({4, descriptions.value(member)});
}

// The program's logs of the run, the fakes' call log and the simulator's last state, copied into the directory.
void keepLogs(const e2e::CAgentHost &host, const QString &logs)
{
    QDir().mkpath(logs);
    const QDir tmp(host.hostPath(QStringLiteral("/opt/vyn/tmp")));
    for (const QString &file : tmp.entryList({QStringLiteral("*.log")}, QDir::Files))
        QFile::copy(tmp.filePath(file), logs + QLatin1Char('/') + file);
    for (const QString &file : {QStringLiteral("fakecalls.log"), QStringLiteral("ctrlsim-state.json")})
        QFile::copy(host.hostPath(QLatin1Char('/') + file), logs + QLatin1Char('/') + file);
}

void show(e2e::CAgentHost &host, const QList<QStringList> &commands, const QList<e2e::CRun> &runs, int callsBefore,
          const QString &logs)
{
    for (int i = 0; i < runs.size(); ++i)
        std::cout << commandText(commands[i]).toStdString() << ": status " << runs[i].status << "\n"
                  << runs[i].out.toStdString() << runs[i].err.toStdString();
    keepLogs(host, logs);
    std::cout << "the program's logs: " << logs.toStdString() << "\nhost-tool calls:\n";
    QFile log(host.root() + QStringLiteral("/fakecalls.log"));
    const QList<QByteArray> calls = log.open(QIODevice::ReadOnly) ? log.readAll().split('\n') : QList<QByteArray>();
    for (int i = callsBefore; i < calls.size(); ++i)
        if (!calls[i].isEmpty())
            std::cout << "  " << i - callsBefore + 1 << " " << calls[i].toStdString() << "\n";
    std::cout << std::flush;
}

void runIn(e2e::CAgentHost &host, const CScenario &scenario, const CFault &fault, const COutcome *faultFree,
           COutcome &outcome, const QString &logs)
{
    host.startSimulator(scenario.simulatorScenario);
    if (testing::Test::HasFatalFailure())
        return;
    if (scenario.prepare)
        scenario.prepare(host);
    if (testing::Test::HasFatalFailure())
        return;
    const int requestsBefore = served(host);
    const int callsBefore = host.fakes().callCount();
    const CSnapshot before(host.root(), allowedPaths(scenario));
    install(host, fault, callsBefore);
    CRecordWatch watch(recordDirectories(host));
    const QList<e2e::CRun> runs = runAll(host, scenario.commands, outcome.found);
    const CRecordWatch::Versions versions = watch.stop();
    outcome.requests = served(host) - requestsBefore;
    outcome.calls = host.fakes().callCount() - callsBefore;
    if (!logs.isEmpty()) {
        show(host, scenario.commands, runs, callsBefore, logs);
        std::cout << "requests served: " << outcome.requests << ", host-tool calls: " << outcome.calls << std::endl;
    }
    clearFaults(host);
    checkRecords(versions, host, faultFree, outcome);
    outcome.state = stateOf(host, runs);
    CSweepCase sweepCase(host, fault, outcome.state, faultFree ? faultFree->state : outcome.state);
    if (scenario.check)
        scenario.check(sweepCase);
    outcome.found += sweepCase.found;

    const QList<QStringList> converge = scenario.converge.isEmpty() ? QList<QStringList>{scenario.commands.last()}
                                                                    : scenario.converge;
    const QList<e2e::CRun> converged = runAll(host, converge, outcome.found);
    outcome.converged = stateOf(host, converged);
    if (!logs.isEmpty()) {
        const QString after = logs + QStringLiteral("/converged");
        keepLogs(host, after);
        for (int i = 0; i < converged.size(); ++i)
            std::cout << "converging " << commandText(converge[i]).toStdString() << ": status " << converged[i].status
                      << "\n" << converged[i].out.toStdString() << converged[i].err.toStdString();
        std::cout << "the converging run's logs: " << after.toStdString() << std::endl;
    }
    if (faultFree)
        for (const QString &difference : differences(outcome.converged, faultFree->converged))
            outcome.found.append({5, difference});
    for (const QString &change : CSnapshot(host.root(), allowedPaths(scenario)).changesSince(before))
        outcome.found.append({6, change});
}

} // namespace

QList<CFault> faultsToTry(CMode mode, int requests, int calls)
{
    QList<CFault> faults;
    const QList<Kind> atEveryNumber{Kind::ControllerDown, Kind::RequestError, Kind::RequestDropped};
    const QList<Kind> toolKinds{Kind::ToolFails, Kind::ToolSilent, Kind::ToolUnstartable};
    if (mode == CMode::Ci) {
        // The controller down from an early request costs minutes of the program's retries: only from the last.
        QList<int> numbers{1, 2, 3, requests};
        numbers.erase(std::remove_if(numbers.begin(), numbers.end(), [requests](int k) { return k > requests; }),
                      numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        addFaults(faults, {Kind::RequestError, Kind::RequestDropped}, numbers);
        addFaults(faults, {Kind::ControllerDown}, firstAndLast(requests).mid(1));
        addFaults(faults, toolKinds + QList<Kind>{Kind::ToolHangs}, calls ? QList<int>{1} : QList<int>{});
        return faults;
    }
    addFaults(faults, atEveryNumber, sampled(requests));
    addFaults(faults, {Kind::ControllerSilent, Kind::RequestSilent}, firstAndLast(requests));
    addFaults(faults, toolKinds, sampled(calls));
    addFaults(faults, {Kind::ToolHangs}, firstAndLast(calls));
    return faults;
}

COutcome runCase(const CScenario &scenario, const CFault &fault, const COutcome *faultFree, const QString &logs)
{
    COutcome outcome;
    e2e::CHostOptions options = scenario.options;
    options.program = QLatin1String(kSweepProgram);
    QString root;
    {
        e2e::CAgentHost host(options);
        root = host.root();
        runIn(host, scenario, fault, faultFree, outcome, logs);
        endLeftovers(root);
    }
    endLeftovers(root);
    return outcome;
}

} // namespace sweep
