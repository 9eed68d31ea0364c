/*
 * Routes time queries and waits through one atomically replaceable clock pointer, with a system
 * clock built on first use as the fallback. Timers look the clock up at each call, so swapping it
 * between start and elapsed would subtract readings of two different time bases.
 */
#include "global/clock.h"

#include <atomic>

namespace {

const int kOutsideStepMs = 200;

std::atomic<CClock *> &installedClock()
{
    static std::atomic<CClock *> clock{nullptr};
    return clock;
}

} // namespace

CClock &CClock::instance()
{
    static CSystemClock systemClock;
    CClock *clock = installedClock().load();
    return clock ? *clock : systemClock;
}

void CClock::setInstance(CClock *clock)
{
    installedClock().store(clock);
}

qint64 CClock::monotonicMilliseconds() const
{
    return now().toMSecsSinceEpoch();
}

bool CClock::waitForOutside(const std::function<bool(int)> &wait, int milliseconds)
{
    const qint64 start = monotonicMilliseconds();
    for (;;) {
        // Recomputed after each step: if every step runs its full length, a limit of 450 ms gives
        // waits of 200, 200 and 50 ms. A limit of zero or less returns false without calling wait.
        const qint64 left = milliseconds - (monotonicMilliseconds() - start);
        if (left <= 0)
            return false;
        if (wait(int(qMin<qint64>(left, kOutsideStepMs))))
            return true;
    }
}

QDateTime CSystemClock::now() const
{
    return QDateTime::currentDateTime();
}

qint64 CSystemClock::monotonicMilliseconds() const
{
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

void CSystemClock::sleepMilliseconds(int milliseconds)
{
    timespec request = interval(milliseconds);
    ::nanosleep(&request, nullptr);
}

timespec CSystemClock::interval(int milliseconds)
{
    if (milliseconds < 0)
        milliseconds = 0;
    timespec result{};
    result.tv_sec = milliseconds / 1000;
    // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps this field below the full second
    // that nanosleep would reject.
    result.tv_nsec = long(milliseconds % 1000) * 1000000L;
    return result;
}

void CClockTimer::start()
{
    m_start = CClock::instance().monotonicMilliseconds();
    m_started = true;
}

qint64 CClockTimer::elapsed() const
{
    return m_started ? CClock::instance().monotonicMilliseconds() - m_start : 0;
}
