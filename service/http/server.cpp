/*
 * Serves HTTPS with Boost.Asio and Beast: one acceptor deals connections round-robin to a set of
 * io_contexts, each run by one thread, and an admitted connection becomes a Session that stays on
 * its context. A Session is a chain of callbacks, from the TLS handshake through header, optional
 * token check, body and handler to the written reply, after which it reads the next header,
 * lingers or closes. The pending callback holds a shared_ptr to the Session and so keeps it alive.
 * Caps that span threads are counted in one shared Usage object. stopOn() must come before run(),
 * whose threads inherit the signal mask it sets, and run() blocks until stop().
 */
#include "http/server.h"

#include "http/requestreader.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rovuder::service {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

Response errorResponse(int status, std::string_view message)
{
    Response r;
    r.status = status;
    // The replace handler turns invalid UTF-8 in the message into the replacement character; the
    // default handler would throw from dump() while an error is being reported.
    r.body = std::make_shared<const std::string>(nlohmann::ordered_json{{"success", "0"}, {"message", message}}.dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return r;
}

// Collapses each run of spaces and control characters into one space and trims both ends:
// "a\r\n\tb\n" becomes "a b". The cast to unsigned char matters because bytes of UTF-8 text above
// 0x7f are negative where char is signed, and would otherwise count as control characters.
std::string oneLine(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        // Line breaks and every other control character: they have no place in a log line.
        if (static_cast<unsigned char>(c) > ' ' && c != '\x7f')
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Tells whether an If-None-Match style list names the tag. The tag is compared as given, quotes
// included, so it has to be passed without a W/ prefix. With the header `"a", W/"b"` and the tag
// `"b"`, the second item loses its space and its W/ and matches. An empty header matches nothing.
bool noneMatchNames(std::string_view header, std::string_view tag)
{
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(',', at);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view item = header.substr(at, end - at);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item.starts_with("W/"))
            item.remove_prefix(2);
        if (item == "*" || item == tag)
            return true;
        at = end + 1;
    }
    return false;
}

// The reason goes to the log only, flattened so that it cannot start a new line there; the client
// gets a fixed text.
Response handlerFailed(const LogSink &log, std::string_view why)
{
    log("rovuder-service: request failed: " + oneLine(why));
    return errorResponse(500, "The service failed to handle the request.");
}

namespace {

// Each connection lives on one io_context: its concrete executor type spares every operation the
// type-erased executor's copies and allocations.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;

// Whom the per-address cap counts: an IPv4 address, or an IPv6 /64, the least a host is given.
std::string clientKey(const net::ip::address &address)
{
    // IPv4-mapped addresses must skip this branch: their first eight bytes are all zero, so
    // cutting them to a /64 would put every IPv4 client under one key. Below they are turned back
    // into plain IPv4, which gives a client the same key on an IPv4 and on a dual-stack socket.
    if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
        auto bytes = address.to_v6().to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return net::ip::address_v6(bytes).to_string() + "/64";
    }
    return address.is_v6() ? net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string()
                           : address.to_string();
}

// What all connections hold together, counted across the I/O threads.
struct Usage {
    // Served connections count towards the total and their address. Refused ones have their own
    // small budget and live just long enough to be told 503. Dropped ones are counted nowhere.
    enum class Admission { Served, Refused, Dropped };

    // Guards the two plain counters and the map; the atomics below are changed without it.
    std::mutex mutex;
    std::size_t connections = 0;
    std::size_t refused = 0;
    std::unordered_map<std::string, std::size_t> perAddress;
    std::atomic<std::size_t> largeBodies{0};
    std::atomic<std::size_t> fileResponses{0};

    // A result of Served or Refused has to be paired with one leave() carrying the same address
    // and result; Session's destructor does that.
    Admission admit(const std::string &address, const ServerSettings &s)
    {
        const std::lock_guard lock(mutex);
        auto &mine = perAddress[address];
        if (connections < s.maxConnections && mine < s.maxConnectionsPerAddress) {
            ++connections;
            ++mine;
            return Admission::Served;
        }
        // The lookup above created an entry with count 0 if the address was new. It is erased
        // again, so that turned-away addresses do not pile up in the map.
        if (mine == 0)
            perAddress.erase(address);
        if (refused < s.maxRefusedConnections) {
            ++refused;
            return Admission::Refused;
        }
        return Admission::Dropped;
    }

