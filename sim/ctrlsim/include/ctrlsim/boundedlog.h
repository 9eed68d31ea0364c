// What a part of the simulator saw, in order: every entry, or the latest ones once given a limit, so
// that a long run keeps its memory. Not thread-safe: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace ctrlsim {

template <typename T>
class CBoundedLog
{
public:
    // At most that many of the latest entries from now on; 0: every one.
    void setLimit(size_t limit)
    {
        m_limit = limit;
        trim();
    }
    void append(T entry)
    {
        m_entries.push_back(std::move(entry));
        trim();
    }
    void clear() { m_entries.clear(); }
    std::vector<T> entries() const { return std::vector<T>(m_entries.begin(), m_entries.end()); }
    const std::deque<T> &kept() const { return m_entries; }

private:
    void trim()
    {
        while (m_limit && m_entries.size() > m_limit)
            m_entries.pop_front();
    }

    std::deque<T> m_entries;
    size_t m_limit = 0;
};

} // namespace ctrlsim
