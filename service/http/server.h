#pragma once

#include "http/router.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace rovuder::service {

struct ServerSettings {
    std::string address = "127.0.0.1";
    unsigned short port = 8443;
    std::string certificateFile;
    std::string keyFile;
    int threads = 0; // 0: one per core
    std::size_t headerLimit = 8 * 1024;
    std::size_t bodyLimit = 64 * 1024; // routes that take more say so
    std::chrono::milliseconds handshakeTimeout{10'000};
    std::chrono::milliseconds requestTimeout{15'000}; // a request's header and body must arrive within this
    std::chrono::milliseconds idleTimeout{30'000};    // a kept-alive connection with no new request
    std::chrono::milliseconds writeTimeout{30'000};
    // After refusing a body that is too large: how much more of it is read and dropped, and for how long.
    std::size_t lingerBytes = 64 * 1024 * 1024;
    std::chrono::milliseconds lingerTime{5'000};
    // What one client, or all together, may hold. Past a cap a connection is answered 503 with
    // Retry-After (up to maxRefusedConnections of those at once; beyond that it is closed unread).
    std::size_t maxConnections = 1024;
    std::size_t maxConnectionsPerAddress = 64;
    std::size_t maxRefusedConnections = 64;
    std::size_t maxLargeBodies = 16;    // bodies above bodyLimit in memory at once (pictures on their way in)
    std::size_t maxFileResponses = 128; // files being sent at once (pictures on their way out)
    std::chrono::seconds retryAfter{5};
};

// HTTPS (TLS 1.2 and 1.3 only) with keep-alive, bounded parsers and time limits on every read and
// write; one I/O thread per core, each with its own io_context, and each connection pinned to one.
class Server
{
public:
    Server(ServerSettings settings, const Router &router, LogSink log);
    ~Server();

    // Binds and starts listening; returns the bound port (useful with port 0). Throws on failure.
    unsigned short listen();
    // Runs the I/O threads until stop(); blocks.
    void run();
    void stop();
    // stop() when one of these signals arrives (the process's handlers for them are replaced).
    // Call it before any thread is started: they are blocked in the calling thread and in the
    // threads it starts, and taken only by the thread that calls run().
    void stopOn(std::initializer_list<int> signals);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace rovuder::service
