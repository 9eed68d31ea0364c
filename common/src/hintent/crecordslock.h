// CRecordsLock: the one lock that every load-change-save of a record file holds from the read to
// the rename, so that two writers of one record never lose each other's change. Readers take none:
// the atomic rename shows them the old file or the new one.
#pragma once

#include "logger/logger.h"

#include <QString>

// A scoped hold of the exclusive flock on /opt/vyn/vital/records.lock. Re-entrant within a thread
// (only the outermost hold takes and drops the flock); exclusive between threads, because each
// thread's outermost hold opens a descriptor of its own, and between processes.
// The records lock is the innermost lock: no controller request and no other mutex is taken
// while it is held.
class CRecordsLock
{
public:
    // Blocks until the lock is held. A lock file that cannot be opened or locked logs an ERROR
    // naming records.lock and leaves the holder without the lock (isHeld false).
    CRecordsLock();
    ~CRecordsLock();
    CRecordsLock(const CRecordsLock &) = delete;
    CRecordsLock &operator=(const CRecordsLock &) = delete;

    bool isHeld() const { return m_held; }
    // Whether the calling thread holds the lock now.
    static bool isHeldByThisThread();

    // Removes the temporary files that saves of the record file of this name left behind when
    // they crashed before their rename; under the lock no other save of it is in flight.
    // False when the lock is not held (nothing is removed) or a leftover could not be removed.
    bool removeLeftoverTemporaries(const QString &name) const;
    // At start: the leftover temporaries of every record file of the vital directory, and every
    // set-aside copy of a record but the newest. False as above.
    bool removeStartLeftovers() const;

    static QString lockFilePath();

private:
    // Log entries while the lock is held leave the audit hand-off for later.
    CAuditHandOffDeferral m_deferral;
    bool m_held = false;
};
