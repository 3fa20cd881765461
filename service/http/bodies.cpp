/*
 * Turns raw request bytes into checked values: URL-encoded forms, JSON objects and multipart
 * bodies, with a separate check that text is UTF-8. Each of the three body parsers returns its
 * result, or nullopt with a fixed sentence in *error, which it writes without a null test, so
 * callers must pass a real string. parseMultipart leans on the helpers most: mediaType and
 * headerParameters read both the request's content type and the disposition header of each part.
 * No state is kept between calls. The parts' data are views, so the body must outlive them.
 */
#include "http/bodies.h"

#include "common/jsonnesting.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace rovuder::service {

namespace {

// -1 marks a character that is no hex digit; decodeComponent uses the same value for a digit that
// lies past the end.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes one name or value of a form. After false, out holds only what came before the bad escape
// and must not be used.
bool decodeComponent(std::string_view in, std::string &out)
{
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // "%41" gives 4 * 16 + 1 = 65, the letter A; i then moves to the last digit and the
            // loop's own step goes past it. "%4" at the end of the input has no second digit, so
            // lo is -1 and the input is refused.
            const int hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
            const int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    // The parameter is unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7F become where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Parameters of a header value such as `form-data; name="a"; filename="b"`, names lower-cased.
std::vector<std::pair<std::string, std::string>> headerParameters(std::string_view value, bool *ok)
{
    std::vector<std::pair<std::string, std::string>> params;
    *ok = true;
    // The text before the first ';' is the header's main value, which mediaType reads. Without a
    // ';' the list is empty and ok stays true.
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos && pos < value.size()) {
        ++pos;
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t'))
            ++pos;
        const std::size_t eq = value.find('=', pos);
        if (eq == std::string_view::npos) {
            // A trailing ';' followed only by blanks is accepted; other text with no '=' after it
            // is an error.
            if (!trim(value.substr(pos)).empty())
                *ok = false;
            break;
        }
        const std::string name = lower(trim(value.substr(pos, eq - pos)));
        std::size_t i = eq + 1;
        std::string v;
        if (i < value.size() && value[i] == '"') {
            ++i;
            bool closed = false;
            // No quoted pairs: form clients (browsers, this project's client) write a backslash as
            // it is and a quote as %22, so filename="a\" names a file that ends in a backslash.
            for (; i < value.size(); ++i) {
                if (value[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    v += value[i];
                }
            }
            if (!closed) {
                *ok = false;
                break;
            }
            // Searching from behind the closing quote keeps a ';' inside the quotes as part of the
            // value. Only blanks may stand between that quote and the next ';', so name="a"x is
            // refused.
            pos = value.find(';', i);
            if (!trim(value.substr(i, pos == std::string_view::npos ? std::string_view::npos : pos - i)).empty()) {
                *ok = false;
                break;
            }
        } else {
            pos = value.find(';', i);
            v = std::string(trim(value.substr(i, pos == std::string_view::npos ? std::string_view::npos : pos - i)));
        }
        params.emplace_back(name, std::move(v));
    }
    return params;
}

// The first entry wins when a name repeats. The pointer is into params and lasts only as long as
// that vector; name must be given in lower case, as headerParameters stores it.
const std::string *parameter(const std::vector<std::pair<std::string, std::string>> &params, std::string_view name)
{
    for (const auto &[n, v] : params)
        if (n == name)
            return &v;
    return nullptr;
}

} // namespace

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

const std::string *FormFields::find(std::string_view name) const
{
    for (const auto &[n, v] : fields)
        if (n == name)
            return &v;
    return nullptr;
}

std::optional<FormFields> parseForm(std::string_view body, std::string *error, std::size_t maxFields)
{
    FormFields form;
    // An empty body is a form without fields, not an error.
    if (body.empty())
        return form;
    std::size_t start = 0;
    // start may equal the size: "a=1&" gives start 4, an empty piece that is skipped, and then 5,
    // which ends the loop.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view pair = body.substr(start, end - start);
        if (!pair.empty()) {
            // Checked before decoding, so the first field over the limit costs no further work.
            // Empty pieces, as in "a=1&&b=2", do not count.
            if (form.fields.size() >= maxFields) {
                *error = "The form has too many fields.";
                return std::nullopt;
            }
            // Only the first '=' splits: "a=b=c" is the name a with the value b=c. A piece without
            // '=' becomes a name with an empty value.
            const std::size_t eq = pair.find('=');
            std::string name, value;
            if (!decodeComponent(pair.substr(0, eq), name)
                || (eq != std::string_view::npos && !decodeComponent(pair.substr(eq + 1), value))) {
                *error = "The form body holds a malformed %-escape.";
                return std::nullopt;
            }
            form.fields.emplace_back(std::move(name), std::move(value));
        }
        start = end + 1;
    }
    return form;
}

std::optional<nlohmann::json> parseJsonObject(std::string_view body, std::string *error, int maxDepth)
{
    // The nesting is measured on the raw text first, so a body that is too deep is refused before
    // any JSON tree is built. A depth equal to maxDepth still passes.
    if (rovuder::jsonNestingDepth(body, maxDepth) > maxDepth) {
        *error = "The JSON body is nested too deeply.";
        return std::nullopt;
    }
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception &) {
        *error = "The body is not valid JSON.";
        return std::nullopt;
    }
    if (!value.is_object()) {
        *error = "The JSON body must be an object.";
        return std::nullopt;
    }
    return value;
}

