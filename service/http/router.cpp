/*
 * Keeps routes in the order they were added and finds one by a linear search, so the first route
 * that fits both path and method wins. Routes should all be added before matching starts, because
 * a Match points at a handler inside the vector, and growth would leave it dangling.
 */
#include "http/router.h"

namespace rovuder::service {

void Router::add(std::string method, std::string path, Handler handler, std::size_t bodyLimit, bool needsToken)
{
    m_routes.push_back({std::move(method), std::move(path), false, std::move(handler), bodyLimit, needsToken});
}

void Router::addPrefix(std::string method, std::string prefix, Handler handler)
{
    // A body limit of 0 leaves the choice to judgeHeader, which then uses the server's default.
    m_routes.push_back({std::move(method), std::move(prefix), true, std::move(handler), 0, false});
}

Router::Match Router::match(std::string_view method, std::string_view path) const
{
    Match result;
    for (const Route &route : m_routes) {
        const bool pathMatches = route.prefix ? path.substr(0, route.path.size()) == route.path : path == route.path;
        if (!pathMatches)
            continue;
        const std::string name = route.prefix ? route.path + "*" : route.path;
        if (route.method == method || (method == "HEAD" && route.method == "GET")) {
            result.status = 200;
            result.handler = &route.handler;
            result.bodyLimit = route.bodyLimit;
            result.needsToken = route.needsToken;
            result.logRoute = name;
            result.allow.clear();
            return result;
        }
        // The search goes on, as a later route may take the method. With GET and POST routes on
        // one path, DELETE ends with "GET, HEAD, POST".
        result.status = 405;
        result.logRoute = name;
        if (!result.allow.empty())
            result.allow += ", ";
        result.allow += route.method == "GET" ? "GET, HEAD" : route.method;
    }
    return result;
}

} // namespace rovuder::service
