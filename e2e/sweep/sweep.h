// The fault sweep: each scenario runs once fault-free, which gives the number of controller requests
// (N) and host-tool calls (M) its swept commands make, then once per fault, each run in a fresh host
// with its own simulator, and every run is checked against the same invariants:
//   1 it ends (no hang past its own time-outs, no crash, no sanitizer report);
//   2 status 0 (or 34) only when what it reports as done is in the state it leaves;
//   3 nothing reported as done that did not happen;
//   4 nothing written before the fault is lost (records parse, no member goes back to an older value);
//   5 with the fault cleared, one more run leaves the fault-free run's state;
//   6 nothing changed outside the paths the program may write.
// The harness checks 1, 4, 5 and 6 itself; a scenario's check adds what 2 and 3 mean for its command.
#pragma once

#include "agenthost.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

namespace sweep {

// One outside call made to fail; numbers count from the first swept command's first request or call.
struct CFault
{
    enum class Kind {
        None,
        ControllerDown,       // request k and every one after it: the connection dropped
        ControllerSilent,     // request k and every one after it: no answer
        RequestError,         // request k alone: an error answer (500 on HTTPS)
        RequestDropped,       // request k alone: the connection dropped
        RequestSilent,        // request k alone: no answer until the client's time-out
        ToolFails,            // host-tool call j exits 1 with nothing printed
        ToolSilent,           // host-tool call j prints nothing and exits 0
        ToolUnstartable,      // host-tool call j cannot be run
        ToolHangs,            // host-tool call j hangs until killed
    };
    Kind kind = Kind::None;
    int number = 0;

    // How the fault is named in a break and on the command line that reproduces it,
    // e.g. "down from request 7", "request 7 alone: error", "host-tool call 3 hangs".
    QString text() const;
    static bool parse(const QString &text, CFault &fault);
    bool isController() const { return kind >= Kind::ControllerDown && kind <= Kind::RequestSilent; }
    bool isTool() const { return kind >= Kind::ToolFails; }
};

// What one run left: the local records (class name to JSON), the controller's resources the agent
// owns (path to body) and each swept command's run.
struct CState
{
    QMap<QString, QJsonObject> records;
    QMap<QString, QJsonObject> resources;
    QList<e2e::CRun> runs;
};

// One faulted run as a scenario's check sees it.
class CSweepCase
{
public:
    CSweepCase(e2e::CAgentHost &host, const CFault &fault, const CState &state, const CState &faultFree)
        : host(host), fault(fault), state(state), faultFree(faultFree)
    {
    }
    // A break of an invariant, with what was seen; a break the scenario lists as expected is counted apart.
    void breaks(int invariant, const QString &what) { found.append({invariant, what}); }

    e2e::CAgentHost &host;      // still running: its simulator answers, fault-free from here
    const CFault fault;
    const CState &state;        // this run's
    const CState &faultFree;    // the fault-free run's
    QList<QPair<int, QString>> found;
};

// A break whose behaviour is given and is neither a crash, a loss, a false success nor unsafe input
// handling: kept in the table with its reason, not mended.
struct CExpectedOutcome
{
    CFault::Kind kind;          // the fault kind it follows; None: any fault
    int invariant;
    QString seen;               // a text the break's description contains
    QString reason;
};

struct CScenario
{
    QString name;                                   // e.g. "stage-debranded"; scripts/sweep selects by it
    e2e::CHostOptions options;
    QByteArray simulatorScenario;                   // the simulator's scenario file; the fault is added to it
    std::function<void(e2e::CAgentHost &)> prepare; // after the simulator is up: the image, seeded resources,
                                                    // fault-free commands that bring the host to the start
    QList<QStringList> commands;                    // the swept command lines, in turn
    std::function<void(CSweepCase &)> check;        // invariants 2 and 3 after a faulted run
    QList<QStringList> converge;                    // run with the fault cleared (invariant 5); empty: the
                                                    // last swept command again
    QList<CExpectedOutcome> expected;
    QStringList allowedPaths;                       // host paths beyond the program's own that the commands
                                                    // may change (a staging directory, a file they name)
};

// Scenario files register theirs at static initialisation: `static const bool r = sweep::add({...});`
bool add(CScenario scenario);

} // namespace sweep
