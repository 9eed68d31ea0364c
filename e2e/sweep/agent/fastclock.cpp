// The sweep's agent: the program's own entry with a clock on which waits pass 200 times faster.
// A sleep of t ms waits t/200 ms (at least 1 ms) and moves the clock by t, on both the process
// clock and the channel layers' clock, so that retries, pauses, polls and hour limits take little
// real time. A wait for the outside world (a descriptor, a child's end) waits t/200 ms too, but
// never less than the time a loaded machine's answer takes (or the whole t when that is shorter),
// and moves the clock by the rest only when nothing came. After a descriptor's wait longer than the
// floor timed out, and until a descriptor is ready again, that floor is a short one, as the
// program's receives come in slices of a few seconds: a controller that stopped answering costs
// little real time, and one that answers is not cut short.
#include "global/clock.h"
#include "quibchannel.h"

#include <atomic>
#include <climits>
#include <ctime>

namespace {

constexpr qint64 kSpeedUp = 200;
constexpr qint64 kAnswerFloorMs = 2000;
constexpr qint64 kSilentFloorMs = 20;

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
        return waited(outside, milliseconds, kAnswerFloorMs);
    }
    int WaitMs(int fd, short events, uint32_t ms) override
    {
        int n = 0;
        const auto ready = [&](int real) {
            n = nvsrv::ChannelClock::WaitMs(fd, events, uint32_t(real));
            return n != 0;
        };
        const qint64 floor = m_silent ? kSilentFloorMs : kAnswerFloorMs;
        const bool came = waited(ready, qMin<qint64>(ms, INT_MAX), floor);
        // A wait no longer than the floor (a look for what is already there) tells nothing of the controller.
        if (came || ms > uint32_t(floor))
            m_silent = !came;
        return n;
    }

private:
    // Waits a shortened real time, at least the floor (or the whole time when that is shorter), and
    // moves the clock by the rest when nothing came.
    bool waited(const std::function<bool(int)> &outside, qint64 milliseconds, qint64 floor)
    {
        const qint64 real = qMax<qint64>(0, qMin(milliseconds, qMax(floor, milliseconds / kSpeedUp)));
        const bool came = outside(int(real));
        if (!came)
            m_skipped += milliseconds - real;
        return came;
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
    std::atomic<bool> m_silent{false};
};

const bool g_installed = [] {
    static CFastClock clock;
    CClock::setInstance(&clock);
    nvsrv::SetChannelClock(&clock);
    return true;
}();

} // namespace
