#pragma once

#include "http/httptypes.h"
#include "http/router.h"
#include "http/server.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <string>

namespace rovuder::service {

// How a connection reads a request, apart from the connection: the same steps run on bytes alone.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Bounds a fresh parser: the settings' header limit, and no body limit until the header names the route.
void limitHeader(RequestParser &parser, const ServerSettings &settings);

// What a complete header decides.
struct HeaderVerdict {
    std::string method;
    std::string path; // the target without its query
    Router::Match match;
    std::string logRoute;
    bool bodyTooLarge = false; // the announced length is over the route's limit: 413 before any body
    std::string malformed;     // the header frames the request wrongly: 400 with this, then close
    bool bodyFollows = false;  // a length above zero, or chunks
};
// Also gives the parser the route's body limit, unless the body is already too large.
HeaderVerdict judgeHeader(RequestParser &parser, const Router &router, const ServerSettings &settings);

// The request as its handler sees it; the body is moved out of the parser.
Request takeRequest(RequestParser &parser, std::string method, std::string path, std::string remote);

} // namespace rovuder::service
