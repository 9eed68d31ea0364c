// The sweep's agent: the program's own entry with a clock on which waits pass 200 times faster.
// A sleep of t ms waits t/200 ms (at least 1 ms) and moves the clock by t, on both the process
// clock and the channel layers' clock, so that retries, pauses, polls and hour limits take little
// real time. A wait for a descriptor waits t/200 ms too, but never less than the time a loaded
// machine's answer takes (or the whole t when that is shorter), and moves the clock by the rest
// only when nothing came: a time-out costs little real time and an answer is never cut short.
#include "global/clock.h"
#include "quibchannel.h"

#include <atomic>
#include <ctime>

namespace {

constexpr qint64 kSpeedUp = 200;
constexpr qint64 kAnswerFloorMs = 2000;

class CFastClock : public CClock, public nvsrv::ChannelClock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime().addMSecs(m_skipped.load()); }
    qint64 monotonicMilliseconds() const override { return m_system.monotonicMilliseconds() + m_skipped.load(); }
    void sleepMilliseconds(int milliseconds) override { wait(milliseconds); }
    uint64_t NowMs() override { return uint64_t(monotonicMilliseconds()); }
    void SleepMs(uint32_t ms) override { wait(qint64(ms)); }
    int WaitMs(int fd, short events, uint32_t ms) override
    {
        const qint64 real = qMin<qint64>(ms, qMax(kAnswerFloorMs, qint64(ms) / kSpeedUp));
        const int n = nvsrv::ChannelClock::WaitMs(fd, events, uint32_t(real));
        if (n == 0)
            m_skipped += qint64(ms) - real;
        return n;
    }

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