    // Must not be given Dropped: it would be treated like Served and lower a count that was never
    // raised.
    void leave(const std::string &address, Admission admission)
    {
        const std::lock_guard lock(mutex);
        if (admission == Admission::Refused) {
            --refused;
            return;
        }
        --connections;
        if (const auto it = perAddress.find(address); it != perAddress.end() && --it->second == 0)
            perAddress.erase(it);
    }

    // Claims one slot unless the cap is reached; after true the caller owes one decrement. A
    // failed exchange reloads now, so the cap is tested again against the fresh value, and two
    // threads racing for the last slot cannot both get it.
    static bool take(std::atomic<std::size_t> &count, std::size_t cap)
    {
        std::size_t now = count.load();
        do {
            if (now >= cap)
                return false;
        } while (!count.compare_exchange_weak(now, now + 1));
        return true;
    }
};

// How connections end every day: the peer closed or reset, a time limit passed, the TLS stream
// was cut without its closing message, the server is stopping.
bool isBenign(const beast::error_code &ec)
{
    // A code that means success is not in this list, so the result is false for it; onBody()
    // relies on that when it tests this before testing for an error.
    return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::ssl::error::stream_truncated
        || ec == beast::error::timeout || ec == net::error::operation_aborted || ec == net::error::connection_reset
        || ec == net::error::broken_pipe;
}

// One client connection. At most one asynchronous step is under way at a time, and its callbacks
// run on the connection's own context, so the members need no lock. The settings, router and log
// are held by reference and must outlive the Session.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(Socket &&socket, ssl::context &tls, const ServerSettings &settings, const Router &router,
            const LogSink &log, std::shared_ptr<Usage> usage, std::string remote, std::string client,
            Usage::Admission admission)
        : m_stream(std::move(socket), tls), m_settings(settings), m_router(router), m_log(log),
          m_usage(std::move(usage)), m_remote(std::move(remote)), m_client(std::move(client)), m_admission(admission)
    {}

    ~Session()
    {
        // Covers connections that end before a reply was written, for instance during an upload;
        // after a written reply the flags are already clear and this does nothing.
        releaseSlots();
        m_usage->leave(m_client, m_admission);
    }

    void start()
    {
        // Sessions are created on the accepting thread, while the socket may belong to another
        // context. The dispatch moves all further work to that context's thread.
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->handshake(); });
    }

