// The sweep's agent: the program's own entry with a clock on which waits pass 200 times faster.
// A sleep of t ms waits t/200 ms (at least 1 ms) and moves the clock by t, on both the process
// clock and the channel layers' clock, so that retries, pauses, polls and hour limits take little
// real time. A wait for the outside world (a descriptor, a child's end) waits t/200 ms too, but
// never less than the time a loaded machine's answer takes (or the whole t when that is shorter),
// and moves the clock by the rest only when nothing came. After a time-out and until the next
// answer that floor is a short one, as the program's receives come in slices of a few seconds:
// a peer that stopped answering costs little real time, and one that answers is not cut short.
#include "global/clock.h"
#include "quibchannel.h"

#include <atomic>
#include <climits>
#include <ctime>

namespace {

constexpr qint64 kSpeedUp = 200;
constexpr qint64 kAnswerFloorMs = 2000;
constexpr qint64 kUnansweredFloorMs = 20;

class CFastClock : public CClock, public nvsrv::ChannelClock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime().addMSecs(m_skipped.load()); }
    qint64 monotonicMilliseconds() const override { return m_system.monotonicMilliseconds() + m_skipped.load(); }
    void sleepMilliseconds(int milliseconds) override { wait(milliseconds); }
    uint64_t NowMs() override { return uint64_t(monotonicMilliseconds()); }
    void SleepMs(uint32_t ms) override { wait(qint64(ms)); }
    bool waitForOutside(const std::function<bool(int)> &outside, int milliseconds) override
    {
        const qint64 real = answerTime(milliseconds);
        const bool came = outside(int(real));
        if (!came)
            m_skipped += milliseconds - real;
        m_unanswered = !came;
        return came;
    }
    int WaitMs(int fd, short events, uint32_t ms) override
    {
        int n = 0;
        waitForOutside(
            [&](int real) {
                n = nvsrv::ChannelClock::WaitMs(fd, events, uint32_t(real));
                return n != 0;
            },
            int(qMin<uint32_t>(ms, INT_MAX)));
        return n;
    }

private:
    // The real time a wait for the outside world of that many milliseconds takes at most.
    qint64 answerTime(qint64 milliseconds) const
    {
        const qint64 floor = m_unanswered ? kUnansweredFloorMs : kAnswerFloorMs;
        return qMax<qint64>(0, qMin(milliseconds, qMax(floor, milliseconds / kSpeedUp)));
    }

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
    std::atomic<bool> m_unanswered{false};
};

const bool g_installed = [] {
    static CFastClock clock;
    CClock::setInstance(&clock);
    nvsrv::SetChannelClock(&clock);
    return true;
}();

} // namespace
