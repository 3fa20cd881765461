#pragma once

#include "http/httptypes.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuder::service {

// Decides from a request's header alone whether its body may be read: calls done once, from any
// thread, with nothing (go on) or the refusal to send instead. The request has no body yet.
using HeaderCheck = std::function<void(const Request &header, std::function<void(std::optional<Response>)> done)>;

// Method + path → handler, with the body size each route accepts. A GET route answers HEAD too.
class Router
{
public:
    struct Match {
        int status = 404; // 200 when found; 404 unknown path; 405 known path, other method
        const Handler *handler = nullptr;
        std::size_t bodyLimit = 0;
        bool needsToken = false;
        std::string logRoute; // the route's name for the log (never the raw path of a prefix route)
        std::string allow;    // for 405: the methods the path takes
    };

    void add(std::string method, std::string path, Handler handler, std::size_t bodyLimit = 0, bool needsToken = false);
    // Every path that starts with prefix; the log names it prefix + "*".
    void addPrefix(std::string method, std::string prefix, Handler handler);

    // Run on the header of a request to a route that needs a token, before its body is read.
    void setTokenCheck(HeaderCheck check) { m_tokenCheck = std::move(check); }
    const HeaderCheck &tokenCheck() const { return m_tokenCheck; }

    Match match(std::string_view method, std::string_view path) const;

private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        Handler handler;
        std::size_t bodyLimit = 0;
        bool needsToken = false;
    };
    std::vector<Route> m_routes;
    HeaderCheck m_tokenCheck;
};

} // namespace rovuder::service
