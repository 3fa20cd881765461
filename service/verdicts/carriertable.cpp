/*
 * Loads a binary table that maps number prefixes to names and finds the longest prefix matching a
 * number. The data is a 32-byte header, 8-byte entries, 4-byte name offsets and then the name
 * text. Loading goes from fromFile through fromBytes to parse, which checks the order and range of
 * everything it stores. find() depends on those checks and does none of its own, so loosening one
 * in parse can make a lookup read out of bounds.
 */
#include "verdicts/carriertable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rovuder::service {

namespace {

// The explicit length keeps the trailing null byte, which is part of the eight-byte signature.
constexpr std::string_view kMagic{"RVCARRT\0", 8};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kEntryBytes = 8;
constexpr std::size_t kMaxNameBytes = 255;

// Element d is the first value too large for d digits: a 2-digit prefix must be below 100.
constexpr std::array<std::uint32_t, CarrierTable::maxPrefixDigits + 1> kPowersOfTen{
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};

std::uint32_t readU32(const unsigned char *p)
{
    // Little-endian, built byte by byte so that neither alignment nor the host's byte order
    // matters. The casts come before the shifts so that a high top byte does not land in a signed
    // int's sign bit.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t readU64(const unsigned char *p)
{
    return std::uint64_t(readU32(p)) | std::uint64_t(readU32(p + 4)) << 32;
}

std::uint64_t fnv1a64(std::string_view bytes)
{
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (const unsigned char byte : bytes)
        hash = (hash ^ byte) * 0x100000001B3ULL;
    return hash;
}

// Names end up in JSON replies, whose encoder rejects malformed UTF-8: refuse them here instead.
bool isCleanUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            // Control characters and DEL are valid UTF-8 but are refused in names as well.
            if (lead < 0x20 || lead == 0x7F)
                return false;
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 would exceed
        // U+10FFFF, so none of them is accepted as a lead byte.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // Subtracting from the size avoids reading past the end on a sequence that is cut short.
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            codePoint = codePoint << 6 | (next & 0x3F);
        }
        // Example: E0 80 AF decodes to 0x2F, which fits in one byte, so its three-byte form is
        // overlong. Surrogates are refused too.
        const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
        if (overlong || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

} // namespace

std::unique_ptr<CarrierTable> CarrierTable::fromFile(const std::string &path, std::string &error)
{
    // Non-blocking so that a FIFO put in the file's place cannot hang the service at start-up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    std::string bytes;
    // The lambda lets each early return reach the single close() below.
    const bool read = [&] {
        struct stat info {};
        // Checks the opened descriptor, not the path, so the file examined is the one that is
        // read.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            error = "not a regular file";
            return false;
        }
        // The limit is applied before the resize, so an oversized file costs no memory.
        if (info.st_size < 0 || std::uint64_t(info.st_size) > maxFileBytes) {
            error = "larger than " + std::to_string(maxFileBytes) + " bytes";
            return false;
        }
        bytes.resize(std::size_t(info.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A read may return fewer bytes than asked for, so it repeats until the size is
            // reached; an interrupted call is simply retried.
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                error = got < 0 ? std::strerror(errno) : "the file shrank while being read";
                return false;
            }
            done += std::size_t(got);
        }
        return true;
    }();
    ::close(fd);
    return read ? fromBytes(bytes, error) : nullptr;
}

std::unique_ptr<CarrierTable> CarrierTable::fromBytes(std::string_view bytes, std::string &error)
{
    // Parsing fills a new table that is dropped on failure, so callers do not get a half-loaded
    // one. Names and entries are copied, so the input may be freed afterwards.
    std::unique_ptr<CarrierTable> table(new CarrierTable);
    if (!table->parse(bytes, error))
        return nullptr;
    error.clear();
    return table;
}

