#include "server.h"

#include "requestreader.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace rovuder::service {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

std::shared_ptr<const std::string> errorBody(std::string_view message)
{
    return std::make_shared<const std::string>(nlohmann::ordered_json{{"success", "0"}, {"message", message}}.dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Each connection lives on one io_context: its concrete executor type spares every operation the
// type-erased executor's copies and allocations.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;

class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(Socket &&socket, ssl::context &tls, const ServerSettings &settings, const Router &router,
            const LogSink &log)
        : m_stream(std::move(socket), tls), m_settings(settings), m_router(router), m_log(log)
    {
    }

    void start()
    {
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->handshake(); });
    }

private:
    void handshake()
    {
        beast::error_code ec;
        const auto endpoint = beast::get_lowest_layer(m_stream).socket().remote_endpoint(ec);
        if (!ec)
            m_remote = endpoint.address().to_string();
        beast::get_lowest_layer(m_stream).expires_after(m_settings.handshakeTimeout);
        m_stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code e) {
            if (e)
                return self->closeSocket();
            self->readHeader();
        });
    }

    void readHeader()
    {
        m_parser.emplace();
        limitHeader(*m_parser, m_settings);
        beast::get_lowest_layer(m_stream).expires_after(m_firstRequest ? m_settings.requestTimeout
                                                                        : m_settings.idleTimeout);
        m_firstRequest = false;
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = shared_from_this()](beast::error_code e, std::size_t) { self->onHeader(e); });
    }

    void onHeader(beast::error_code ec)
    {
        m_started = std::chrono::steady_clock::now();
        if (ec == http::error::end_of_stream || ec == net::ssl::error::stream_truncated)
            return shutdown();
        if (ec == http::error::header_limit)
            return fail(431, "The request's header is too large.", "-");
        if (ec == beast::error::timeout)
            return closeSocket();
        if (ec) {
            if (m_buffer.size() == 0 && !m_parser->got_some())
                return closeSocket();
            return fail(400, "The request is not valid HTTP.", "-");
        }
        HeaderVerdict verdict = judgeHeader(*m_parser, m_router, m_settings);
        m_path = std::move(verdict.path);
        m_method = std::move(verdict.method);
        m_match = std::move(verdict.match);
        m_logRoute = std::move(verdict.logRoute);
        if (verdict.bodyTooLarge) {
            m_linger = true; // the client is still sending: let it finish, so that it reads the answer
            return fail(413, "The request body is too large.", m_logRoute);
        }
        const auto &req = m_parser->get();
        beast::get_lowest_layer(m_stream).expires_after(m_settings.requestTimeout);
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            // Clients that ask first (curl with a large upload) send the body once told to.
            m_continue.emplace(http::status::continue_, 11);
            return http::async_write(m_stream, *m_continue, [self = shared_from_this()](beast::error_code e, std::size_t) {
                self->m_continue.reset();
                if (e)
                    return self->closeSocket();
                self->readBody();
            });
        }
        readBody();
    }

    void readBody()
    {
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code e, std::size_t) { self->onBody(e); });
    }

    void onBody(beast::error_code ec)
    {
        if (ec == http::error::body_limit) {
            m_linger = true;
            return fail(413, "The request body is too large.", m_logRoute);
        }
        if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof
            || ec == net::ssl::error::stream_truncated)
            return closeSocket();
        if (ec)
            return fail(400, "The request is not valid HTTP.", m_logRoute);

        auto &req = m_parser->get();
        m_keepAlive = req.keep_alive();
        if (m_match.status == 404)
            return respond(jsonError(404, "There is no such operation."));
        if (m_match.status == 405) {
            Response r = jsonError(405, "This operation does not take the " + m_method + " method.");
            r.headers.emplace_back("Allow", m_match.allow);
            return respond(std::move(r));
        }

        Request request = takeRequest(*m_parser, m_method, m_path, m_remote);

        auto answered = std::make_shared<std::atomic_bool>(false);
        Respond done = [self = shared_from_this(), answered](Response response) {
            if (answered->exchange(true))
                return;
            // In place when already on the connection's thread (a handler that answers at once).
            net::dispatch(self->m_stream.get_executor(),
                          [self, response = std::move(response)]() mutable { self->respond(std::move(response)); });
        };
        try {
            (*m_match.handler)(std::move(request), done);
        } catch (const std::exception &) {
            done(jsonError(500, "The service failed to handle the request."));
        }
    }

    static Response jsonError(int status, std::string_view message)
    {
        Response r;
        r.status = status;
        r.body = errorBody(message);
        return r;
    }

    // An answer after which the connection cannot be trusted to be in step: send it, then close.
    void fail(int status, std::string_view message, std::string route)
    {
        m_keepAlive = false;
        if (m_method.empty())
            m_method = "-";
        m_logRoute = std::move(route);
        respond(jsonError(status, message));
    }

    void respond(Response response)
    {
        m_status = response.status;
        if (!response.logRoute.empty())
            m_logRoute = std::move(response.logRoute);
        m_body = response.body ? std::move(response.body) : std::make_shared<const std::string>();
        m_response.emplace();
        m_response->result(static_cast<unsigned>(response.status));
        m_response->version(11);
        m_response->set(http::field::server, "rovuder-service");
        m_response->set(http::field::content_type, response.contentType);
        m_response->set(http::field::cache_control, "no-store");
        m_response->set("X-Content-Type-Options", "nosniff");
        for (const auto &[name, value] : response.headers)
            m_response->set(name, value);
        m_response->body() = http::span_body<const char>::value_type(m_body->data(), m_body->size());
        m_response->keep_alive(m_keepAlive);
        m_response->prepare_payload();
        beast::get_lowest_layer(m_stream).expires_after(m_settings.writeTimeout);
        http::async_write(m_stream, *m_response, [self = shared_from_this()](beast::error_code e, std::size_t) {
            self->onWritten(e);
        });
    }

    void onWritten(beast::error_code ec)
    {
        const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_started);
        char line[512];
        std::snprintf(line, sizeof line, "%s %s %d %.2f ms", m_method.c_str(), m_logRoute.c_str(), m_status,
                      elapsed.count());
        m_log(line);
        m_response.reset();
        m_body.reset();
        m_method.clear();
        if (ec)
            return closeSocket();
        if (m_linger)
            return linger();
        if (!m_keepAlive)
            return shutdown();
        readHeader();
    }

    // What the client still sends after a refusal is read and dropped, within bounds, before the
    // connection closes; closing at once would make the client lose the answer to a reset.
    void linger()
    {
        if (m_lingerStart == std::chrono::steady_clock::time_point{}) {
            m_lingerStart = std::chrono::steady_clock::now();
            m_scratch.resize(64 * 1024);
        }
        if (m_lingered > m_settings.lingerBytes
            || std::chrono::steady_clock::now() - m_lingerStart > m_settings.lingerTime)
            return closeSocket();
        beast::get_lowest_layer(m_stream).expires_after(m_settings.lingerTime);
        m_stream.async_read_some(net::buffer(m_scratch), [self = shared_from_this()](beast::error_code e, std::size_t n) {
            if (e)
                return self->closeSocket();
            self->m_lingered += n;
            self->linger();
        });
    }

    void shutdown()
    {
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(2));
        m_stream.async_shutdown([self = shared_from_this()](beast::error_code) { self->closeSocket(); });
    }

    void closeSocket()
    {
        beast::error_code ec;
        beast::get_lowest_layer(m_stream).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(m_stream).close();
    }

    beast::ssl_stream<beast::basic_stream<tcp, Executor>> m_stream;
    const ServerSettings &m_settings;
    const Router &m_router;
    const LogSink &m_log;
    beast::flat_buffer m_buffer;
    std::optional<RequestParser> m_parser;
    std::optional<http::response<http::span_body<const char>>> m_response;
    std::optional<http::response<http::empty_body>> m_continue;
    std::shared_ptr<const std::string> m_body;
    Router::Match m_match;
    std::string m_remote, m_method, m_path, m_logRoute;
    int m_status = 0;
    bool m_keepAlive = true;
    bool m_firstRequest = true;
    bool m_linger = false;
    std::size_t m_lingered = 0;
    std::vector<char> m_scratch;
    std::chrono::steady_clock::time_point m_lingerStart;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
};

} // namespace

