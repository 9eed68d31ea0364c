// A clock for tests of a second thread, safe for several threads. It starts at the real time, as
// file modification times are the file system's. Each sleep of a handed-over length (10 s unless
// more are named) on another thread than the one that made the clock waits until the test
// releases it (or, once passSleepsAfter was called, for that many real milliseconds); every other
// sleep passes at once. Every sleep moves the clock on by its length.
#pragma once

#include "global/clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class CHandOverClock : public CClock
{
public:
    CHandOverClock() { CClock::setInstance(this); }
    ~CHandOverClock() override { CClock::setInstance(nullptr); }
    CHandOverClock(const CHandOverClock &) = delete;
    CHandOverClock &operator=(const CHandOverClock &) = delete;

    QDateTime now() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }

    void sleepMilliseconds(int milliseconds) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool handedOver =
            std::find(m_handedOverMs.begin(), m_handedOverMs.end(), milliseconds) != m_handedOverMs.end();
        if (std::this_thread::get_id() == m_owner || !handedOver) {
            m_passedSleeps.push_back(milliseconds);
            m_now = m_now.addMSecs(milliseconds);
            return;
        }
        const int ticket = m_started++;
        m_changed.notify_all();
        if (m_realMs >= 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(m_realMs));
            lock.lock();
            m_released = std::max(m_released, ticket + 1);
        } else {
            m_changed.wait(lock, [&] { return m_released > ticket; });
        }
        m_now = m_now.addMSecs(milliseconds);
        m_changed.notify_all();
    }

    // Sleeps of this length are handed over too.
    void handOver(int milliseconds)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handedOverMs.push_back(milliseconds);
    }
    // Waits until another thread sleeps and has not been released; false after 10 s of real time.
    bool awaitSleep()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_started > m_released; });
    }
    // Lets the oldest waiting sleep end.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_released < m_started)
            ++m_released;
        m_changed.notify_all();
    }
    // From now on the sleeps of other threads pass by themselves after that many real milliseconds.
    void passSleepsAfter(int realMs)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_realMs = realMs;
        m_released = m_started;
        m_changed.notify_all();
    }
    // How many sleeps were handed over; the lengths of those that passed at once.
    int handedOverSleeps() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_started;
    }
    std::vector<int> passedSleeps() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_passedSleeps;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_handedOverMs{10000};
    const std::thread::id m_owner = std::this_thread::get_id();
    QDateTime m_now = QDateTime::currentDateTime();
    int m_started = 0;
    int m_released = 0;
    int m_realMs = -1;
    std::vector<int> m_passedSleeps;
};
