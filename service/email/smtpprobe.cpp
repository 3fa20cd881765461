/*
 * Holds one SMTP conversation with a mail exchanger to learn whether it would take mail for a
 * mailbox, and never sends a message body. The steps run as a chain of asynchronous handlers:
 * connect, greeting, EHLO or HELO, STARTTLS if offered and enabled, MAIL FROM, RCPT TO for the
 * mailbox and, if that is accepted, RCPT TO for a made-up one. Each command is written and its
 * whole reply read before the next step is chosen. Each pending handler owns a share of the probe,
 * so it lives as long as something is outstanding. The verdict is given at most once, and the
 * closing callback runs later, when the last handler has gone.
 */
#include "email/smtpprobe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

namespace rovuder::service {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Also the limit on unread input: if this many bytes arrive without a line end, the read fails and
// the conversation ends.
constexpr std::size_t maxLineBytes = 2048; // RFC 5321 allows 512; some servers write more
// Keeps a server that goes on sending continuation lines from growing a reply without end; a
// further line makes the whole reply count as not understood.
constexpr int maxReplyLines = 100;

// A reply line as it may be shown: printable ASCII, bounded.
std::string printable(std::string_view text)
{
    std::string out;
    for (const char c : text.substr(0, 300))
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

bool hasNonAscii(std::string_view text)
{
    // The cast matters where char is signed: there such bytes are negative and would never compare
    // as 0x80 or more.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Must be owned by a shared_ptr before start() is called, because every step takes its share
// through shared_from_this(). An empty m_done is the mark that the verdict has been given;
// handlers that run later check it and stop.
class Probe : public std::enable_shared_from_this<Probe>
{
public:
    struct Reply {
        int code = 0; // 0: no well-formed reply
        // Whole lines without their line end, still carrying the code, such as "250-SIZE 1000".
        std::vector<std::string> lines;
    };

    Probe(asio::io_context &io, asio::ssl::context &tls, SmtpSettings settings, std::string host, std::string mailbox,
          std::string madeUp, std::function<void(SmtpOutcome)> done, std::function<void()> closed)
        : m_stream(io, tls), m_step(io), m_total(io), m_settings(std::move(settings)), m_host(std::move(host)),
          m_mailbox(std::move(mailbox)), m_madeUp(std::move(madeUp)), m_done(std::move(done)),
          m_closed(std::move(closed))
    {
        // Left empty, the sender would go out as "MAIL FROM:<>", the null sender.
        if (m_settings.mailFrom.empty())
            m_settings.mailFrom = "postmaster@" + m_settings.heloName;
    }

    // The last handler holding the probe has run: the connection is closed.
    ~Probe()
    {
        // Errors are ignored because the socket may well have been closed already by finish(),
        // abort() or quit(). It is closed before m_closed runs, so whoever counts open
        // conversations sees this one as over.
        boost::system::error_code ignored;
        m_stream.next_layer().close(ignored);
        if (m_closed)
            m_closed();
    }

    void start(std::vector<asio::ip::address> addresses)
    {
        auto self = shared_from_this();
        // Bounds the conversation up to the verdict. The step timer alone would not, since it
        // starts afresh for every command and every reply line.
        m_total.expires_after(std::chrono::milliseconds(m_settings.totalTimeoutMs));
        m_total.async_wait([self](const boost::system::error_code &error) {
            if (!error)
                self->abort("The conversation took too long.");
        });
        std::vector<tcp::endpoint> endpoints;
        for (const auto &address : addresses)
            endpoints.emplace_back(address, m_settings.port);
        // One step covers the connection attempts to all the addresses together, which are tried
        // in order until one succeeds. An empty list fails with an error and ends as NoAnswer.
        armStep();
        asio::async_connect(m_stream.next_layer(), endpoints,
                            [self](const boost::system::error_code &error, const tcp::endpoint &) {
                                if (error)
                                    return self->finish(SmtpOutcome::NoAnswer, "The mail server could not be reached.");
                                self->readReply([self](const Reply &greeting) {
                                    if (greeting.code != 220)
                                        return self->finish(SmtpOutcome::NoAnswer, self->describe(greeting));
                                    self->hello();
                                });
                            });
    }

private:
    void armStep()
    {
        // Starts the time allowed for the next operation. Setting a new expiry cancels the wait of
        // the step before, so only one is in force.
        auto self = shared_from_this();
        // A wait that expired in the same turn as the step completed must not end the next step.
        const unsigned step = ++m_stepId;
        // Cancelling cannot recall a wait whose handler is already queued. If step 7 expires just
        // as its reply arrives, the reply's handler may arm step 8 first; the queued wait then
        // finds 7 against 8 and does nothing.
        m_step.expires_after(std::chrono::milliseconds(m_settings.stepTimeoutMs));
        m_step.async_wait([self, step](const boost::system::error_code &error) {
            if (!error && step == self->m_stepId)
                self->abort("The mail server did not answer in time.");
        });
    }

    // Ends the conversation now; whatever was pending fails and finds the outcome given.
    void abort(const std::string &why)
    {
        // Does nothing when the verdict has already been given, as after quit(). The lines below
        // still close the socket then, which ends a QUIT that hangs.
        finish(SmtpOutcome::NoAnswer, why);
        ++m_stepId;
        m_step.cancel();
        boost::system::error_code ignored;
        m_stream.next_layer().close(ignored);
    }

    // closing: nothing more is said on the connection, so it goes now (not at the next time-out).
    void finish(SmtpOutcome::Mailbox mailbox, const std::string &why, bool closing = true)
    {
        // Several paths may arrive here, such as a time-out and the failed read it causes; the
        // first one decides the outcome.
        if (!m_done)
            return;
        m_total.cancel();
        if (closing) {
            ++m_stepId;
            m_step.cancel();
            boost::system::error_code ignored;
            m_stream.next_layer().close(ignored);
        }
        // The mailbox was accepted before the catch-all question went unanswered.
        if (m_accepted && mailbox == SmtpOutcome::NoAnswer) {
            mailbox = SmtpOutcome::Accepted;
            m_outcome.catchAll.reset();
        }
        // Once the mailbox has been accepted, the reply reported is the one to its own RCPT TO,
        // not the text of a later failure.
        m_outcome.mailbox = mailbox;
        m_outcome.reply = m_accepted ? m_acceptedReply : why;
        m_outcome.tls = m_secure;
        // The callback is taken out and the member emptied before the call, so that m_done already
        // reads as finished while it runs. A moved-from std::function is not certain to be empty,
        // hence the explicit nullptr.
        auto done = std::move(m_done);
        m_done = nullptr;
        done(m_outcome);
    }

    std::string describe(const Reply &reply) const
    {
        // Of a reply of several lines the last is shown, with its code in front.
        if (reply.code == 0)
            return "The mail server's reply was not understood.";
        return printable(reply.lines.empty() ? std::string() : reply.lines.back());
    }

    // The TLS stream once STARTTLS has succeeded, the plain socket before.
    template <typename Operation> void onStream(Operation operation)
    {
        // The two streams have different types, so the operation is a generic lambda compiled for
        // both. Only one branch runs, which is why callers may move their handler inside it.
        if (m_secure)
            operation(m_stream);
        else
            operation(m_stream.next_layer());
    }

    template <typename Then> void readReply(Then then)
    {
        // The reply is shared by the successive reads of its lines; then is called once, with the
        // complete reply or with code 0.
        auto reply = std::make_shared<Reply>();
        readLine(reply, std::move(then));
    }

    template <typename Then> void readLine(std::shared_ptr<Reply> reply, Then then)
    {
        auto self = shared_from_this();
        // Armed for each line, so a slow reply of many lines is held back by m_total rather than
        // by this timer.
        armStep();
        auto handler = [self, reply, then = std::move(then)](const boost::system::error_code &error,
                                                             std::size_t length) mutable {
            if (!self->m_done)
                return;
            if (error)
                return self->finish(SmtpOutcome::NoAnswer, "The mail server closed the connection.");
            // The length includes the "\r\n", which is cut off. The read may have fetched bytes
            // beyond it; erasing just this line leaves them in m_in for the next read.
            std::string line = self->m_in.substr(0, length - 2);
            self->m_in.erase(0, length);
            // Three digits, then nothing, a space or a hyphen. "250-SIZE 1000" is a line with more
            // to follow, "250 OK" or a bare "250" is the last one, and "25 OK" is refused. The
            // digit check also means that stoi cannot throw.
            const bool wellFormed = line.size() >= 3
                && std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })
                && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
            const int code = wellFormed ? std::stoi(line.substr(0, 3)) : 0;
            // Every line of a reply has to repeat the code of the first: "250-" followed by "550 "
            // gives code 0, which each caller treats as something other than success.
            if (!wellFormed || (reply->code != 0 && code != reply->code) || int(reply->lines.size()) >= maxReplyLines) {
                reply->code = 0;
                return then(*reply);
            }
            reply->code = code;
            reply->lines.push_back(line);
            if (line.size() > 3 && line[3] == '-')
                return self->readLine(reply, std::move(then));
            self->m_step.cancel();
            then(*reply);
        };
        // The buffer only refers to m_in, which stays in place because the handler holds the
        // probe.
        auto buffer = asio::dynamic_buffer(m_in, maxLineBytes);
        onStream([&](auto &stream) { asio::async_read_until(stream, buffer, "\r\n", std::move(handler)); });
    }

    template <typename Then> void command(std::string line, Then then)
    {
        auto self = shared_from_this();
        // The handler keeps the text alive, since an asynchronous write uses the bytes after this
        // function has returned.
        auto text = std::make_shared<std::string>(std::move(line) + "\r\n");
        armStep();
        auto handler = [self, text, then = std::move(then)](const boost::system::error_code &error,
                                                            std::size_t) mutable {
            if (!self->m_done)
                return;
            if (error)
                return self->finish(SmtpOutcome::NoAnswer, "The mail server closed the connection.");
            // Reading starts only when the command has been written in full, so commands are never
            // sent ahead of their replies.
            self->readReply(std::move(then));
        };
        onStream([&](auto &stream) { asio::async_write(stream, asio::buffer(*text), std::move(handler)); });
    }

    void hello()
    {
        auto self = shared_from_this();
        command("EHLO " + m_settings.heloName, [self](const Reply &reply) {
            if (reply.code == 250)
                return self->extensions(reply);
            // Only a 5xx refusal of EHLO on the plain connection leads to the older HELO. A 4xx or
            // an unreadable reply ends the probe as NoAnswer.
            if (reply.code / 100 != 5 || self->m_secure)
                return self->finish(SmtpOutcome::NoAnswer, self->describe(reply));
            self->command("HELO " + self->m_settings.heloName, [self](const Reply &helo) {
                if (helo.code != 250)
                    return self->finish(SmtpOutcome::NoAnswer, self->describe(helo));
                // HELO lists no extensions, so both flags stay false: there is no TLS, and a
                // mailbox name beyond ASCII is turned down in mailFrom().
                self->mailFrom();
            });
        });
    }

    void extensions(const Reply &ehlo)
    {
        // Runs again after the TLS handshake, when the new list replaces the one given in the
        // clear.
        m_startTls = m_smtpUtf8 = false;
        // The first line carries the server's greeting rather than an extension, so it is skipped.
        for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
            // Drops the code and separator, upper-cases the rest and keeps the first word:
            // "250-size 1000" becomes "SIZE".
            std::string keyword = ehlo.lines[i].size() > 4 ? ehlo.lines[i].substr(4) : std::string();
            std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                           [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
            keyword = keyword.substr(0, keyword.find(' '));
            m_startTls |= keyword == "STARTTLS";
            m_smtpUtf8 |= keyword == "SMTPUTF8";
        }
        // The m_secure test prevents a second handshake when the server still offers STARTTLS
        // under TLS.
        if (m_startTls && m_settings.startTls && !m_secure)
            return startTls();
        mailFrom();
    }

    void startTls()
    {
        auto self = shared_from_this();
        command("STARTTLS", [self](const Reply &reply) {
            if (reply.code != 220)
                return self->mailFrom(); // the session goes on in the clear
            // Opportunistic, as between mail servers: the certificate is not checked, since the
            // alternative is no encryption at all.
            self->m_stream.set_verify_mode(asio::ssl::verify_none);
            // Names the exchanger in the handshake (SNI), for servers that choose their
            // certificate by name. It has to be set before the handshake begins.
            SSL_set_tlsext_host_name(self->m_stream.native_handle(), self->m_host.c_str());
            self->armStep();
            self->m_stream.async_handshake(
                asio::ssl::stream_base::client, [self](const boost::system::error_code &error) {
                    if (!self->m_done)
                        return;
                    if (error)
                        return self->finish(SmtpOutcome::NoAnswer, "The TLS handshake with the mail server failed.");
                    self->m_step.cancel();
                    // From here onStream() picks the TLS stream. A failed handshake, unlike a
                    // refused STARTTLS, ends the probe, since the socket can no longer carry plain
                    // SMTP.
                    self->m_secure = true;
                    // Anything still buffered came before encryption and must not be taken for a
                    // reply to the EHLO sent under TLS.
                    self->m_in.clear();
                    self->command("EHLO " + self->m_settings.heloName, [self](const Reply &again) {
                        if (again.code != 250)
                            return self->finish(SmtpOutcome::NoAnswer, self->describe(again));
                        self->extensions(again);
                    });
                });
        });
    }

    void mailFrom()
    {
        auto self = shared_from_this();
        // Only the mailbox decides whether SMTPUTF8 is needed; without the server's support no
        // MAIL FROM is sent.
        const bool utf8 = hasNonAscii(m_mailbox);
        if (utf8 && !m_smtpUtf8)
            return finish(SmtpOutcome::NoAnswer, "The mail server cannot take an internationalised mailbox name.");
        command("MAIL FROM:<" + m_settings.mailFrom + ">" + (utf8 ? " SMTPUTF8" : ""), [self](const Reply &reply) {
            // Integer division gives the class of the reply: 451 is 4, a temporary refusal. A
            // permanent refusal here concerns the sender or the session and says nothing of the
            // mailbox, so it becomes NoAnswer, not Rejected.
            if (reply.code / 100 == 4)
                return self->quit(SmtpOutcome::TryLater, self->describe(reply));
            if (reply.code / 100 != 2)
                return self->quit(SmtpOutcome::NoAnswer, self->describe(reply));
            self->recipient();
        });
    }

    void recipient()
    {
        auto self = shared_from_this();
        command("RCPT TO:<" + m_mailbox + ">", [self](const Reply &reply) {
            switch (reply.code / 100) {
            case 2:
                // Set before the second question, so that a time-out or a dropped connection
                // during it still ends as Accepted in finish().
                self->m_accepted = true;
                self->m_acceptedReply = self->describe(reply);
                return self->madeUpRecipient();
            case 4: return self->quit(SmtpOutcome::TryLater, self->describe(reply));
            case 5: return self->quit(SmtpOutcome::Rejected, self->describe(reply));
            // Also taken by code 0, the reply that was not understood.
            default: return self->quit(SmtpOutcome::NoAnswer, self->describe(reply));
            }
        });
    }

    void madeUpRecipient()
    {
        auto self = shared_from_this();
        command("RCPT TO:<" + m_madeUp + ">", [self](const Reply &reply) {
            // A server that accepts the made-up mailbox too accepts any name, so its first answer
            // proves little. Other replies, such as 4xx, leave catchAll unset: not known.
            if (reply.code / 100 == 2)
                self->m_outcome.catchAll = true;
            else if (reply.code / 100 == 5)
                self->m_outcome.catchAll = false;
            self->quit(SmtpOutcome::Accepted, self->m_acceptedReply);
        });
    }

    // The verdict is known: it is given now, and the connection is closed politely afterwards.
    void quit(SmtpOutcome::Mailbox mailbox, const std::string &why)
    {
        // Also cancels m_total, so the step timer armed below is what bounds the QUIT.
        finish(mailbox, why, false);
        auto self = shared_from_this();
        auto text = std::make_shared<std::string>("QUIT\r\n");
        armStep();
        // The server's answer to QUIT is not waited for; the socket closes whether or not the
        // write succeeded.
        auto close = [self, text](const boost::system::error_code &, std::size_t) {
            self->m_step.cancel();
            boost::system::error_code ignored;
            self->m_stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            self->m_stream.next_layer().close(ignored);
        };
        onStream([&](auto &stream) { asio::async_write(stream, asio::buffer(*text), close); });
    }

    asio::ssl::stream<tcp::socket> m_stream;
    asio::steady_timer m_step;
    asio::steady_timer m_total;
    SmtpSettings m_settings;
    // Used as the server name in the TLS handshake; the connection itself goes to the addresses
    // given to start().
    std::string m_host;
    std::string m_mailbox;
    std::string m_madeUp;
    std::function<void(SmtpOutcome)> m_done;
    std::function<void()> m_closed;
    // catchAll is filled in during the conversation, the other fields in finish().
    SmtpOutcome m_outcome;
    // Bytes received but not yet consumed, possibly with the start of a later line.
    std::string m_in;
    bool m_secure = false;
    bool m_accepted = false;
    std::string m_acceptedReply;
    unsigned m_stepId = 0;
    bool m_startTls = false;
    bool m_smtpUtf8 = false;
};

} // namespace

void probeSmtp(asio::io_context &io, asio::ssl::context &tls, const SmtpSettings &settings,
               std::vector<asio::ip::address> addresses, const std::string &host, const std::string &mailbox,
               const std::string &madeUpMailbox, std::function<void(SmtpOutcome)> done, std::function<void()> closed)
{
    // This local pointer goes when the function returns; the handlers set up by start() then keep
    // the probe alive. Both callbacks run from the io_context, done before closed. If the context
    // is destroyed midway, the handlers go with it and closed runs without done.
    auto probe =
        std::make_shared<Probe>(io, tls, settings, host, mailbox, madeUpMailbox, std::move(done), std::move(closed));
    probe->start(std::move(addresses));
}

} // namespace rovuder::service
