// vyn_sweep: each registered scenario as the test Sweep.<name>. It runs the scenario fault-free,
// then with each fault of the mode, and prints one result line per case ("SWEEP {json}") and one
// line per break of an invariant that the scenario does not expect.
//   VYN_SWEEP_SCENARIOS  names, space-separated (default: every scenario)
//   VYN_SWEEP_MODE       "full" (default) or "ci"
//   VYN_SWEEP_SHARD      "i/n": only the cases whose index modulo n is i (the fault-free run in shard 0)
//   VYN_SWEEP_FAULT      one fault by its text, e.g. "request 7 alone: error": that case alone, shown
//   VYN_SWEEP_LOGS       with VYN_SWEEP_FAULT: the directory the case's logs are kept in (default: a new
//                        one in the temporary directory)
//   VYN_SWEEP_WAITING    "none" or "only": leave out, or keep only, the faults that mostly wait in real
//                        time (the controller down or silent, no answer, a hanging tool), so that they
//                        can run beside the busy ones
// "vyn_sweep --scenarios" prints the scenarios' names.
#include "harness.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <iostream>

namespace {

using sweep::CFault;

struct CSelection
{
    sweep::CMode mode = sweep::CMode::Full;
    int shard = 0;
    int shards = 1;
    bool oneFault = false;
    CFault fault;
    QString logs;    // with one fault
    QString waiting; // empty: every fault
};

bool waitsInRealTime(const CFault &fault)
{
    return fault.kind == CFault::Kind::ControllerDown || fault.kind == CFault::Kind::ControllerSilent
           || fault.kind == CFault::Kind::RequestSilent || fault.kind == CFault::Kind::ToolHangs;
}

bool selected(const CSelection &selection, const CFault &fault)
{
    return selection.waiting.isEmpty() || (selection.waiting == QLatin1String("only")) == waitsInRealTime(fault);
}

const sweep::CExpectedOutcome *expectedFor(const sweep::CScenario &scenario, const CFault &fault,
                                           const QPair<int, QString> &found)
{
    for (const sweep::CExpectedOutcome &expected : scenario.expected) {
        const bool kind = expected.kind == fault.kind || (expected.kind == CFault::Kind::None && fault.kind != CFault::Kind::None);
        if (kind && expected.invariant == found.first && found.second.contains(expected.seen))
            return &expected;
    }
    return nullptr;
}

// The case's result line, and a line for each break that is not expected.
void report(const sweep::CScenario &scenario, const CFault &fault, const sweep::COutcome &outcome,
            const sweep::COutcome &faultFree)
{
    QJsonArray breaks, expected;
    for (const QPair<int, QString> &found : outcome.found) {
        const sweep::CExpectedOutcome *known = expectedFor(scenario, fault, found);
        if (known) {
            expected.append(QJsonArray{found.first, found.second, known->reason});
            continue;
        }
        breaks.append(QJsonArray{found.first, found.second});
        std::cout << "BREAK " << scenario.name.toStdString() << " | " << fault.text().toStdString() << " | invariant "
                  << found.first << ": " << found.second.toStdString() << "\n  reproduce: scripts/sweep "
                  << scenario.name.toStdString() << " --fault \"" << fault.text().toStdString() << "\"" << std::endl;
    }
    const QJsonObject line{{"scenario", scenario.name}, {"fault", fault.text()}, {"N", faultFree.requests},
                           {"M", faultFree.calls}, {"breaks", breaks}, {"expected", expected}};
    std::cout << "SWEEP " << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

class CScenarioSweep : public testing::Test
{
public:
    CScenarioSweep(const sweep::CScenario &scenario, const CSelection &selection)
        : m_scenario(scenario), m_selection(selection)
    {
    }
    void TestBody() override
    {
        const sweep::COutcome faultFree = sweep::runCase(m_scenario, CFault(), nullptr);
        ASSERT_FALSE(HasFatalFailure());
        if (m_selection.shard == 0 && !m_selection.oneFault && m_selection.waiting != QLatin1String("only"))
            report(m_scenario, CFault(), faultFree, faultFree);
        const QList<CFault> faults = m_selection.oneFault ? QList<CFault>{m_selection.fault}
                                                          : sweep::faultsToTry(m_selection.mode, faultFree.requests,
                                                                               faultFree.calls);
        QList<CFault> chosen;
        std::copy_if(faults.begin(), faults.end(), std::back_inserter(chosen),
                     [this](const CFault &fault) { return selected(m_selection, fault); });
        for (int i = 0; i < chosen.size(); ++i) {
            if (i % m_selection.shards != m_selection.shard)
                continue;
            const sweep::COutcome outcome = sweep::runCase(m_scenario, chosen[i], &faultFree, m_selection.logs);
            ASSERT_FALSE(HasFatalFailure()) << chosen[i].text().toStdString() << ": the harness failed";
            report(m_scenario, chosen[i], outcome, faultFree);
        }
    }

private:
    const sweep::CScenario &m_scenario;
    const CSelection m_selection;
};

bool readSelection(CSelection &selection)
{
    const QString mode = qEnvironmentVariable("VYN_SWEEP_MODE", QStringLiteral("full"));
    if (mode != QLatin1String("full") && mode != QLatin1String("ci"))
        return false;
    selection.mode = mode == QLatin1String("ci") ? sweep::CMode::Ci : sweep::CMode::Full;
    const QStringList shard = qEnvironmentVariable("VYN_SWEEP_SHARD", QStringLiteral("0/1")).split(QLatin1Char('/'));
    bool shardOk = shard.size() == 2, countOk = false;
    selection.shard = shard.value(0).toInt(&shardOk);
    selection.shards = shard.value(1).toInt(&countOk);
    if (!shardOk || !countOk || selection.shards < 1 || selection.shard < 0 || selection.shard >= selection.shards)
        return false;
    selection.waiting = qEnvironmentVariable("VYN_SWEEP_WAITING");
    if (!selection.waiting.isEmpty() && selection.waiting != QLatin1String("none")
        && selection.waiting != QLatin1String("only"))
        return false;
    selection.oneFault = qEnvironmentVariableIsSet("VYN_SWEEP_FAULT");
    if (!selection.oneFault)
        return true;
    selection.logs = qEnvironmentVariable("VYN_SWEEP_LOGS");
    if (selection.logs.isEmpty()) {
        QTemporaryDir logs(QDir::temp().filePath(QStringLiteral("vyn-sweep-logs-XXXXXX")));
        logs.setAutoRemove(false);
        selection.logs = logs.path();
    }
    return !selection.logs.isEmpty() && CFault::parse(qEnvironmentVariable("VYN_SWEEP_FAULT"), selection.fault);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && argv[1] == std::string("--scenarios")) {
        for (const sweep::CScenario &scenario : sweep::scenarios())
            std::cout << scenario.name.toStdString() << "\n";
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    CSelection selection;
    if (!readSelection(selection)) {
        std::cerr << "vyn_sweep: VYN_SWEEP_MODE, _SHARD, _FAULT or _WAITING does not read" << std::endl;
        return 2;
    }
    const QStringList wanted = qEnvironmentVariable("VYN_SWEEP_SCENARIOS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &name : wanted) {
        const auto &all = sweep::scenarios();
        if (std::none_of(all.begin(), all.end(), [&name](const sweep::CScenario &s) { return s.name == name; })) {
            std::cerr << "vyn_sweep: no scenario " << name.toStdString() << std::endl;
            return 2;
        }
    }
    for (const sweep::CScenario &scenario : sweep::scenarios()) {
        if (!wanted.isEmpty() && !wanted.contains(scenario.name))
            continue;
        const std::string name = QString(scenario.name).replace(QLatin1Char('-'), QLatin1Char('_')).toStdString();
        testing::RegisterTest("Sweep", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                              [&scenario, selection]() -> testing::Test * { return new CScenarioSweep(scenario, selection); });
    }
    return RUN_ALL_TESTS();
}
