#pragma once

#include "httptypes.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rovuder::service {

// Method + path → handler, with the body size each route accepts.
class Router
{
public:
    struct Match {
        int status = 404; // 200 when found; 404 unknown path; 405 known path, other method
        const Handler *handler = nullptr;
        std::size_t bodyLimit = 0;
        std::string logRoute; // the route's name for the log (never the raw path of a prefix route)
        std::string allow;    // for 405: the methods the path takes
    };

    void add(std::string method, std::string path, Handler handler, std::size_t bodyLimit = 0);
    // Every path that starts with prefix; the log names it prefix + "*".
    void addPrefix(std::string method, std::string prefix, Handler handler);

    Match match(std::string_view method, std::string_view path) const;

private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        Handler handler;
        std::size_t bodyLimit = 0;
    };
    std::vector<Route> m_routes;
};

} // namespace rovuder::service
