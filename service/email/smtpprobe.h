#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rovuder::service {

struct SmtpSettings {
    unsigned short port = 25;
    std::string heloName = "localhost"; // the name given in EHLO/HELO
    std::string mailFrom;               // the envelope sender; empty: postmaster@<heloName>
    int stepTimeoutMs = 10000;          // per connect, command or handshake
    int totalTimeoutMs = 30000;         // the whole conversation
    bool startTls = true;               // upgrade when the server offers STARTTLS
};

struct SmtpOutcome {
    enum Mailbox {
        Accepted, // 2xx on RCPT
        Rejected, // 5xx on RCPT
        TryLater, // 4xx (greylisting, rate limits)
        NoAnswer, // no usable conversation: unreachable, time-out, refused service, broken replies
    };
    Mailbox mailbox = NoAnswer;
    std::optional<bool> catchAll; // asked only when the mailbox was accepted
    bool tls = false;
    std::string reply; // the deciding reply (or what went wrong), printable ASCII, bounded
};

// One conversation with a mail exchanger, on io's thread: EHLO (HELO as fallback), STARTTLS when
// offered, MAIL FROM, RCPT TO for the mailbox and then for a made-up one on the same connection
// (catch-all), QUIT. Never DATA. done runs exactly once, on io's thread, as soon as the verdict is
// known; closed runs once the connection is closed (not when io is destroyed first).
void probeSmtp(boost::asio::io_context &io, boost::asio::ssl::context &tls, const SmtpSettings &settings,
               std::vector<boost::asio::ip::address> addresses, const std::string &host, const std::string &mailbox,
               const std::string &madeUpMailbox, std::function<void(SmtpOutcome)> done, std::function<void()> closed);

} // namespace rovuder::service
