/*
 * Turns dated reports and votes into a spam score with a leading category, and a score into a
 * caller label. Each entry is decayed and weighted by trust as it is added, going into an
 * established or a young sum, per category for spam and in one pair for not-spam. The cap on young
 * weight waits until verdict(), since it depends on a whole side's total.
 */
#include "verdicts/spamscore.h"

#include <algorithm>
#include <cmath>

namespace rovuder::service {

namespace {
constexpr double daySeconds = 86400.0;
constexpr double rampSeconds = trustRampDays * daySeconds;

// Scales young weight down so that, all together, it weighs at most the cap.
double capped(double young) { return young > youngVotesCap ? youngVotesCap / young : 1.0; }
} // namespace

// A fresh vote from a 15-day-old account adds 0.01 + 0.99 × 0.5 = 0.505 to young; from 30 days on,
// the full weight goes to established.
void SpamTally::addWeight(Weight &into, std::int64_t votes, double votedAt, double accountAge) const
{
    const double ageDays = std::max(0.0, (double(m_now) - votedAt) / daySeconds);
    const double weight = double(votes) * std::pow(0.5, ageDays / spamHalfLifeDays);
    if (accountAge >= rampSeconds)
        into.established += weight;
    else
        into.young += weight * (newAccountTrust + (1.0 - newAccountTrust) * std::max(0.0, accountAge) / rampSeconds);
}

void SpamTally::addSpam(std::string_view category, std::int64_t votes, double votedAt, double accountAge)
{
    auto it = m_spam.find(category);
    if (it == m_spam.end())
        it = m_spam.emplace(std::string(category), Weight{}).first;
    addWeight(it->second, votes, votedAt, accountAge);
    m_reports += std::size_t(votes);
}

// Whatever its text, an operator's report is spam: it never lands on the not-spam side.
void SpamTally::add(std::string_view category, std::int64_t reportedAt)
{
    // An account age of exactly rampSeconds meets the >= test in addWeight, so the report counts
    // as established.
    addSpam(category, 1, double(reportedAt), rampSeconds);
}

void SpamTally::addVotes(std::string_view category, std::int64_t votes, double votedAt, double accountAge)
{
    // A negative count would subtract weight and wrap when cast to std::size_t.
    if (votes <= 0)
        return;
    if (category != notSpamCategory)
        return addSpam(category, votes, votedAt, accountAge);
    addWeight(m_notSpam, votes, votedAt, accountAge);
    m_notSpamReports += std::size_t(votes);
}

SpamVerdict SpamTally::verdict() const
{
    SpamVerdict verdict;
    verdict.reports = m_reports;
    verdict.notSpamReports = m_notSpamReports;
    double young = 0;
    for (const auto &[category, weight] : m_spam)
        young += weight.young;
    // One scale serves all categories: young sums of 3 and 1 become 0.75 and 0.25, keeping their
    // proportion.
    const double youngScale = capped(young);
    double spam = 0, best = 0;
    for (const auto &[category, weight] : m_spam) {
        const double w = weight.established + weight.young * youngScale;
        spam += w;
        if (w > best) {
            best = w;
            verdict.category = category;
        }
    }
    const double notSpam = m_notSpam.established + m_notSpam.young * capped(m_notSpam.young);
    // Without spam weight the division could be 0/0, so the score stays 0. With spam 3 and
    // not-spam 1 it is 100 × 0.632 × 0.75, rounded to 47.
    if (spam > 0)
        verdict.score = int(std::lround(100.0 * (1.0 - std::exp(-spam / 3.0)) * spam / (spam + notSpam)));
    return verdict;
}

std::string callerType(int spamScore, std::optional<std::string_view> directoryKind)
{
    // The higher threshold must be tested first, as a score of 60 meets both.
    if (spamScore >= likelySpamScore)
        return "Likely spam";
    if (spamScore >= possibleSpamScore)
        return "Possible spam";
    if (!directoryKind)
        return "Not listed";
    return directoryKind->empty() ? "Listed" : std::string(*directoryKind);
}

} // namespace rovuder::service
