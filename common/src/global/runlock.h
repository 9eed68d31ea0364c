// CRunLock: the hold of a process that works on the request (a stage, a deploy, a deploy finish).
// While it is held, no other process of the agent takes the request for interrupted.
#pragma once

#include <QString>

// A scoped, non-blocking hold of the exclusive flock on /opt/vyn/vital/run.lock, opened
// close-on-exec so that no child (the update manager) keeps it. Re-entrant within the process:
// only the outermost hold takes and drops the flock, so a step run inside a held run holds it too.
class CRunLock
{
public:
    // Takes the lock without waiting; isHeld is false when another process holds it or the lock
    // file cannot be opened (logged as an ERROR).
    CRunLock();
    ~CRunLock();
    CRunLock(const CRunLock &) = delete;
    CRunLock &operator=(const CRunLock &) = delete;

    bool isHeld() const { return m_held; }

    // Whether a process holds the lock, this one included.
    static bool isHeldByAnyProcess();
    static QString lockFilePath();

private:
    bool m_held = false;
};