bool CarrierTable::parse(std::string_view bytes, std::string &error)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    // The size check comes first, because the header fields below are read without further checks.
    if (bytes.size() < kHeaderBytes || bytes.substr(0, kMagic.size()) != kMagic) {
        error = "not a carrier table";
        return false;
    }
    if (readU32(data + 8) != kVersion) {
        error = "unsupported carrier table version " + std::to_string(readU32(data + 8));
        return false;
    }
    const std::uint64_t entryCount = readU32(data + 12);
    const std::uint64_t nameCount = readU32(data + 16);
    const std::uint64_t nameBytes = readU32(data + 20);
    // 64-bit arithmetic: 32-bit counts from the file cannot overflow it.
    const std::uint64_t expected = kHeaderBytes + entryCount * kEntryBytes + (nameCount + 1) * 4 + nameBytes;
    // Two entries and one 5-byte name need 32 + 16 + 8 + 5 = 61 bytes. The cap on names matches
    // the 16-bit name index of an entry.
    if (nameCount > 0x10000 || expected != bytes.size()) {
        error = "sizes in the header do not match the file (truncated or damaged)";
        return false;
    }
    if (readU64(data + 24) != fnv1a64(bytes.substr(kHeaderBytes))) {
        error = "checksum mismatch (damaged)";
        return false;
    }

    const unsigned char *offsets = data + kHeaderBytes + entryCount * kEntryBytes;
    m_names.assign(bytes.substr(bytes.size() - nameBytes));
    // There is one more offset than there are names, so name i runs from offset i to offset i + 1.
    // Names of 2 and 3 bytes have offsets 0, 2 and 5.
    m_nameOffsets.resize(nameCount + 1);
    for (std::size_t i = 0; i <= nameCount; ++i) {
        const std::uint32_t offset = readU32(offsets + 4 * i);
        const bool ordered = i == 0 ? offset == 0 : offset >= m_nameOffsets[i - 1];
        // The order is tested first, so the unsigned subtraction cannot wrap.
        if (!ordered || offset > nameBytes || (i > 0 && offset - m_nameOffsets[i - 1] > kMaxNameBytes)) {
            error = "name offsets out of order or out of range";
            return false;
        }
        m_nameOffsets[i] = offset;
        if (i > 0
            && !isCleanUtf8(std::string_view(m_names).substr(m_nameOffsets[i - 1], offset - m_nameOffsets[i - 1]))) {
            error = "a name is not clean UTF-8";
            return false;
        }
    }
    if (m_nameOffsets.back() != nameBytes) {
        error = "names do not fill their block";
        return false;
    }

    m_entries.reserve(entryCount);
    // Starting at 1 makes an entry with zero digits fail the order check.
    std::size_t previousDigits = 1;
    for (std::size_t i = 0; i < entryCount; ++i) {
        const unsigned char *p = data + kHeaderBytes + i * kEntryBytes;
        const Entry entry{readU32(p), std::uint16_t(p[4] | p[5] << 8)};
        const std::size_t digits = p[6];
        // Entries are sorted by digit count, then by strictly rising value, which rules out
        // duplicates and allows the binary search in find().
        const bool ascending = i == 0 || digits > previousDigits || entry.value > m_entries.back().value;
        // The digit count is checked before it is used as an index into the powers.
        if (digits < previousDigits || digits > maxPrefixDigits || entry.value >= kPowersOfTen[digits]
            || entry.name >= nameCount || p[7] != 0 || !ascending) {
            error = "entry " + std::to_string(i) + " is malformed or out of order";
            return false;
        }
        // Each digit count gets a half-open range of entries: begin is set at its first entry and
        // end moves on with each one.
        if (i == 0 || digits != previousDigits)
            m_byDigits[digits].begin = std::uint32_t(i);
        m_byDigits[digits].end = std::uint32_t(i + 1);
        previousDigits = digits;
        m_entries.push_back(entry);
    }
    return true;
}

std::string_view CarrierTable::find(std::string_view e164Digits) const
{
    std::array<std::uint32_t, maxPrefixDigits + 1> prefixValues{};
    std::size_t usable = 0;
    // Element d holds the value of the first d digits: "4479" gives 4, 44, 447 and 4479. Reading
    // stops at the first non-digit, so a leading plus sign matches nothing.
    while (usable < maxPrefixDigits && usable < e164Digits.size() && e164Digits[usable] >= '0'
           && e164Digits[usable] <= '9') {
        prefixValues[usable + 1] = prefixValues[usable] * 10 + std::uint32_t(e164Digits[usable] - '0');
        ++usable;
    }
    // Longer prefixes are tried first, so 447 wins over 44 when both are present.
    for (std::size_t digits = usable; digits >= 1; --digits) {
        const Range range = m_byDigits[digits];
        const auto first = m_entries.begin() + range.begin;
        const auto last = m_entries.begin() + range.end;
        const auto it = std::lower_bound(first, last, prefixValues[digits],
                                         [](const Entry &entry, std::uint32_t value) { return entry.value < value; });
        if (it != last && it->value == prefixValues[digits]) {
            const std::uint32_t begin = m_nameOffsets[it->name];
            // The view points into this table's own text and is valid only while the table lives.
            return std::string_view(m_names).substr(begin, m_nameOffsets[it->name + 1] - begin);
        }
    }
    return {};
}

} // namespace rovuder::service