private:
    void handshake()
    {
        beast::get_lowest_layer(m_stream).expires_after(m_settings.handshakeTimeout);
        m_stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code e) {
            if (e)
                return self->drop(e, "the TLS handshake");
            self->readHeader();
        });
    }

    void readHeader()
    {
        // A parser handles one message, so each request gets a new one. m_buffer is kept, because
        // it may already hold the start of the client's next request.
        m_parser.emplace();
        limitHeader(*m_parser, m_settings);
        // The first request is expected right after the handshake; later ones may leave the
        // connection idle first, so the wait for their header uses the idle limit.
        beast::get_lowest_layer(m_stream).expires_after(m_firstRequest ? m_settings.requestTimeout
                                                                       : m_settings.idleTimeout);
        m_firstRequest = false;
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = shared_from_this()](beast::error_code e, std::size_t) { self->onHeader(e); });
    }

    void onHeader(beast::error_code ec)
    {
        // The logged duration starts here, so it leaves out idle time and the header's arrival but
        // includes the body, the handler and the sending of the reply.
        m_started = std::chrono::steady_clock::now();
        if (ec == http::error::end_of_stream || ec == net::ssl::error::stream_truncated)
            return shutdown();
        if (ec == http::error::header_limit)
            return fail(431, "The request's header is too large.", "-");
        if (ec == beast::error::timeout)
            return closeSocket();
        if (ec) {
            // Nothing of a request has arrived, so there is nothing to answer and the connection
            // is just closed. Once some bytes have come, the client is told 400 instead.
            if (m_buffer.size() == 0 && !m_parser->got_some())
                return drop(ec, "a request's header");
            return fail(400, "The request is not valid HTTP.", "-");
        }
        HeaderVerdict verdict = judgeHeader(*m_parser, m_router, m_settings);
        m_path = std::move(verdict.path);
        m_method = std::move(verdict.method);
        m_head = m_method == "HEAD";
        m_match = std::move(verdict.match);
        m_logRoute = std::move(verdict.logRoute);
        // Refused connections get this far, through the handshake and one header, because only
        // then can the client read a 503. The test comes before the others so that no further work
        // is spent on them.
        if (m_admission == Usage::Admission::Refused)
            return fail(busy("The service is serving too many connections; try again shortly."), m_logRoute);
        if (!verdict.malformed.empty())
            return fail(400, verdict.malformed, m_logRoute);
        if (verdict.bodyTooLarge) {
            m_linger = true; // the client is still sending: let it finish, so that it reads the answer
            return fail(413, "The request body is too large.", m_logRoute);
        }
        // Starts a new time limit, which covers the token check and the body together.
        beast::get_lowest_layer(m_stream).expires_after(m_settings.requestTimeout);
        m_bodyFollows = verdict.bodyFollows;
        const HeaderCheck &check = m_router.tokenCheck();
        // The check runs ahead of the body only for a matched route that needs a token. A request
        // without a body goes straight on to afterCheck(), with no token looked at here.
        if (m_match.status == 200 && m_match.needsToken && m_bodyFollows && check) {
            // Nobody without a valid token gets a body buffered, or the go-ahead to send one.
            const auto &req = m_parser->get();
            Request header;
            header.method = m_method;
            header.path = m_path;
            header.authorization = std::string(req[http::field::authorization]);
            header.remote = m_remote;
            // The callback may come from another thread, so the result is dispatched back to the
            // connection's context before any member is touched. An empty optional means the
            // request may go on.
            return check(header, [self = shared_from_this()](std::optional<Response> refusal) {
                net::dispatch(self->m_stream.get_executor(),
                              [self, refusal = std::move(refusal)]() mutable { self->afterCheck(std::move(refusal)); });
            });
        }
        afterCheck(std::nullopt);
    }

    void afterCheck(std::optional<Response> refusal)
    {
        // The refused body is still on its way, so its bytes would be taken for the next request
        // if the connection were kept: it is answered, drained and closed.
        if (refusal) {
            m_linger = true;
            m_keepAlive = false;
            return respond(std::move(*refusal));
        }
        // Only routes that allow more than the general limit need a slot. With the default of 64
        // KiB, a route allowing exactly 64 KiB takes none. The slot is held until the reply is
        // written, not just until the body is in.
        if (m_bodyFollows && m_match.bodyLimit > m_settings.bodyLimit) {
            if (!Usage::take(m_usage->largeBodies, m_settings.maxLargeBodies)) {
                m_linger = true;
                return fail(busy("The service is receiving too many uploads; try again shortly."), m_logRoute);
            }
            m_largeBody = true;
        }
        const auto &req = m_parser->get();
        // The interim reply is a member because async_write needs the message to exist until its
        // callback runs. The body is read only after that write has finished.
        if (m_bodyFollows && beast::iequals(req[http::field::expect], "100-continue")) {
            // Clients that ask first (curl with a large upload) send the body once told to.
            m_continue.emplace(http::status::continue_, 11);
            return http::async_write(m_stream, *m_continue,
                                     [self = shared_from_this()](beast::error_code e, std::size_t) {
                                         self->m_continue.reset();
                                         if (e)
                                             return self->drop(e, "the go-ahead for a body");
                                         self->readBody();
                                     });
        }
        readBody();
    }

    // Also used for requests without a body: the parser is then already complete and the read ends
    // without waiting for the client.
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
        // The peer is gone or out of time, so no reply is tried; other errors come from parsing
        // and are answered with 400.
        if (isBenign(ec))
            return drop(ec, "a request's body");
        if (ec)
            return fail(400, "The request is not valid HTTP.", m_logRoute);

        auto &req = m_parser->get();
        // Unknown paths and wrong methods are answered only now, with the body read in full, so
        // the connection is still in step and can be kept for the next request.
        m_keepAlive = req.keep_alive();
        if (m_match.status == 404)
            return respond(errorResponse(404, "There is no such operation."));
        if (m_match.status == 405) {
            Response r = errorResponse(405, "This operation does not take the " + m_method + " method.");
            r.headers.emplace_back("Allow", m_match.allow);
            return respond(std::move(r));
        }

        Request request = takeRequest(*m_parser, m_method, m_path, m_remote);

        // The first answer wins. A handler that answers and then throws, or answers twice, would
        // otherwise start a second write on the stream while the first is under way. The flag is
        // atomic and shared because copies of the callback may be called on different threads.
        auto answered = std::make_shared<std::atomic_bool>(false);
        // The captured self keeps the connection open while a handler works on its answer. If
        // every copy is destroyed uncalled, the Session goes with the last one and the connection
        // closes without a reply.
        Respond done = [self = shared_from_this(), answered](Response response) {
            if (answered->exchange(true))
                return;
            // In place when already on the connection's thread (a handler that answers at once).
            net::dispatch(self->m_stream.get_executor(),
                          [self, response = std::move(response)]() mutable { self->respond(std::move(response)); });
        };
        try {
            (*m_match.handler)(std::move(request), done);
        } catch (const std::exception &e) {
            done(handlerFailed(m_log, e.what()));
        }
    }

    Response busy(std::string_view message) const
    {
        Response r = errorResponse(503, message);
        // Retry-After is sent in whole seconds, so the default of 5 s gives "5".
        r.headers.emplace_back("Retry-After", std::to_string(m_settings.retryAfter.count()));
        return r;
    }

    // An answer after which the connection cannot be trusted to be in step: send it, then close.
    void fail(int status, std::string_view message, std::string route)
    {
        fail(errorResponse(status, message), std::move(route));
    }
    void fail(Response response, std::string route)
    {
        m_keepAlive = false;
        // The method is still empty when the header could not be read; the placeholder keeps the
        // log line's columns in place.
        if (m_method.empty())
            m_method = "-";
        m_logRoute = std::move(route);
        respond(std::move(response));
    }

    // The one way out for every final reply: it builds the message into a member and starts the
    // write, and onWritten() decides what happens next. m_keepAlive and m_linger must be set
    // before the call.
    void respond(Response response)
    {
        // The 503 that replaces the response carries no file, so the flag below stays false and no
        // slot is given back that was never taken.
        if (response.file && !Usage::take(m_usage->fileResponses, m_settings.maxFileResponses))
            response = busy("The service is sending too many pictures; try again shortly.");
        m_fileResponse = response.file != nullptr;
        m_status = response.status;
        if (!response.logRoute.empty())
            m_logRoute = std::move(response.logRoute);

        http::response_header<> header;
        header.result(static_cast<unsigned>(response.status));
        header.version(11);
        header.set(http::field::server, "rovuder-service");
        header.set(http::field::content_type, response.contentType);
        header.set(http::field::cache_control, "no-store");
        header.set("X-Content-Type-Options", "nosniff");
        // set() replaces an existing field, so a handler's header overrides the defaults above,
        // and of two with the same name the last one stays.
        for (const auto &[name, value] : response.headers)
            header.set(name, value);
        // One deadline for the whole reply, not for each chunk: with the default, a file has to be
        // sent within 30 s.
        beast::get_lowest_layer(m_stream).expires_after(m_settings.writeTimeout);

        if (m_head) {
            // The header a GET would have had, without its body.
            auto &message = m_headResponse.emplace(std::move(header));
            // Content-Length names the size a GET would have sent, although the message type has
            // no body; for a file it is the file's size.
            message.content_length(response.file ? response.file->size() : response.body ? response.body->size() : 0);
            message.keep_alive(m_keepAlive);
            return write(message);
        }
        if (response.file) {
            beast::error_code ec;
            beast::file file;
            // The beast::file takes over the descriptor and closes it, either with the message or
            // on the error path below.
            file.native_handle(response.file->release());
            http::file_body::value_type body;
            body.reset(std::move(file), ec);
            if (ec) {
                // The slot must go back before fail() calls respond() again: that call sets
                // m_fileResponse to false for the reply without a file, and the count would then
                // stay one too high.
                releaseSlots();
                return fail(500, "The service failed to handle the request.", m_logRoute);
            }
            auto &message = m_fileMessage.emplace(std::move(header), std::move(body));
            message.keep_alive(m_keepAlive);
            message.prepare_payload();
            return write(message);
        }
        // The message only points at these bytes, so m_body has to hold the string until
        // onWritten(). A missing body becomes an empty string, which keeps the pointer below
        // valid.
        m_body = response.body ? std::move(response.body) : std::make_shared<const std::string>();
        auto &message = m_response.emplace(std::move(header));
        message.body() = http::span_body<const char>::value_type(m_body->data(), m_body->size());
        message.keep_alive(m_keepAlive);
        message.prepare_payload();
        write(message);
    }

    // Takes a reference that async_write goes on using after this returns, so the message has to
    // be one of the optional members, never a local.
    template <typename Message> void write(Message &message)
    {
        http::async_write(m_stream, message,
                          [self = shared_from_this()](beast::error_code e, std::size_t) { self->onWritten(e); });
    }

    void onWritten(beast::error_code ec)
    {
        // Runs for failed writes too, so a reply that did not reach the client still gets its log
        // line. That line is cut at 639 characters if the parts are longer.
        const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_started);
        char line[640];
        std::snprintf(line, sizeof line, "%s %s %s %d %.2f ms", m_remote.c_str(), m_method.c_str(), m_logRoute.c_str(),
                      m_status, elapsed.count());
        m_log(line);
        m_response.reset();
        m_fileMessage.reset();
        m_headResponse.reset();
        m_body.reset();
        // An empty method marks that no request is in progress; fail() logs "-" if the next header
        // cannot be read.
        m_method.clear();
        releaseSlots();
        if (ec)
            return drop(ec, "a reply");
        // Has to be tested before m_keepAlive: each path that sets m_linger also ends with
        // keep-alive off, and the order swapped would close at once instead of draining.
        if (m_linger)
            return linger();
        if (!m_keepAlive)
            return shutdown();
        readHeader();
    }

    // Can be called repeatedly: each flag is cleared as it is read, so a slot is given back once,
    // whether by a finished reply, a failed file or the destructor.
    void releaseSlots()
    {
        if (std::exchange(m_largeBody, false))
            --m_usage->largeBodies;
        if (std::exchange(m_fileResponse, false))
            --m_usage->fileResponses;
    }

    // What the client still sends after a refusal is read and dropped, within bounds, before the
    // connection closes; closing at once would make the client lose the answer to a reset.
    void linger()
    {
        if (m_lingerStart == std::chrono::steady_clock::time_point{}) {
            m_lingerStart = std::chrono::steady_clock::now();
            m_scratch.resize(64 * 1024);
        }
        // Checked before each read, so the bounds can be overshot by one read: at most 64 KiB more
        // in bytes, and in time nearly lingerTime again, since each read gets a fresh limit. With
        // 5 s that makes just under 10 s in all.
        if (m_lingered > m_settings.lingerBytes
            || std::chrono::steady_clock::now() - m_lingerStart > m_settings.lingerTime)
            return closeSocket();
        beast::get_lowest_layer(m_stream).expires_after(m_settings.lingerTime);
        m_stream.async_read_some(net::buffer(m_scratch),
                                 [self = shared_from_this()](beast::error_code e, std::size_t n) {
                                     if (e)
                                         return self->closeSocket();
                                     self->m_lingered += n;
                                     self->linger();
                                 });
    }

    void shutdown()
    {
        // Waits two seconds at most for the peer's closing TLS message; the socket is closed
        // whether it comes or not.
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(2));
        m_stream.async_shutdown([self = shared_from_this()](beast::error_code) { self->closeSocket(); });
    }

    // Ends the connection after a transport error; what is not the everyday end of one (the peer
    // gone, a time limit, a cut TLS stream) is logged, so a fault on our side is never silent.
    void drop(beast::error_code ec, const char *during)
    {
        if (!isBenign(ec))
            m_log("rovuder-service: connection from " + m_remote + " ended during " + during + ": " + ec.message());
        closeSocket();
    }

    void closeSocket()
    {
        beast::error_code ec;
        // The error is ignored: the peer may already be gone, and the socket is closed next in
        // either case.
        beast::get_lowest_layer(m_stream).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(m_stream).close();
    }

    beast::ssl_stream<beast::basic_stream<tcp, Executor>> m_stream;
    const ServerSettings &m_settings;
    const Router &m_router;
    const LogSink &m_log;
    // Shared rather than referenced: when the server is destroyed, Sessions held by pending
    // callbacks go only with the io_contexts, after Impl's own pointer is gone, and their
    // destructors still count down here.
    const std::shared_ptr<Usage> m_usage;
    const std::string m_remote;
    const std::string m_client; // what the per-address cap counts this connection as
    const Usage::Admission m_admission;
    // Lives as long as the connection and carries bytes read past one request over to the next.
    beast::flat_buffer m_buffer;
    std::optional<RequestParser> m_parser;
    std::optional<http::response<http::span_body<const char>>> m_response;
    std::optional<http::response<http::file_body>> m_fileMessage;
    std::optional<http::response<http::empty_body>> m_headResponse;
    std::optional<http::response<http::empty_body>> m_continue;
    std::shared_ptr<const std::string> m_body;
    Router::Match m_match;
    std::string m_method, m_path, m_logRoute;
    int m_status = 0;
    bool m_head = false;
    bool m_bodyFollows = false;
    bool m_largeBody = false;    // holds one of Usage::largeBodies
    bool m_fileResponse = false; // holds one of Usage::fileResponses
    bool m_keepAlive = true;
    bool m_firstRequest = true;
    bool m_linger = false;
    std::size_t m_lingered = 0;
    std::vector<char> m_scratch;
    // The zero time point means that lingering has not started yet.
    std::chrono::steady_clock::time_point m_lingerStart;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
};

} // namespace

