// A host clock set back or forward, as an NTP correction or an administrator does it. While it
// lives, the process clock is the clock installed before it with the time of day moved by the
// step; the elapsed time and the sleeps stay that clock's own.
#pragma once

#include "global/clock.h"

#include <atomic>

class CWallClockStep : public CClock
{
public:
    CWallClockStep() : m_clock(CClock::instance()) { setInstance(this); }
    ~CWallClockStep() override { setInstance(&m_clock); }
    CWallClockStep(const CWallClockStep &) = delete;
    CWallClockStep &operator=(const CWallClockStep &) = delete;

    QDateTime now() const override
    {
        const qint64 step = m_stepMs.fetch_add(m_everyReadMs);
        return m_clock.now().addMSecs(step);
    }
    qint64 monotonicMilliseconds() const override { return m_clock.monotonicMilliseconds(); }
    void sleepMilliseconds(int milliseconds) override
    {
        m_stepMs += m_atSleepMs.exchange(0);
        m_clock.sleepMilliseconds(milliseconds);
    }

    // Moves the time of day by that much (back when negative): now, at the start of the next sleep,
    // or after every reading of it.
    void step(qint64 milliseconds) { m_stepMs += milliseconds; }
    void stepAtNextSleep(qint64 milliseconds) { m_atSleepMs += milliseconds; }
    void stepAfterEveryRead(qint64 milliseconds) { m_everyReadMs = milliseconds; }

private:
    CClock &m_clock;
    mutable std::atomic<qint64> m_stepMs{0};
    std::atomic<qint64> m_atSleepMs{0};
    std::atomic<qint64> m_everyReadMs{0};
};
