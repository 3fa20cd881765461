#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace rovuder::service {

// SMTP conversations charged to keys (an exchanger's address, a client): how many are under way
// and how many began in the last minute. A key is forgotten once it has nothing under way and
// nothing in the last minute; every call costs O(log n), amortised. Not thread-safe.
class ProbeBudget
{
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Allowed, TooMany /* under way */, TooOften /* in the last minute */ };

    ProbeBudget(int perMinute, int atOnce) : m_perMinute(perMinute), m_atOnce(atOnce) {}

    Verdict check(const std::string &key, Clock::time_point now)
    {
        expire(now);
        const auto it = m_entries.find(key);
        if (it == m_entries.end())
            return Verdict::Allowed;
        if (it->second.active >= m_atOnce)
            return Verdict::TooMany;
        if (int(it->second.recent.size()) >= m_perMinute)
            return Verdict::TooOften;
        return Verdict::Allowed;
    }

    // Room for one more beginning in the last minute.
    bool withinMinute(const std::string &key, Clock::time_point now)
    {
        expire(now);
        const auto it = m_entries.find(key);
        return it == m_entries.end() || int(it->second.recent.size()) < m_perMinute;
    }

    // A conversation is under way from hold() until give(); it counts in the minute from
    // started(). take() is both at once. now never goes back from one call to the next.
    void hold(const std::string &key) { ++m_entries[key].active; }
    void started(const std::string &key, Clock::time_point now)
    {
        expire(now);
        m_entries[key].recent.push_back(now);
        m_taken.emplace_back(now, key);
    }
    void take(const std::string &key, Clock::time_point now)
    {
        hold(key);
        started(key, now);
    }

    void give(const std::string &key)
    {
        const auto it = m_entries.find(key);
        if (it == m_entries.end() || it->second.active == 0)
            return;
        if (--it->second.active == 0 && it->second.recent.empty())
            m_entries.erase(it);
    }

    std::size_t keys() const { return m_entries.size(); }

private:
    struct Entry {
        int active = 0;
        std::deque<Clock::time_point> recent; // beginnings in the last minute, oldest first
    };

    // Beginnings a minute old leave their key's count, in the order they were taken.
    void expire(Clock::time_point now)
    {
        while (!m_taken.empty() && now - m_taken.front().first >= std::chrono::minutes(1)) {
            const auto it = m_entries.find(m_taken.front().second);
            m_taken.pop_front();
            if (it == m_entries.end() || it->second.recent.empty())
                continue;
            it->second.recent.pop_front();
            if (it->second.active == 0 && it->second.recent.empty())
                m_entries.erase(it);
        }
    }

    int m_perMinute;
    int m_atOnce;
    std::map<std::string, Entry> m_entries;
    std::deque<std::pair<Clock::time_point, std::string>> m_taken; // every beginning, oldest first
};

} // namespace rovuder::service
