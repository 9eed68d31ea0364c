// The sweep's agent: the program's own entry with a clock on which waits pass 200 times faster.
// A sleep of t ms waits t/200 ms (at least 1 ms) and moves the clock by t, on both the process
// clock and the channel layers' clock, so that retries, pauses, polls and hour limits take little
// real time. Waits that are not sleeps on these clocks (a socket's or a child's) stay real.
#include "global/clock.h"
#include "quibchannel.h"

#include <atomic>
#include <ctime>

namespace {

constexpr qint64 kSpeedUp = 200;

class CFastClock : public CClock, public nvsrv::ChannelClock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime().addMSecs(m_skipped.load()); }
    qint64 monotonicMilliseconds() const override { return m_system.monotonicMilliseconds() + m_skipped.load(); }
    void sleepMilliseconds(int milliseconds) override { wait(milliseconds); }
    uint64_t NowMs() override { return uint64_t(monotonicMilliseconds()); }
    void SleepMs(uint32_t ms) override { wait(qint64(ms)); }

private:
    // One nanosleep of the shortened time, as the system clock's: a signal ends it early.
    void wait(qint64 milliseconds)
    {
        if (milliseconds <= 0)
            return;
        const qint64 real = qMax<qint64>(1, milliseconds / kSpeedUp);
        const timespec request = CSystemClock::interval(int(real));
        ::nanosleep(&request, nullptr);
        m_skipped += milliseconds - real;
    }

    CSystemClock m_system;
    std::atomic<qint64> m_skipped{0};
};

const bool g_installed = [] {
    static CFastClock clock;
    CClock::setInstance(&clock);
    nvsrv::SetChannelClock(&clock);
    return true;
}();

} // namespace
