/*
 * Takes a request from a Beast parser in three steps that must run in order. limitHeader bounds a
 * fresh parser, judgeHeader routes the finished header and sets the body limit, and takeRequest
 * empties the parser once the body is in. The parser carries the state between the steps, while
 * HeaderVerdict tells the caller whether to refuse, read a body or go on.
 */
#include "http/requestreader.h"

#include "http/bodies.h"

#include <boost/beast/core/string.hpp>

#include <cstdio>
#include <limits>

namespace rovuder::service {

namespace http = boost::beast::http;

namespace {
// A raw path in a log line: printable ASCII only, bounded.
std::string printable(std::string_view path)
{
    // The bound is on input bytes: each may grow to four characters, such as \x0A for a line feed,
    // so no line break from the path can split a log line.
    std::string out;
    for (const char c : path.substr(0, 120)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            // Backslash, x, two digits and the closing zero: five bytes.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    if (path.size() > 120)
        out += "...";
    return out;
}
// What makes the body's length ambiguous, or the target's authority: the two ways a front end and
// this server could read one byte stream as different requests.
std::string framingFault(const RequestParser &parser)
{
    const auto &req = parser.get();
    const auto hosts = req.count(http::field::host);
    // Version 11 is HTTP/1.1; an HTTP/1.0 request may leave Host out but may not repeat it.
    if (hosts > 1 || (hosts == 0 && req.version() >= 11))
        return "The request must name exactly one Host.";
    // Only a coding list that ends in chunked tells where the body ends.
    std::string_view last;
    bool any = false;
    for (const auto &field : req) {
        if (field.name() != http::field::transfer_encoding)
            continue;
        any = true;
        std::string_view value(field.value().data(), field.value().size());
        // The list may span several fields, so last carries over from one to the next. "gzip,
        // chunked" sets it to gzip, then chunked; empty items are passed over.
        for (std::size_t comma; (comma = value.find(',')) != std::string_view::npos; value.remove_prefix(comma + 1))
            if (const auto part = trim(value.substr(0, comma)); !part.empty())
                last = part;
        if (const auto part = trim(value); !part.empty())
            last = part;
    }
    if (any && !boost::beast::iequals(last, "chunked"))
        return "The request's Transfer-Encoding must end in chunked.";
    return {};
}
} // namespace

// Call this before reading anything. The limit is narrowed to 32 bits, so the setting must fit in
// them.
void limitHeader(RequestParser &parser, const ServerSettings &settings)
{
    parser.header_limit(static_cast<std::uint32_t>(settings.headerLimit));
    // The route's own limit is set once the header names the route.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

HeaderVerdict judgeHeader(RequestParser &parser, const Router &router, const ServerSettings &settings)
{
    HeaderVerdict verdict;
    const auto &req = parser.get();
    const std::string_view target(req.target().data(), req.target().size());
    verdict.path = std::string(target.substr(0, target.find('?')));
    verdict.method = std::string(req.method_string());
    verdict.match = router.match(verdict.method, verdict.path);
    // An unknown path has no route name, so the cleaned raw path is logged instead.
    verdict.logRoute = verdict.match.status == 404 ? printable(verdict.path) : verdict.match.logRoute;
    verdict.malformed = framingFault(parser);
    // On this return the parser still has no body limit and the other flags are unset, so
    // malformed must be checked first.
    if (!verdict.malformed.empty())
        return verdict;
    const auto announced = parser.content_length();
    verdict.bodyFollows = parser.chunked() || (announced && *announced > 0);
    // A route limit of 0 stands for the server's default, which unmatched paths get too.
    const std::size_t limit = verdict.match.bodyLimit ? verdict.match.bodyLimit : settings.bodyLimit;
    // A length equal to the limit passes. Chunked bodies announce none, so the parser must enforce
    // the limit while reading.
    if (const auto length = parser.content_length(); length && *length > limit)
        verdict.bodyTooLarge = true;
    else
        parser.body_limit(limit);
    return verdict;
}

// Call this once, after the body is complete. Headers the request lacks become empty strings.
Request takeRequest(RequestParser &parser, std::string method, std::string path, std::string remote)
{
    auto &req = parser.get();
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.contentType = std::string(req[http::field::content_type]);
    request.authorization = std::string(req[http::field::authorization]);
    request.ifNoneMatch = std::string(req[http::field::if_none_match]);
    request.body = std::move(req.body());
    request.remote = std::move(remote);
    return request;
}

} // namespace rovuder::service