// One io_context per thread, each connection pinned to one of them: no strands, and a
// connection's work never moves between threads.
struct Server::Impl {
    // Members are built in this order and destroyed in reverse. threadCount reads settings, ios
    // reads threadCount, and the acceptor and timer use the first context, so each must stay after
    // what it depends on. The settings and log also outlive the Sessions that refer to them.
    ServerSettings settings;
    const Router &router;
    LogSink log;
    int threadCount;
    std::vector<std::unique_ptr<net::io_context>> ios;
    std::size_t next = 0;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor;
    net::steady_timer acceptPause;
    std::optional<net::signal_set> stopSignals;
    sigset_t stopSignalMask{};
    std::shared_ptr<Usage> usage = std::make_shared<Usage>();
    std::chrono::steady_clock::time_point lastShortageLog;

    Impl(ServerSettings s, const Router &r, LogSink l)
        : settings(std::move(s)), router(r), log(std::move(l)),
          threadCount(settings.threads > 0 ? settings.threads : std::max(1u, std::thread::hardware_concurrency())),
          ios(makeContexts(threadCount)), acceptor(*ios.front()), acceptPause(*ios.front())
    {}

    static std::vector<std::unique_ptr<net::io_context>> makeContexts(int n)
    {
        std::vector<std::unique_ptr<net::io_context>> v;
        // The hint of 1 tells Asio that a single thread will run each context, which run() keeps
        // to.
        for (int i = 0; i < n; ++i)
            v.push_back(std::make_unique<net::io_context>(1));
        return v;
    }

