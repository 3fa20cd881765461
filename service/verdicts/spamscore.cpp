/*
 * Fades each report by age, sums the weights overall and per category, and derives from them a
 * score, a leading category and a caller type.
 */
#include "verdicts/spamscore.h"

#include <algorithm>
#include <cmath>

namespace rovuder::service {

void SpamTally::add(std::string_view category, std::int64_t reportedAt)
{
    const double ageDays = std::max<double>(0, double(m_now - reportedAt) / 86400.0);
    // A report 90 days old weighs 0.5, one 180 days old 0.25.
    const double weight = std::pow(0.5, ageDays / spamHalfLifeDays);
    m_total += weight;
    ++m_reports;
    const auto it = m_byCategory.find(category);
    if (it == m_byCategory.end())
        m_byCategory.emplace(std::string(category), weight);
    else
        it->second += weight;
}

SpamVerdict SpamTally::verdict() const
{
    SpamVerdict verdict;
    verdict.reports = m_reports;
    // One fresh report gives 28, two give 49, three give 63, which callerType() calls "Likely
    // spam".
    verdict.score = int(std::lround(100.0 * (1.0 - std::exp(-m_total / 3.0))));
    double best = 0;
    // Strict comparison over the ordered map keeps the earlier name on a tie; with no reports the
    // category stays "None".
    for (const auto &[category, weight] : m_byCategory)
        if (weight > best) {
            best = weight;
            verdict.category = category;
        }
    return verdict;
}

std::string callerType(int spamScore, std::optional<std::string_view> directoryKind)
{
    if (spamScore >= likelySpamScore)
        return "Likely spam";
    if (spamScore >= possibleSpamScore)
        return "Possible spam";
    if (!directoryKind)
        return "Not listed";
    return directoryKind->empty() ? "Listed" : std::string(*directoryKind);
}

} // namespace rovuder::service
