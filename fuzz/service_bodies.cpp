// The reference service's readers of request bodies and of what they carry: form fields, JSON
// objects, multipart uploads, UTF-8 checks, e-mail address syntax, phone numbers and pictures.
// The first byte picks the reader.
#include "common/jsonnesting.h"
#include "fuzzcheck.h"
#include "http/bodies.h"
#include "verdicts/emailcheck.h"
#include "verdicts/imagecheck.h"
#include "verdicts/phoneanalyzer.h"

#include <unicode/ustring.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace rovuder::service;

namespace {

// Escapes letters and digits too, so that no "&", "=", "+" or "%" inside a field can be taken for
// syntax when form() parses the result.
std::string percentEncoded(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        out += '%';
        // The cast matters where char is signed: byte 0xC3 would otherwise shift to a negative
        // index. With it, the digits are C and 3, giving "%C3".
        out += hex[static_cast<unsigned char>(c) >> 4];
        out += hex[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

// Fields read back from their fully escaped form are the same fields.
void form(std::string_view body)
{
    std::string error;
    const auto fields = parseForm(body, &error);
    FUZZ_CHECK(fields.has_value() == error.empty());
    if (!fields)
        return;
    // No field limit is passed, so the default applies: at most 64 fields.
    FUZZ_CHECK(fields->fields.size() <= 64);
    std::string again;
    for (const auto &[name, value] : fields->fields) {
        // Empty text reliably means "first field", because even a field with empty name and value
        // adds "=".
        if (!again.empty())
            again += '&';
        again += percentEncoded(name) + '=' + percentEncoded(value);
    }
    const auto reread = parseForm(again, &error);
    FUZZ_CHECK(reread.has_value());
    // Order and duplicates must survive as well, since the whole lists are compared.
    FUZZ_CHECK(reread->fields == fields->fields);
    // find() returns the first field of that name, so for a=1&a=2 it gives "1". The pointers are
    // compared, which shows that it points into the form and not at a copy.
    if (!fields->fields.empty())
        FUZZ_CHECK(fields->find(fields->fields.front().first) == &fields->fields.front().second);
}

void json(std::string_view body)
{
    std::string error;
    const auto value = parseJsonObject(body, &error);
    FUZZ_CHECK(value.has_value() == error.empty());
    if (!value)
        return;
    FUZZ_CHECK(value->is_object());
    // The parser allows 32 levels, the outer object included: {"a":[1]} has 2. The limit of 64
    // only stops the counting and must stay above 32, so that a deeper value is still seen. dump()
    // also throws on strings that are not valid UTF-8.
    FUZZ_CHECK(rovuder::jsonNestingDepth(value->dump(), 64) <= 32);
}

// A Content-Type line, then the body.
void multipart(std::string_view input)
{
    // Input without a newline is all body, with an empty content type.
    const std::size_t eol = input.find('\n');
    const std::string_view contentType = eol == std::string_view::npos ? std::string_view{} : input.substr(0, eol);
    const std::string_view body = eol == std::string_view::npos ? input : input.substr(eol + 1);
    std::string error;
    const auto parts = parseMultipart(contentType, body, &error);
    FUZZ_CHECK(parts.has_value() == error.empty());
    if (!parts)
        return;
    FUZZ_CHECK(parts->size() <= 8);
    // Only this media type may be accepted; mediaType() leaves off parameters such as the
    // boundary.
    FUZZ_CHECK(mediaType(contentType) == "multipart/form-data");
    for (const MultipartPart &part : *parts) {
        // Each part's data lies inside the body.
        FUZZ_CHECK(part.data.data() >= body.data() && part.data.data() + part.data.size() <= body.data() + body.size());
        // hasFilename tells an empty file name from an absent one, so a name without the flag
        // would be contradictory.
        FUZZ_CHECK(part.hasFilename || part.filename.empty());
    }
}

// The same verdict as ICU's strict conversion.
void utf8(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), int32_t(text.size()), &status);
    // With no output buffer, ICU reports valid non-empty text as a buffer overflow: "A" needs one
    // unit and the capacity is 0. That error code therefore means success here, while malformed
    // bytes give a different one. Empty text needs 0 units and yields only a warning.
    const bool icuValid = status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING
        || (U_SUCCESS(status) && text.empty());
    FUZZ_CHECK(isValidUtf8(text) == icuValid);
}

void emailSyntax(std::string_view address)
{
    const EmailVerdict verdict = checkEmailSyntax(std::string(address));
    if (!verdict.syntaxValid)
        return;
    FUZZ_CHECK(address.size() <= 254);
    const std::size_t at = address.rfind('@');
    FUZZ_CHECK(at != std::string_view::npos && at > 0 && at <= 64);
    FUZZ_CHECK(!verdict.domain.empty() && verdict.domain.size() <= 255);
}

// A region code, NUL, the number as typed.
void phone(std::string_view input)
{
    // Built on the first call and shared by later runs, so the carrier table is not loaded for
    // each input.
    static const PhoneAnalyzer analyzer(ROVUDER_CARRIER_TABLE_BUILT);
    const std::size_t nul = input.find('\0');
    // Without a NUL, nul is npos and substr() takes the whole input as the region; the number is
    // then empty.
    const std::string region(input.substr(0, nul));
    const std::string number(nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1));
    const PhoneAnalysis analysis = analyzer.analyze(region, number);
    FUZZ_CHECK(analysis.valid == analysis.reason.empty());
    if (!analysis.valid)
        return;
    FUZZ_CHECK(analysis.e164.size() > 1 && analysis.e164[0] == '+');
    // The search starts at 1 to skip the "+"; the rest must be ASCII digits.
    FUZZ_CHECK(analysis.e164.find_first_not_of("0123456789", 1) == std::string::npos);
    // The dialling code carries its own "+", as "+44" does for "+442079460000".
    FUZZ_CHECK(analysis.dialingCode.size() > 1 && analysis.e164.starts_with(analysis.dialingCode));
    FUZZ_CHECK(isValidUtf8(analysis.location) && isValidUtf8(analysis.carrier));
}