    void accept()
    {
        // Deals contexts out in turn: with four of them, connections 0, 4 and 8 land on the first.
        // The new socket is bound to the target, while this callback runs on the first context,
        // where the acceptor lives.
        auto &target = *ios[next++ % ios.size()];
        acceptor.async_accept(target, [this](beast::error_code ec, Socket socket) {
            // stop() closes the acceptor; returning without another accept() ends the chain.
            if (ec == net::error::operation_aborted || !acceptor.is_open())
                return;
            if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory
                || ec.value() == ENFILE) {
                // The pending connection stays queued and would fail again at once: wait for
                // descriptors to be given back instead of spinning.
                const auto now = std::chrono::steady_clock::now();
                if (now - lastShortageLog > std::chrono::minutes(1)) {
                    lastShortageLog = now;
                    log("rovuder-service: cannot accept connections (" + ec.message()
                        + "); raise the file limit or lower max-connections");
                }
                acceptPause.expires_after(std::chrono::milliseconds(100));
                return acceptPause.async_wait([this](beast::error_code e) {
                    if (!e && acceptor.is_open())
                        accept();
                });
            }
            if (!ec)
                admit(std::move(socket));
            // Other errors concern a single connection, such as a client that gave up while
            // queued, so accepting goes on.
            accept();
        });
    }

    void admit(Socket socket)
    {
        beast::error_code ec;
        const auto endpoint = socket.remote_endpoint(ec);
        // The peer has already disconnected. Nothing is counted yet, and the socket closes as it
        // goes out of scope.
        if (ec)
            return;
        std::string remote = endpoint.address().to_string();
        std::string client = clientKey(endpoint.address());
        const auto admission = usage->admit(client, settings);
        if (admission == Usage::Admission::Dropped)
            return; // closed unread: answering costs what the caps are there to save
        // Turns off Nagle's algorithm, so that small writes are not held back waiting for
        // acknowledgements. Failing to set it only costs speed, hence the ignored error.
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), tls, settings, router, log, usage, std::move(remote),
                                  std::move(client), admission)
            ->start();
    }
};

