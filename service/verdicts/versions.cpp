/*
 * Parses dotted version text into numbers and compares two such lists part by part, so 1.2 comes
 * before 1.10.
 */
#include "verdicts/versions.h"

#include <algorithm>
#include <charconv>

namespace rovuder::service {

std::optional<std::vector<long>> versionParts(std::string_view text)
{
    std::vector<long> parts;
    if (text.empty() || text.size() > 32)
        return std::nullopt;
    while (true) {
        long value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // A number too large for long fails through ec; from_chars accepts a minus sign, hence the
        // check on value.
        if (ec != std::errc() || end == text.data() || value < 0)
            return std::nullopt;
        parts.push_back(value);
        text.remove_prefix(std::size_t(end - text.data()));
        if (text.empty())
            return parts;
        if (text.front() != '.')
            return std::nullopt;
        // After a trailing dot, as in "1.", the next pass parses empty text and fails.
        text.remove_prefix(1);
    }
}

bool versionIsBelow(const std::vector<long> &a, const std::vector<long> &b)
{
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const long x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y;
    }
    return false;
}

} // namespace rovuder::service
