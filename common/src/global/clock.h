// The process's clock: the current local time, elapsed time and waiting. Production runs on the
// system clock; tests install a clock of their own so that long waits take no time.
#pragma once

#include <QDateTime>

#include <ctime>
#include <functional>

class CClock
{
public:
    virtual ~CClock() = default;

    // The current local date and time.
    virtual QDateTime now() const = 0;
    // Milliseconds since an arbitrary start, never moved by a change of the time of day: the base of
    // every duration. By default the milliseconds of now(), which suits a clock of tests.
    virtual qint64 monotonicMilliseconds() const;
    // Blocks the calling thread for that long.
    virtual void sleepMilliseconds(int milliseconds) = 0;
    // Waits at most that long for something outside the process: wait(ms) blocks for at most ms of
    // real time and says whether it came. By default in steps of at most 200 ms until the time has
    // passed on this clock. True when it came.
    virtual bool waitForOutside(const std::function<bool(int)> &wait, int milliseconds);

    // The clock in use: the system clock unless one was installed.
    static CClock &instance();
    // Installs a clock (not owned); null puts the system clock back.
    static void setInstance(CClock *clock);
};

class CSystemClock : public CClock
{
public:
    QDateTime now() const override;
    // CLOCK_MONOTONIC.
    qint64 monotonicMilliseconds() const override;
    // One nanosleep; a signal ends it early.
    void sleepMilliseconds(int milliseconds) override;

    // The interval of one sleep: whole seconds and the remaining milliseconds as nanoseconds.
    static timespec interval(int milliseconds);
};

// A millisecond timer on the process clock's monotonic time; it reads 0 until started.
class CClockTimer
{
public:
    void start();
    bool isStarted() const { return m_started; }
    qint64 elapsed() const;

private:
    bool m_started = false;
    qint64 m_start = 0;
};
