/*
 * Decides whether an id and a display name may stand for a spam category, and folds ASCII case for
 * comparing names. The id is tested byte by byte; the name goes through a strict UTF-8 decoder
 * that hands each code point to a callback, which can end the walk by returning false. Problems
 * come back as user-facing sentences, the id's before the name's.
 */
#include "verdicts/spamcategory.h"

#include "verdicts/spamscore.h"

#include <cstdint>

namespace rovuder::service {

namespace {

// The code points of UTF-8 text, or false on a malformed, overlong or surrogate sequence.
template <typename Visit> bool eachCodePoint(std::string_view text, Visit visit)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; a stray continuation byte such as
        // 0x80 matches no pattern and gets 0.
        const std::size_t length = lead < 0x80 ? 1
            : (lead >> 5) == 0x6               ? 2
            : (lead >> 4) == 0xE               ? 3
            : (lead >> 3) == 0x1E              ? 4
                                               : 0;
        if (length == 0 || i + length > text.size())
            return false;
        // Keeps only the lead byte's payload bits: for length 3 the mask is 0x7F >> 3 = 0x0F, so
        // 0xE2 gives 2.
        std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Smallest code point each length may encode, indexed by length: C0 80 decodes to 0, below
        // 0x80, so it is refused as overlong.
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (!visit(cp))
            return false;
        i += length;
    }
    return true;
}

bool printable(std::uint32_t cp) { return cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F) && cp != 0x2028 && cp != 0x2029; }

} // namespace

bool isCategoryIdForm(std::string_view id)
{
    if (id.empty() || id.size() > maxCategoryIdLength)
        return false;
    for (const char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

std::string categoryProblem(std::string_view id, std::string_view name)
{
    if (!isCategoryIdForm(id))
        return "The id must be 1 to 40 lower-case letters (a-z), digits and _.";
    // not_spam passes the form test above, so it needs its own refusal.
    if (id == notSpamCategory)
        return "The id not_spam is what a vote gives when a number is not spam; choose another.";
    std::size_t characters = 0;
    bool blank = true;
    const bool wellFormed = eachCodePoint(name, [&](std::uint32_t cp) {
        ++characters;
        blank = blank && cp == ' ';
        return printable(cp);
    });
    if (!wellFormed)
        return "The name must be printable UTF-8 text, without control characters.";
    // An empty name never reaches the callback, so blank is still true here. Length counts code
    // points, not bytes.
    if (blank || characters > maxCategoryNameLength)
        return "The name must be 1 to 60 characters, not only spaces.";
    return {};
}

std::string asciiLower(std::string_view text)
{
    std::string lower(text);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower;
}

} // namespace rovuder::service
