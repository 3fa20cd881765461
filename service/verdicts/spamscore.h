#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rovuder::service {

// A number's spam verdict from operators' reports and people's votes. Each counts less as it
// ages (half after spamHalfLifeDays). A person's vote also counts by the trust of their account
// when they voted: from newAccountTrust at its creation up to 1 at trustRampDays; the votes of
// all younger accounts together weigh at most youngVotesCap on each side. An operator's report
// weighs as an established spam vote.
//
// With S the spam weight and N the not-spam weight, score = 100 (1 - e^(-S/3)) S / (S + N): the
// score approaches 100 as spam weight grows and falls in proportion as not-spam weight joins it.
// The category is the one with the most spam weight (on a tie, the first in alphabetical order).
inline constexpr double spamHalfLifeDays = 90.0;
inline constexpr double trustRampDays = 30.0;
inline constexpr double newAccountTrust = 0.01;
inline constexpr double youngVotesCap = 1.0;
inline constexpr int likelySpamScore = 60;
inline constexpr int possibleSpamScore = 30;

// What a person votes instead of a category when a number is not spam.
inline constexpr std::string_view notSpamCategory = "not_spam";
inline constexpr std::string_view notSpamName = "Not spam";

struct SpamVerdict {
    int score = 0;
    std::string category;           // the winning category; empty when there is no spam weight
    std::size_t reports = 0;        // operators' reports and spam votes
    std::size_t notSpamReports = 0; // not-spam votes
};

class SpamTally
{
public:
    explicit SpamTally(std::int64_t now) : m_now(now) {}
    // An operator's report; reportedAt in Unix seconds, a report dated after now counts as fresh.
    void add(std::string_view category, std::int64_t reportedAt);
    // votes of one category (or notSpamCategory) cast at votedAt by accounts accountAge seconds
    // old, both means over the votes; the votes must be all younger than trustRampDays or all
    // older, as trust is linear below it.
    void addVotes(std::string_view category, std::int64_t votes, double votedAt, double accountAge);
    SpamVerdict verdict() const;

private:
    struct Weight {
        double established = 0;
        double young = 0;
    };
    void addWeight(Weight &into, std::int64_t votes, double votedAt, double accountAge) const;
    void addSpam(std::string_view category, std::int64_t votes, double votedAt, double accountAge);

    std::int64_t m_now;
    std::map<std::string, Weight, std::less<>> m_spam;
    Weight m_notSpam;
    std::size_t m_reports = 0;
    std::size_t m_notSpamReports = 0;
};

// The report's "type": the spam verdict when the score says so, else what the directory says.
// directoryKind: nullopt for a number the directory does not list, empty for one listed without a
// kind.
std::string callerType(int spamScore, std::optional<std::string_view> directoryKind);

} // namespace rovuder::service