// One io_context per thread, each connection pinned to one of them: no strands, and a
// connection's work never moves between threads.
struct Server::Impl {
    ServerSettings settings;
    const Router &router;
    LogSink log;
    int threadCount;
    std::vector<std::unique_ptr<net::io_context>> ios;
    std::size_t next = 0;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor;

    Impl(ServerSettings s, const Router &r, LogSink l)
        : settings(std::move(s)), router(r), log(std::move(l)),
          threadCount(settings.threads > 0 ? settings.threads : std::max(1u, std::thread::hardware_concurrency())),
          ios(makeContexts(threadCount)), acceptor(*ios.front())
    {
    }

    static std::vector<std::unique_ptr<net::io_context>> makeContexts(int n)
    {
        std::vector<std::unique_ptr<net::io_context>> v;
        for (int i = 0; i < n; ++i)
            v.push_back(std::make_unique<net::io_context>(1));
        return v;
    }

    void accept()
    {
        auto &target = *ios[next++ % ios.size()];
        acceptor.async_accept(target, [this](beast::error_code ec, Socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open())
                return;
            if (!ec) {
                socket.set_option(tcp::no_delay(true), ec);
                std::make_shared<Session>(std::move(socket), tls, settings, router, log)->start();
            }
            accept();
        });
    }
};

Server::Server(ServerSettings settings, const Router &router, LogSink log)
    : m_impl(std::make_unique<Impl>(std::move(settings), router, std::move(log)))
{
}

Server::~Server() = default;

unsigned short Server::listen()
{
    Impl &d = *m_impl;
    SSL_CTX *ctx = d.tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20");
    try {
        d.tls.use_certificate_chain_file(d.settings.certificateFile);
        d.tls.use_private_key_file(d.settings.keyFile, ssl::context::pem);
    } catch (const std::exception &e) {
        throw std::runtime_error("The certificate or key could not be loaded (" + d.settings.certificateFile + ", "
                                 + d.settings.keyFile + "): " + e.what());
    }
    const auto address = net::ip::make_address(d.settings.address);
    const tcp::endpoint endpoint(address, d.settings.port);
    d.acceptor.open(endpoint.protocol());
    d.acceptor.set_option(net::socket_base::reuse_address(true));
    d.acceptor.bind(endpoint);
    d.acceptor.listen(net::socket_base::max_listen_connections);
    d.accept();
    return d.acceptor.local_endpoint().port();
}

void Server::run()
{
    // Every context keeps running until stop(), even while it has no connection.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto &io : m_impl->ios)
        guards.push_back(net::make_work_guard(*io));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < m_impl->ios.size(); ++i)
        threads.emplace_back([this, i] { m_impl->ios[i]->run(); });
    m_impl->ios.front()->run();
    for (auto &t : threads)
        t.join();
}

void Server::stop()
{
    net::post(m_impl->acceptor.get_executor(), [this] {
        beast::error_code ec;
        m_impl->acceptor.close(ec);
        for (auto &io : m_impl->ios)
            io->stop();
    });
}

} // namespace rovuder::service
