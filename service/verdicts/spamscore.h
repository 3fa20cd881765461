#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rovuder::service {

// A number's spam verdict from the reports on it: each report counts less as it ages (half after
// spamHalfLifeDays); the score approaches 100 as their weight grows (1 - e^(-weight/3)), and the
// category is the one with the most weight (on a tie, the first in alphabetical order).
inline constexpr double spamHalfLifeDays = 90.0;
inline constexpr int likelySpamScore = 60;
inline constexpr int possibleSpamScore = 30;

struct SpamVerdict {
    int score = 0;
    std::string category = "None";
    std::size_t reports = 0;
};

class SpamTally
{
public:
    explicit SpamTally(std::int64_t now) : m_now(now) {}
    // reportedAt in Unix seconds; a report dated after now counts as a fresh one.
    void add(std::string_view category, std::int64_t reportedAt);
    SpamVerdict verdict() const;

private:
    std::int64_t m_now;
    double m_total = 0;
    std::size_t m_reports = 0;
    std::map<std::string, double, std::less<>> m_byCategory;
};

// The report's "type": the spam verdict when the score says so, else what the directory says.
// directoryKind: nullopt for a number the directory does not list, empty for one listed without a
// kind.
std::string callerType(int spamScore, std::optional<std::string_view> directoryKind);

} // namespace rovuder::service
