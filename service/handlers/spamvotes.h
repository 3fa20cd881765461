#pragma once

#include "store/store.h"
#include "verdicts/spamscore.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuder::service {

// What a lookup asks the store for: votes summed on the verdict's side of trustRampDays.
RecordOptions spamRecordOptions(std::int64_t now, std::optional<std::int64_t> voter);

// The verdict on a record's reports and votes.
SpamVerdict spamVerdictOf(const NumberRecord &record, std::int64_t now);

// A category's display name: the kept one, "Not spam", or (a report's text from before the
// categories were kept) the text itself.
std::string categoryName(std::string_view id, const std::vector<SpamCategory> &categories);

// A vote as replies show it: {"category": id, "name": display name}, or null.
nlohmann::ordered_json voteData(const std::optional<SpamVote> &vote);

} // namespace rovuder::service
