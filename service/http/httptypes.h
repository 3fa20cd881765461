#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovuder::service {

// A request as the handlers see it: parsed, bounded, detached from the connection.
struct Request {
    std::string method;
    std::string path;   // the target without its query
    std::string contentType;
    std::string authorization;
    std::string body;
    std::string remote; // peer address, for logs
};

struct Response {
    int status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::shared_ptr<const std::string> body; // shared so that fixed replies are built once
    std::vector<std::pair<std::string, std::string>> headers;
    std::string logRoute; // what the log line names instead of the raw path
};

// Completes a request; may be called from any thread, exactly once.
using Respond = std::function<void(Response)>;
using Handler = std::function<void(Request &&, Respond)>;

} // namespace rovuder::service