void picture(std::string_view bytes)
{
    // Small limits keep each run fast; the checks are the same.
    ImageLimits limits;
    limits.maxBytes = 256 * 1024;
    // Both limits matter: a picture 4096 wide may be at most 244 high, since 4096 * 245 =
    // 1,003,520 is over the pixel limit.
    limits.maxPixels = 1'000'000;
    limits.maxSide = 4096;
    const ImageVerdict verdict = checkImage(bytes, limits);
    FUZZ_CHECK(verdict.ok == verdict.error.empty());
    if (!verdict.ok)
        return;
    FUZZ_CHECK(verdict.width > 0 && verdict.height > 0 && verdict.width <= limits.maxSide
               && verdict.height <= limits.maxSide);
    // Widening the first factor makes the multiplication 64-bit, so the product cannot wrap before
    // it is compared.
    FUZZ_CHECK(std::uint64_t(verdict.width) * verdict.height <= limits.maxPixels);
    // Extension and content type must agree, and these two pairs are the only ones accepted.
    FUZZ_CHECK((verdict.extension == "png" && verdict.contentType == "image/png")
               || (verdict.extension == "jpg" && verdict.contentType == "image/jpeg"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The readers take views into this copy, and multipart() keeps parts that point into it, so it
    // has to live until the switch is done.
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    // A first byte of 10 gives 10 % 7 = 3 and runs utf8(). New readers need a new divisor, which
    // reassigns existing corpus files.
    switch (data[0] % 7) {
    case 0: form(rest); break;
    case 1: json(rest); break;
    case 2: multipart(rest); break;
    case 3: utf8(rest); break;
    case 4: emailSyntax(rest); break;
    case 5: phone(rest); break;
    case 6: picture(rest); break;
    }
    return 0;
}
