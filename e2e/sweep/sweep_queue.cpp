// The queued DEPLOY swept: the dispatcher's queued-update run over a queue of four items the agent
// takes over: an ESXi bundle, a firmware bundle whose carrier program runs, a Wait and a ResetServer.
// An item may end "Complete" only when what stands behind it took place in the run.
#include "sweep.h"
#include "zipbuilder.h"

#include <QJsonArray>
#include <QMap>

#include <unistd.h>

namespace {

using e2e::CAgentHost;
using e2e::kRebootCommand;
using e2e::kRoot;
using e2e::kSettings;
using e2e::kStaging;

const QString kQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/%1/");
const QString kRepository = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/%1/");
const QByteArray kBundle = "esxbundle_1.2.3.4-1OEM.700_77.zip";
const QByteArray kCarrier = "nic_2.1.0_VMw.zip";
const QString kCarrierProgram = QStringLiteral("opt/Klar_Component/nic_2.1.0/Execute_Component");
const QStringList kApply{"software", "component", "apply", "-d"};
const QByteArray kFinished = "Installation Result\n   Message: Operation finished successfully.\n"
                             "   Reboot Required: false\n   Components Installed: %1\n";

// One item of the queue and, for an install, its component in the repository.
struct CItem
{
    const char *command;
    QString fileName; // empty: no component
    QJsonObject extra;
};

const QList<CItem> &items()
{
    static const QList<CItem> list{{"ApplyUpdate", QStringLiteral("comp.zip"), {}},
                                   {"ApplyUpdate", QStringLiteral("fw.zip"), {}},
                                   {"Wait", QString(), {{"WaitTimeSeconds", "60"}}},
                                   {"ResetServer", QString(), {}}};
    return list;
}

// The simulator reads its repository from a directory it is given before any host exists: one per
// process, removed at its end.
struct CRepository
{
    const QString directory = QDir::tempPath() + QStringLiteral("/vyn-sweep-repository-%1").arg(::getpid());
    ~CRepository() { QDir(directory).removeRecursively(); }
};
const QString &repositoryDirectory()
{
    static const CRepository repository;
    return repository.directory;
}

// The host-tool calls each host had made when its prepare ended, by host root.
QMap<QString, int> &preparedCalls()
{
    static QMap<QString, int> calls;
    return calls;
}

// The numbers, counted from the first swept call, of the calls of the tool whose arguments begin so.
QList<int> sweptCallNumbers(const CAgentHost &host, const QString &tool, const QStringList &prefix)
{
    QFile log(host.hostPath(QStringLiteral("/fakecalls.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    const int prepared = preparedCalls().value(host.root());
    QList<int> numbers;
    int number = 0;
    for (const QByteArray &line : log.readAll().split('\n')) {
        const QJsonObject call = QJsonDocument::fromJson(line).object();
        if (call.isEmpty())
            continue;
        ++number;
        QStringList args;
        for (const QJsonValue &arg : call.value(QStringLiteral("args")).toArray())
            args << arg.toString();
        if (number > prepared && call.value(QStringLiteral("tool")).toString() == tool && args.mid(0, prefix.size()) == prefix)
            numbers << number - prepared;
    }
    return numbers;
}

QString itemPath(int n) { return kQueue.arg(n).toLower().chopped(1); }

QJsonObject queueItem(int n, const CItem &item)
{
    QJsonObject body{{"@odata.id", kQueue.arg(n)},
                     {"Name", QStringLiteral("Item %1").arg(n)},
                     {"Command", item.command},
                     {"State", "Pending"},
                     {"UpdatableBy", QJsonArray{"RuntimeAgent"}},
                     {"ExecutionTimeoutMinutes", 1},
                     {"StartAfter", "2023-12-01T00:00:00+00:00"},
                     {"Expire", "2024-12-31T00:00:00+00:00"},
                     {"ResultLog", ""}};
    if (!item.fileName.isEmpty()) {
        body.insert(QStringLiteral("Filename"), item.fileName);
        body.insert(QStringLiteral("Component"), kRepository.arg(n));
    }
    for (auto member = item.extra.begin(); member != item.extra.end(); ++member)
        body.insert(member.key(), member.value());
    return body;
}

QJsonObject component(int n, const CItem &item)
{
    return QJsonObject{{"@odata.id", kRepository.arg(n)},     {"Name", "Bundle"},
                       {"Filename", item.fileName},            {"Version", "1.2.3"},
                       {"UpdatableBy", QJsonArray{"RuntimeAgent"}}, {"SizeBytes", 4096},
                       {"ExecutionParameters", ""},            {"Configuration", ""}};
}

QByteArray simulatorScenario()
{
    QJsonArray resources;
    QJsonArray queue;
    for (int n = 1; n <= items().size(); ++n) {
        const CItem &item = items()[n - 1];
        queue.append(queueItem(n, item));
        resources.append(queueItem(n, item));
        if (!item.fileName.isEmpty())
            resources.append(component(n, item));
    }
    return QJsonDocument(QJsonObject{{"repository", repositoryDirectory()},
                                     {"resources", resources},
                                     {"taskQueue", queue}})
        .toJson();
}

// The repository's two zips, made once per process.
void offerComponents()
{
    const QString directory = repositoryDirectory();
    if (QFile::exists(directory + QStringLiteral("/fw.zip")))
        return;
    QDir().mkpath(directory);
    CZipBuilder bundle(directory + QStringLiteral("/comp.zip"));
    ASSERT_TRUE(bundle.add(kBundle, "bundle") && bundle.add("metadata.zip", "metadata") && bundle.close());
    CZipBuilder firmware(directory + QStringLiteral("/fw.zip"));
    ASSERT_TRUE(firmware.add(kCarrier, "carrier") && firmware.close());
}

// No update manager running, an hour of uptime, the reboot taken, the bundle installed, the carrier
// installed with its program (which the fakes record as a tool of its own) and removed again.
void answerHost(CAgentHost &host)
{
    CHostFakes &fakes = host.fakes();
    host.answerProcesses();
    host.answerUptime(3600);
    host.answerReboot();
    fakes.answer(QStringLiteral("esxcli"), {"software", "sources", "component", "list", "-d", "*"},
                 QByteArray("Name  Version\n"));
    const QString staging = host.hostPath(kStaging);
    fakes.answer(QStringLiteral("esxcli"), kApply + QStringList{staging + "/comp/" + kBundle},
                 QString::fromLatin1(kFinished).arg(QStringLiteral("esxbundle_1.2.3.4")).toUtf8());
    fakes.answer(QStringLiteral("Execute_Component"), {"*"}, QByteArray("flashed\n"));
    const QByteArray program = "#!/bin/sh\nexec \"" + fakes.binDir().toUtf8() + "/Execute_Component\" \"$@\"\n";
    fakes.answer(QStringLiteral("esxcli"), kApply + QStringList{staging + "/fw/" + kCarrier},
                 QString::fromLatin1(kFinished).arg(QStringLiteral("Klar-Component-nic_2.1.0")).toUtf8(), 0,
                 QByteArray(), {{kCarrierProgram, program, 0755}});
    fakes.answer(QStringLiteral("esxcli"), {"software", "component", "remove", "-n", "*"}, "Removal Result\n");
}

void prepare(CAgentHost &host)
{
    ASSERT_NO_FATAL_FAILURE(offerComponents());
    answerHost(host);
    ASSERT_EQ(host.run({QStringLiteral("-set"), QStringLiteral("savelogs=true")}).status, 0);
    ASSERT_TRUE(host.patchResource(
        kRoot, QJsonObject{{"OperationRequestor", "OS Administrator"}, {"Mode", "ondemand"}, {"StagingDirectory", kStaging}}));
    ASSERT_TRUE(host.patchResource(kSettings, QJsonObject{{"EnableTeskQueuedUpdates", true},
                                                          {"OperationMode", "Online"},
                                                          {"RequestStatus", "Idle"}}));
    preparedCalls().insert(host.root(), host.fakes().callCount());
}

// What a tool's call answers with: its output, its exit status whatever it is (a firmware program's
// codes all mean something), or its exit status 0.
enum class CAnswer { Output, AnyStatus, StatusZero };

// Whether the tool was called in the swept run with arguments beginning so and gave its answer:
// every call but the faulted one does, and the faulted one when the fault leaves its answer standing.
bool answered(sweep::CSweepCase &c, const QString &tool, const QStringList &prefix, CAnswer answer)
{
    using Kind = sweep::CFault::Kind;
    const Kind kind = c.fault.kind;
    const bool faultAnswers = (answer == CAnswer::AnyStatus && (kind == Kind::ToolFails || kind == Kind::ToolSilent))
                              || (answer == CAnswer::StatusZero && kind == Kind::ToolSilent);
    for (const int number : sweptCallNumbers(c.host, tool, prefix))
        if (!c.fault.isTool() || number != c.fault.number || faultAnswers)
            return true;
    return false;
}

// What each item's "Complete" stands for: the install printed its result, the carrier's program
// ran, the wait was taken, the reboot was asked for.
bool tookPlace(sweep::CSweepCase &c, int n)
{
    const QString staging = c.host.hostPath(kStaging);
    const QString esxcli = QStringLiteral("esxcli");
    switch (n) {
    case 1:
        return answered(c, esxcli, kApply + QStringList{staging + "/comp/" + kBundle}, CAnswer::Output);
    case 2:
        return answered(c, esxcli, kApply + QStringList{staging + "/fw/" + kCarrier}, CAnswer::Output)
               && answered(c, QStringLiteral("Execute_Component"), {}, CAnswer::AnyStatus);
    case 3:
        return c.host.logIndex(QStringLiteral("vyn"), QStringLiteral("Processing wait request, waiting for 60")) >= 0;
    default:
        return answered(c, esxcli, kRebootCommand, CAnswer::StatusZero);
    }
}

void check(sweep::CSweepCase &c)
{
    // The results of an item that took place: installed, installed and a reset due, nothing to do.
    static const QStringList kDone{QStringLiteral("Success"), QStringLiteral("SystemResetRequired"),
                                   QStringLiteral("AlreadyUpToDate")};
    bool allDone = true;
    for (int n = 1; n <= items().size(); ++n) {
        const QJsonObject item = c.host.resource(itemPath(n));
        const QString state = item.value(QStringLiteral("State")).toString();
        const QString result = item.value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString();
        const bool complete = state.compare(QLatin1String("Complete"), Qt::CaseInsensitive) == 0;
        allDone = allDone && complete && kDone.contains(result);
        if (complete && !tookPlace(c, n))
            c.breaks(3, QStringLiteral("item %1 (%2) is \"Complete\" (%3) but its step did not take place")
                            .arg(n).arg(QLatin1String(items()[n - 1].command), result));
    }
    if (!c.state.runs.isEmpty() && c.state.runs.last().status == 0 && !allDone)
        c.breaks(2, QStringLiteral("exit 0 but not every item ended \"Complete\" with a result of one done"));
}

QList<sweep::CExpectedOutcome> expectedOutcomes()
{
    using Kind = sweep::CFault::Kind;
    const QString lastOperation = QStringLiteral("member LastOperationTime went back");
    const QString lastOperationReason = QStringLiteral(
        "the record mirrors the controller's time of the agent's last operation: when the write of the new time "
        "is lost the controller keeps the earlier one, and the next read of the namespace brings the record to it");
    return {{Kind::ToolHangs, 1, QStringLiteral("did not end within"),
             QStringLiteral("the host tools (lspci, the installer's esxcli checks, a firmware program) run without a "
                            "time-out, as the platform's and the installer's runs are given: a hanging one holds the "
                            "command until it is killed")},
            {Kind::ToolFails, 5, QStringLiteral("MessageID is \"TeskQueuedUpdateRebootRequired\""),
             QStringLiteral("a firmware program's exit code 1 means installed with a reset required: the walk records "
                            "the reboot it needs, which DEPLOY does not make")},
            {Kind::RequestError, 4, lastOperation, lastOperationReason},
            {Kind::RequestDropped, 4, lastOperation, lastOperationReason}};
}

sweep::CScenario scenario()
{
    sweep::CScenario s;
    s.name = QStringLiteral("queue");
    s.options.osVersion = QStringLiteral("7.0.3");
    s.simulatorScenario = simulatorScenario();
    s.prepare = prepare;
    s.commands = {{QStringLiteral("-deploy")}};
    s.check = check;
    // The carrier's program, removed after it ran, and the installer's component log directory.
    s.allowedPaths = QStringList{QStringLiteral("/opt/Klar_Component"), QStringLiteral("/var/rmz")};
    // The first run takes what the fault left of the queue, the second finds it done, as the fault-free
    // run's second does.
    s.converge = {{QStringLiteral("-deploy")}, {QStringLiteral("-deploy")}};
    s.expected = expectedOutcomes();
    return s;
}

const bool registered = sweep::add(scenario());

} // namespace
