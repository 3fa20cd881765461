#include "requestreader.h"

#include <cstdio>
#include <limits>

namespace rovuder::service {

namespace http = boost::beast::http;

namespace {
// A raw path in a log line: printable ASCII only, bounded.
std::string printable(std::string_view path)
{
    std::string out;
    for (const char c : path.substr(0, 120)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    if (path.size() > 120)
        out += "...";
    return out;
}
} // namespace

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
    verdict.logRoute = verdict.match.status == 404 ? printable(verdict.path) : verdict.match.logRoute;
    const std::size_t limit = verdict.match.bodyLimit ? verdict.match.bodyLimit : settings.bodyLimit;
    if (const auto length = parser.content_length(); length && *length > limit)
        verdict.bodyTooLarge = true;
    else
        parser.body_limit(limit);
    return verdict;
}

Request takeRequest(RequestParser &parser, std::string method, std::string path, std::string remote)
{
    auto &req = parser.get();
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.contentType = std::string(req[http::field::content_type]);
    request.authorization = std::string(req[http::field::authorization]);
    request.body = std::move(req.body());
    request.remote = std::move(remote);
    return request;
}

} // namespace rovuder::service