std::string mediaType(std::string_view contentType)
{
    const std::size_t semi = contentType.find(';');
    return lower(trim(contentType.substr(0, semi)));
}

std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view contentType, std::string_view body,
                                                         std::string *error, std::size_t maxParts)
{
    auto fail = [&](const char *why) -> std::optional<std::vector<MultipartPart>> {
        *error = why;
        return std::nullopt;
    };
    if (mediaType(contentType) != "multipart/form-data")
        return fail("The body must be multipart/form-data.");
    bool ok = true;
    const auto params = headerParameters(contentType, &ok);
    const std::string *boundary = ok ? parameter(params, "boundary") : nullptr;
    // 70 characters is the longest boundary MIME allows. An empty one would leave just "--" as the
    // delimiter, which could match ordinary dashes in the data.
    if (!boundary || boundary->empty() || boundary->size() > 70)
        return fail("The multipart body has no usable boundary.");

    const std::string delimiter = "--" + *boundary;
    std::size_t pos;
    // A preamble before the first delimiter is skipped, but the delimiter must then begin a line.
    // The extra 2 steps over that line break, so both branches leave pos just behind the
    // delimiter.
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = delimiter.size();
    } else {
        const std::size_t found = body.find("\r\n" + delimiter);
        if (found == std::string_view::npos)
            return fail("The multipart body does not start with its boundary.");
        pos = found + 2 + delimiter.size();
    }
    const std::string next = "\r\n" + delimiter;
    std::vector<MultipartPart> parts;
    // Each turn begins with pos just behind a delimiter. pos never exceeds the body's size, so
    // substr cannot throw, and a body cut off here yields an empty piece that fails the line break
    // test.
    for (;;) {
        if (body.substr(pos, 2) == "--")
            return parts; // the closing delimiter; an epilogue is ignored
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t'))
            ++pos;
        if (body.substr(pos, 2) != "\r\n")
            return fail("The multipart body has a malformed boundary line.");
        pos += 2;
        if (parts.size() >= maxParts)
            return fail("The multipart body has too many parts.");

        const std::size_t headersEnd = body.find("\r\n\r\n", pos);
        // A part without headers has its blank line right here. It needs its own test, because the
        // search for a double line break would find a later one, perhaps inside the data.
        const bool noHeaders = body.substr(pos, 2) == "\r\n";
        if (!noHeaders && (headersEnd == std::string_view::npos || headersEnd - pos > 8192))
            return fail("A part of the multipart body has malformed headers.");
        MultipartPart part;
        bool hasDisposition = false;
        if (!noHeaders) {
            std::string_view headers = body.substr(pos, headersEnd - pos);
            while (!headers.empty()) {
                const std::size_t eol = headers.find("\r\n");
                const std::string_view line = headers.substr(0, eol);
                // The last header line has no line break left in this view, so eol is npos: line
                // takes the whole rest and headers becomes empty, which ends the loop.
                headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
                const std::size_t colon = line.find(':');
                if (colon == std::string_view::npos || colon == 0)
                    return fail("A part of the multipart body has malformed headers.");
                const std::string name = lower(trim(line.substr(0, colon)));
                const std::string_view value = trim(line.substr(colon + 1));
                if (name == "content-disposition") {
                    if (mediaType(value) != "form-data")
                        return fail("A part of the multipart body is not form data.");
                    bool good = true;
                    const auto p = headerParameters(value, &good);
                    const std::string *partName = good ? parameter(p, "name") : nullptr;
                    if (!partName)
                        return fail("A part of the multipart body has no name.");
                    part.name = *partName;
                    // hasFilename tells filename="" from a part that has no filename at all; the
                    // string is empty in both cases.
                    if (const std::string *file = parameter(p, "filename")) {
                        part.filename = *file;
                        part.hasFilename = true;
                    }
                    hasDisposition = true;
                } else if (name == "content-type") {
                    part.contentType = std::string(value);
                }
            }
            pos = headersEnd + 4;
        } else {
            pos += 2;
        }
        // A part without headers always ends here, since only a disposition header can set the
        // flag.
        if (!hasDisposition)
            return fail("A part of the multipart body has no content-disposition.");
        // next begins with a line break, so the one before the delimiter belongs to the delimiter
        // and not to the data. Data "abc" therefore comes out as three bytes, even when it is
        // followed by "\r\n--" and the boundary.
        const std::size_t end = body.find(next, pos);
        if (end == std::string_view::npos)
            return fail("The multipart body is incomplete: its closing boundary is missing.");
        part.data = body.substr(pos, end - pos);
        parts.push_back(std::move(part));
        pos = end + next.size();
    }
}

// Reads the sequence length from the lead byte, gathers the code point from the following bytes,
// then checks its range. Empty text is valid.
bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            // Each following byte adds six bits. For E2 82 AC, cp goes from 2 to 2 * 64 + 2 = 130,
            // then to 130 * 64 + 44 = 8364, the euro sign U+20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses code points written longer than needed (C0 80 would be 0), those above U+10FFFF,
        // and the surrogates, which UTF-8 may not carry.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

} // namespace rovuder::service
