/*
 * Turns stored reports and vote sums into a spam verdict and builds the category names and vote
 * JSON that replies carry; it keeps no state of its own.
 */
#include "handlers/spamvotes.h"

namespace rovuder::service {

RecordOptions spamRecordOptions(std::int64_t now, std::optional<std::int64_t> voter)
{
    return {now, std::int64_t(trustRampDays * 86400), voter};
}

SpamVerdict spamVerdictOf(const NumberRecord &record, std::int64_t now)
{
    SpamTally tally(now);
    for (const SpamReport &report : record.reports)
        tally.add(report.category, report.reportedAt);
    // Votes arrive as sums per category, so the tally gets their means: 4 votes with an
    // accountAgeSum of 400 go in as 4 votes of age 100. A sum without votes is skipped, since it
    // would divide by zero.
    for (const VoteSum &sum : record.votes) {
        if (sum.votes <= 0)
            continue;
        const double votes = double(sum.votes);
        tally.addVotes(sum.category, sum.votes, double(sum.votedAtSum) / votes, double(sum.accountAgeSum) / votes);
    }
    return tally.verdict();
}

std::string categoryName(std::string_view id, const std::vector<SpamCategory> &categories)
{
    if (id == notSpamCategory)
        return std::string(notSpamName);
    for (const SpamCategory &c : categories)
        if (c.id == id)
            return c.name;
    return std::string(id);
}

nlohmann::ordered_json voteData(const std::optional<SpamVote> &vote)
{
    if (!vote)
        return nullptr;
    std::string name = vote->name.empty() ? vote->category : vote->name;
    if (vote->category == notSpamCategory)
        name = notSpamName;
    return {{"category", vote->category}, {"name", name}};
}

} // namespace rovuder::service
