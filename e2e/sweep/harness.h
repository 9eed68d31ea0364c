// The sweep's machinery: the faults a mode tries, one checked run of a scenario, and the checks
// of the invariants the harness owns (1, 4, 5 and 6).
#pragma once

#include "sweep.h"

#include <QSet>

#include <memory>

namespace sweep {

const QList<CScenario> &scenarios();

enum class CMode { Full, Ci };
// The faults of the mode for swept commands that made that many requests and host-tool calls.
QList<CFault> faultsToTry(CMode mode, int requests, int calls);

// One run of a scenario as the checks saw it.
struct COutcome
{
    int requests = 0;               // served to the swept commands
    int calls = 0;                  // host-tool calls of the swept commands
    CState state;                   // after the swept commands
    CState converged;               // after the run with the fault cleared
    QSet<QString> returningMembers; // "record member" whose value went back to an earlier one
    QList<QPair<int, QString>> found;
};

// The scenario in a fresh host with the fault installed after its preparation (Kind::None: the
// fault-free run), checked against the fault-free run's outcome (null for that run itself). With a
// logs directory, each swept command's output and the host-tool calls are printed and the run's logs
// are kept there.
COutcome runCase(const CScenario &scenario, const CFault &fault, const COutcome *faultFree,
                 const QString &logs = QString());

// The versions of the record files under some directories, as they are written.
class CRecordWatch
{
public:
    using Versions = QMap<QString, QList<QJsonObject>>;
    explicit CRecordWatch(const QStringList &directories);
    ~CRecordWatch();
    CRecordWatch(const CRecordWatch &) = delete;
    CRecordWatch &operator=(const CRecordWatch &) = delete;
    // Ends the watch; then each JSON file's versions, its first the one found at the start.
    Versions stop();

private:
    struct CWatch;
    std::unique_ptr<CWatch> m_watch;
};

// "file member" for each top-level member whose value went back to one it had before a change;
// what each did in the descriptions.
QSet<QString> returningMembers(const QMap<QString, QList<QJsonObject>> &versions, QMap<QString, QString> &descriptions);
// The record files below the directories that do not parse (JSON) or fail the integrity check (SQLite).
QStringList unreadableRecords(const QStringList &directories);

// What is below a root outside the allowed paths (relative to the root).
class CSnapshot
{
public:
    CSnapshot(const QString &root, const QStringList &allowed);
    QStringList changesSince(const CSnapshot &before) const;

private:
    QMap<QString, QString> m_entries; // relative path to kind, size, time, link
};

// How one state differs from another, leaving out the members that differ from run to run.
QStringList differences(const CState &seen, const CState &expected);

} // namespace sweep
