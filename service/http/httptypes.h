#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace rovuder::service {

// A request as the handlers see it: parsed, bounded, detached from the connection.
struct Request {
    std::string method;
    std::string path; // the target without its query
    std::string contentType;
    std::string authorization;
    std::string ifNoneMatch; // the conditional GET's entity tags, as sent
    std::string body;
    std::string remote; // peer address, for logs
};

// An open file whose bytes are sent as a body, read as they go out; closed with its last owner.
class OpenFile
{
public:
    OpenFile(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    ~OpenFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    int release() { return std::exchange(m_fd, -1); }
    std::uint64_t size() const { return m_size; }

private:
    int m_fd;
    std::uint64_t m_size;
};

struct Response {
    int status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::shared_ptr<const std::string> body; // shared so that fixed replies are built once
    std::shared_ptr<OpenFile> file;          // streamed instead of body when set (pictures)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string logRoute; // what the log line names instead of the raw path
};

// Completes a request; may be called from any thread, exactly once.
using Respond = std::function<void(Response)>;
using Handler = std::function<void(Request &&, Respond)>;

// The one shape of every error answer: {"success": "0", "message": message}.
Response errorResponse(int status, std::string_view message);

// Where the service's log lines go (one line each, without its end); called from any thread.
using LogSink = std::function<void(std::string_view line)>;

// Text from elsewhere (a database's message may run over several lines) as part of one log line:
// each run of spaces and control characters (line breaks, tabs, escapes) becomes one space.
std::string oneLine(std::string_view text);

// Whether an If-None-Match header names tag (a quoted entity tag) or "*": the weak comparison
// that a conditional GET uses.
bool noneMatchNames(std::string_view header, std::string_view tag);

// What a handler that threw answers, on whichever thread it ran: its reason logged, a 500 sent.
Response handlerFailed(const LogSink &log, std::string_view why);

} // namespace rovuder::service
