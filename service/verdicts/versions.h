#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace rovuder::service {

// "1.10.2" → {1, 10, 2}; nullopt when the text is not dotted non-negative numbers (at most 32
// characters).
std::optional<std::vector<long>> versionParts(std::string_view text);

// Whether version a comes before b; missing parts count as 0, so 1.1 and 1.1.0 are the same.
bool versionIsBelow(const std::vector<long> &a, const std::vector<long> &b);

} // namespace rovuder::service
