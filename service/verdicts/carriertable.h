#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rovuder::service {

// The original operator of number prefixes, read from the table that tools/make-carrier-table.py writes
// (its format is described there). The file is untrusted: every count, offset and order is checked on load.
// Immutable once loaded, so lookups are safe from any thread.
class CarrierTable
{
public:
    static constexpr std::size_t maxFileBytes = 16 * 1024 * 1024;
    static constexpr std::size_t maxPrefixDigits = 9;

    // nullptr, with the reason in error, when the file is missing, unreadable or malformed.
    static std::unique_ptr<CarrierTable> fromFile(const std::string &path, std::string &error);
    static std::unique_ptr<CarrierTable> fromBytes(std::string_view bytes, std::string &error);

    // Operator of the longest prefix of e164Digits (country code first, no '+'); empty when no prefix matches.
    std::string_view find(std::string_view e164Digits) const;

    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        std::uint32_t value;
        std::uint16_t name;
    };
    struct Range {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
    };

    CarrierTable() = default;
    bool parse(std::string_view bytes, std::string &error);

    std::vector<Entry> m_entries;                        // sorted by (digit count, value)
    std::array<Range, maxPrefixDigits + 1> m_byDigits{}; // entries having that many digits
    std::vector<std::uint32_t> m_nameOffsets;            // name i is m_names[offset i, offset i + 1)
    std::string m_names;
};

} // namespace rovuder::service
