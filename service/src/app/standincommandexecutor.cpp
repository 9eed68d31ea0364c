/*
 * Runs commands that have no implementation by reporting them as unsupported and returning a
 * preset result. Results and the run journal sit in one process-wide state behind a mutex, which
 * each function here takes before touching them. For a run to be kept, the journal must be opened
 * before execute is called.
 */
#include "app/standincommandexecutor.h"

#include <mutex>
#include <unordered_map>

namespace {

const int kDefaultResult = 1;

// The chosen results and the run journal, shared by every thread.
struct CStandInState
{
    std::mutex mutex;
    std::unordered_map<std::type_index, int> results;
    bool journalOpen = false;
    QList<QSharedPointer<CStandInCommandExecutor>> runs;
};

CStandInState &state()
{
    static CStandInState shared;
    return shared;
}

} // namespace

CStandInCommandExecutor::CStandInCommandExecutor(bool runningAsService, bool silent,
                                                 CVYNMetadataInterface *metadataInterface)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
{
}

int CStandInCommandExecutor::execute()
{
    displayAndLog(QStringLiteral("Command not supported"), true, true, KindError, 0);
    CStandInState &shared = state();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    // Null when no shared pointer owns this executor, and such a run is not journaled.
    const QSharedPointer<CStandInCommandExecutor> self = sharedFromThis();
    if (shared.journalOpen && self)
        shared.runs << self;
    // typeid gives the most derived class, so a result set for a base class does not apply to
    // classes derived from it.
    const auto found = shared.results.find(std::type_index(typeid(*this)));
    return found == shared.results.end() ? kDefaultResult : found->second;
}

void CStandInCommandExecutor::resetResults()
{
    CStandInState &shared = state();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.results.clear();
    shared.journalOpen = false;
    // This can destroy executors while the mutex is held, so their destructors must not call back
    // into the locking functions here.
    shared.runs.clear();
}

void CStandInCommandExecutor::openRunJournal()
{
    CStandInState &shared = state();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.journalOpen = true;
}

void CStandInCommandExecutor::setResult(std::type_index type, int result)
{
    CStandInState &shared = state();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.results[type] = result;
}

QList<QSharedPointer<CStandInCommandExecutor>> CStandInCommandExecutor::journal()
{
    CStandInState &shared = state();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    // A copy, so that runsOf can walk it after the lock is released.
    return shared.runs;
}