Server::Server(ServerSettings settings, const Router &router, LogSink log)
    : m_impl(std::make_unique<Impl>(std::move(settings), router, std::move(log)))
{}

// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
Server::~Server() = default;

unsigned short Server::listen()
{
    Impl &d = *m_impl;
    SSL_CTX *ctx = d.tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    // This list governs TLS 1.2; OpenSSL configures the TLS 1.3 suites separately. Every entry
    // uses an ephemeral key exchange, which gives forward secrecy.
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
    // Lets a restarted service bind its port while old connections on it are still in TIME_WAIT.
    d.acceptor.set_option(net::socket_base::reuse_address(true));
    d.acceptor.bind(endpoint);
    d.acceptor.listen(net::socket_base::max_listen_connections);
    // Only queues the first accept. Until run() is called, the system completes incoming
    // connections and holds them in the listen queue.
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
    // The calling thread runs context 0 itself, so four contexts need three threads. They must
    // start before the signals are unblocked below, because a thread inherits the mask of the one
    // that creates it.
    for (std::size_t i = 1; i < m_impl->ios.size(); ++i)
        threads.emplace_back([this, i] { m_impl->ios[i]->run(); });
    // Blocked everywhere else by stopOn(): this thread, which waits for them, takes them.
    pthread_sigmask(SIG_UNBLOCK, &m_impl->stopSignalMask, nullptr);
    // Returns once stop() has stopped the context; the joins then wait for callbacks still running
    // on the other threads.
    m_impl->ios.front()->run();
    for (auto &t : threads)
        t.join();
}

