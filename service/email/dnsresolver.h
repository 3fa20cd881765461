#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct ares_channeldata *ares_channel;

namespace rovuder::service {

// Asynchronous DNS through c-ares, driven by an asio io_context: every callback runs on the
// thread that runs that context, and no call blocks it. Not thread-safe: use it from that thread.
class DnsResolver
{
public:
    struct Settings {
        // "system" (the host's resolver configuration) or "host:port,host:port", IPv6 as [addr]:port.
        std::string servers = "127.0.0.1:53";
        int timeoutMs = 2000; // per try and server
        int tries = 2;
    };

    enum class Outcome {
        Ok,       // records found
        NoData,   // the name exists but has no record of that type
        NxDomain, // the name does not exist
        Failed,   // no usable answer (time-out, refused, server failure, malformed)
    };

    struct MxRecord {
        int preference = 0;
        std::string exchange; // without the trailing dot; empty for the null MX "."
    };
    struct MxAnswer {
        Outcome outcome = Outcome::Failed;
        std::vector<MxRecord> records; // in preference order
    };
    struct AddressAnswer {
        Outcome outcome = Outcome::Failed;
        std::vector<boost::asio::ip::address> addresses; // IPv4 first
    };

    // Throws std::runtime_error when c-ares cannot be set up or the servers are malformed.
    DnsResolver(boost::asio::io_context &io, const Settings &settings);
    ~DnsResolver(); // pending queries end with Failed, on this thread, before it returns
    DnsResolver(const DnsResolver &) = delete;
    DnsResolver &operator=(const DnsResolver &) = delete;

    void queryMx(const std::string &name, std::function<void(MxAnswer)> done);
    // A and AAAA at once; Ok when either has records.
    void queryAddresses(const std::string &name, std::function<void(AddressAnswer)> done);

private:
    struct Socket;
    static void socketStateChanged(void *data, int fd, int readable, int writable);
    void arm(int fd);
    void process(int readFd, int writeFd);
    void scheduleTimeout();

    boost::asio::io_context &m_io;
    ares_channel m_channel = nullptr;
    std::map<int, std::shared_ptr<Socket>> m_sockets;
    boost::asio::steady_timer m_timer;
};

} // namespace rovuder::service