void Server::stopOn(std::initializer_list<int> signals)
{
    Impl &d = *m_impl;
    // Bound to the first context, so the wait completes on the thread that called run().
    d.stopSignals.emplace(*d.ios.front());
    sigemptyset(&d.stopSignalMask);
    for (int s : signals) {
        d.stopSignals->add(s);
        sigaddset(&d.stopSignalMask, s);
    }
    // Blocked in this thread and every thread it starts from now on, so that no worker's system
    // call is cut short by one; run() takes them on the thread that runs the first context.
    pthread_sigmask(SIG_BLOCK, &d.stopSignalMask, nullptr);
    // The wait ends with an error when stop() cancels it, and must not then stop the server a
    // second time.
    d.stopSignals->async_wait([this](beast::error_code ec, int) {
        if (!ec)
            stop();
    });
}

void Server::stop()
{
    // Posted, so that the acceptor, timer and signal set are touched only on the first context's
    // thread, whoever calls this. If run() has not started yet, the request stays queued and takes
    // effect when it does.
    net::post(m_impl->acceptor.get_executor(), [this] {
        beast::error_code ec;
        m_impl->acceptor.close(ec);
        m_impl->acceptPause.cancel();
        if (m_impl->stopSignals)
            m_impl->stopSignals->cancel(ec);
        // Needed because the work guards in run() would keep the contexts going. Requests in
        // progress are not waited for: their callbacks stay unrun and are destroyed with the
        // contexts. The contexts are not restarted, so a later run() would return at once.
        for (auto &io : m_impl->ios)
            io->stop();
    });
}

} // namespace rovuder::service
