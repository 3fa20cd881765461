/*
 * Turns callback-driven c-ares queries into asynchronous work on an asio io_context. A query hands
 * c-ares a heap-allocated context; c-ares then reports through socketStateChanged which sockets it
 * wants watched, arm waits on them, and process passes readiness or a time-out back to c-ares,
 * which calls the query's callback. The callback maps the status, extracts and orders the records,
 * and calls the caller's function. One timer serves the whole channel, so scheduleTimeout has to
 * run after each step that may change the pending queries. The sockets belong to c-ares, and the
 * asio descriptors only borrow them.
 */
#include "email/dnsresolver.h"

#include <ares.h>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>

namespace rovuder::service {

namespace asio = boost::asio;

// Watches one c-ares socket. The want flags hold what c-ares last asked for, while the armed flags
// say which waits are outstanding, so that no direction is waited on twice. Once closed is set, a
// late handler must leave both the descriptor and the resolver alone.
struct DnsResolver::Socket {
    explicit Socket(asio::io_context &io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool wantRead = false;
    bool wantWrite = false;
    bool readArmed = false;
    bool writeArmed = false;
    bool closed = false;
};

namespace {

// Time-outs, refusals, server failures and the status c-ares gives on destruction all fall into
// Failed, so only a definite answer from DNS counts as NoData or NxDomain.
DnsResolver::Outcome outcomeOf(int status)
{
    switch (status) {
    case ARES_SUCCESS: return DnsResolver::Outcome::Ok;
    case ARES_ENODATA: return DnsResolver::Outcome::NoData;
    case ARES_ENOTFOUND: return DnsResolver::Outcome::NxDomain;
    default: return DnsResolver::Outcome::Failed;
    }
}

#if ARES_VERSION < 0x011c00
// The addresses of an A (address_v4) or AAAA (address_v6) answer; none when it does not parse.
template <typename Address, typename Ttl, typename Field>
std::vector<asio::ip::address> addressesOf(int (*parse)(const unsigned char *, int, hostent **, Ttl *, int *),
                                           Field Ttl::*field, const unsigned char *buffer, int length)
{
    Ttl found[32];
    // On input count is the capacity of found, and on return it is the number of entries filled
    // in.
    int count = 32;
    std::vector<asio::ip::address> out;
    if (parse(buffer, length, nullptr, found, &count) != ARES_SUCCESS)
        return out;
    for (int i = 0; i < count; ++i) {
        typename Address::bytes_type bytes;
        // The parser's field and asio's byte array both hold the address in network order, so a
        // plain copy is right as long as the sizes agree: 4 bytes for A, 16 for AAAA.
        static_assert(sizeof(Field) == std::tuple_size_v<typename Address::bytes_type>);
        std::memcpy(bytes.data(), &(found[i].*field), bytes.size());
        out.push_back(Address(bytes));
    }
    return out;
}
#endif

// c-ares 1.28 brought queries that hand over a parsed record and deprecated the older ones with
// their parsers; each is used where the library has it.
#if ARES_VERSION >= 0x011c00
#define ROVUDER_ARES_DNSREC 1

std::vector<DnsResolver::MxRecord> mxRecordsOf(const ares_dns_record_t *record)
{
    std::vector<DnsResolver::MxRecord> out;
    // A missing record counts as an empty answer, so the loop is skipped.
    const size_t count = record ? ares_dns_record_rr_cnt(record, ARES_SECTION_ANSWER) : 0;
    for (size_t i = 0; i < count; ++i) {
        const ares_dns_rr_t *rr = ares_dns_record_rr_get_const(record, ARES_SECTION_ANSWER, i);
        // An answer section can also carry other types, such as the CNAME that led to the MX
        // records; reading an MX field from those would be invalid.
        if (ares_dns_rr_get_type(rr) != ARES_REC_TYPE_MX)
            continue;
        const char *host = ares_dns_rr_get_str(rr, ARES_RR_MX_EXCHANGE);
        out.push_back({int(ares_dns_rr_get_u16(rr, ARES_RR_MX_PREFERENCE)), host ? host : ""});
    }
    return out;
}

// At most as many addresses as the older parser took (32).
std::vector<asio::ip::address> addressesOf(const ares_dns_record_t *record, bool v6)
{
    std::vector<asio::ip::address> out;
    const size_t count = record ? ares_dns_record_rr_cnt(record, ARES_SECTION_ANSWER) : 0;
    // The cap applies to addresses kept, not to records looked at, so CNAME records ahead of them
    // do not use it up.
    for (size_t i = 0; i < count && out.size() < 32; ++i) {
        const ares_dns_rr_t *rr = ares_dns_record_rr_get_const(record, ARES_SECTION_ANSWER, i);
        if (!v6 && ares_dns_rr_get_type(rr) == ARES_REC_TYPE_A) {
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), ares_dns_rr_get_addr(rr, ARES_RR_A_ADDR), bytes.size());
            out.push_back(asio::ip::address_v4(bytes));
        } else if (v6 && ares_dns_rr_get_type(rr) == ARES_REC_TYPE_AAAA) {
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), ares_dns_rr_get_addr6(rr, ARES_RR_AAAA_ADDR), bytes.size());
            out.push_back(asio::ip::address_v6(bytes));
        }
    }
    return out;
}
#endif

// One query's callback, owned by c-ares until it is called (exactly once, also on destruction).
template <typename Done> struct Pending {
    Done done;
};

} // namespace

DnsResolver::DnsResolver(asio::io_context &io, const Settings &settings) : m_io(io), m_timer(io)
{
    // Library initialisation is process-wide, while several resolvers may be constructed, possibly
    // on different threads.
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    ares_options options{};
    // Names are asked exactly as given: no search domain is appended and no host alias file is
    // consulted.
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    options.timeout = std::max(1, settings.timeoutMs);
    options.tries = std::max(1, settings.tries);
    // A lambda without captures converts to the C function pointer c-ares expects; the resolver
    // itself travels in sock_state_cb_data. That pointer is one reason the object must not be
    // copied or moved.
    options.sock_state_cb = [](void *data, ares_socket_t fd, int readable, int writable) {
        socketStateChanged(data, int(fd), readable, writable);
    };
    options.sock_state_cb_data = this;
    // c-ares reads only the option fields whose bit is set here, so a newly filled field needs its
    // bit as well.
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
    if (const int status = ares_init_options(&m_channel, &options, mask); status != ARES_SUCCESS)
        throw std::runtime_error(std::string("DNS resolver: ") + ares_strerror(status));
    if (settings.servers != "system") {
        const int status = ares_set_servers_ports_csv(m_channel, settings.servers.c_str());
        // An empty list is refused whatever c-ares makes of it. The channel is destroyed by hand
        // because the destructor does not run when the constructor throws.
        if (status != ARES_SUCCESS || settings.servers.empty()) {
            ares_destroy(m_channel);
            throw std::runtime_error("DNS resolver: the servers \"" + settings.servers
                                     + "\" are not host:port entries separated by commas");
        }
    }
}

DnsResolver::~DnsResolver()
{
    m_timer.cancel();
    ares_destroy(m_channel); // ends pending queries (their callbacks run now) and closes sockets
    // For any socket still in the map, the descriptor gives up its number without closing it. A
    // second close could hit an unrelated file that has since received the same number.
    for (auto &[fd, socket] : m_sockets) {
        socket->closed = true;
        socket->descriptor.release();
    }
}

void DnsResolver::socketStateChanged(void *data, int fd, int readable, int writable)
{
    auto *self = static_cast<DnsResolver *>(data);
    auto it = self->m_sockets.find(fd);
    if (!readable && !writable) {
        // c-ares closes the socket itself after this call: let go of it without closing.
        if (it != self->m_sockets.end()) {
            // Cancelling does not recall a handler that is already queued with success; that one
            // finds closed set and returns.
            it->second->closed = true;
            it->second->descriptor.cancel();
            it->second->descriptor.release();
            self->m_sockets.erase(it);
        }
        return;
    }
    if (it == self->m_sockets.end())
        it = self->m_sockets.emplace(fd, std::make_shared<Socket>(self->m_io, fd)).first;
    // A direction that is no longer wanted keeps its outstanding wait. When that wait ends, c-ares
    // is told once more, and arm then does not renew it.
    it->second->wantRead = readable;
    it->second->wantWrite = writable;
    self->arm(fd);
}

void DnsResolver::arm(int fd)
{
    const auto it = m_sockets.find(fd);
    if (it == m_sockets.end())
        return;
    // Handlers keep the socket alive: c-ares may close it before a cancelled wait comes back.
    const std::shared_ptr<Socket> socket = it->second;
    const auto wait = [this, &socket, fd](bool want, bool Socket::*armed,
                                          asio::posix::stream_descriptor::wait_type type) {
        if (!want || (*socket).*armed)
            return;
        (*socket).*armed = true;
        // An asio wait reports readiness once, so the handler clears its flag and arms again after
        // c-ares has done its reading or writing.
        socket->descriptor.async_wait(type, [this, socket, fd, armed, type](const boost::system::error_code &error) {
            // Checked before this is used: after the destructor the handler may still run, and
            // then only the socket it holds is valid.
            if (error || socket->closed)
                return;
            (*socket).*armed = false;
            const bool readable = type == asio::posix::stream_descriptor::wait_read;
            // The direction that is not ready is passed as ARES_SOCKET_BAD. Processing may close
            // the socket, which is why arm looks fd up again instead of using the captured one.
            process(readable ? fd : ARES_SOCKET_BAD, readable ? ARES_SOCKET_BAD : fd);
            arm(fd);
        });
    };
    wait(socket->wantRead, &Socket::readArmed, asio::posix::stream_descriptor::wait_read);
    wait(socket->wantWrite, &Socket::writeArmed, asio::posix::stream_descriptor::wait_write);
}

void DnsResolver::process(int readFd, int writeFd)
{
    // Finished queries call back from inside this call, and those callbacks may start new queries.
    // With both arguments ARES_SOCKET_BAD, c-ares deals only with queries whose time is up.
    ares_process_fd(m_channel, readFd, writeFd);
    scheduleTimeout();
}

void DnsResolver::scheduleTimeout()
{
    timeval wait{};
    // No result means that no query is pending, so there is nothing to wake up for.
    if (!ares_timeout(m_channel, nullptr, &wait)) {
        m_timer.cancel();
        return;
    }
    // Setting a new expiry cancels the previous wait, whose handler then sees an error and does
    // nothing. A wait of 1 s and 500000 µs fires after 1.5 s.
    m_timer.expires_after(std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec));
    m_timer.async_wait([this](const boost::system::error_code &error) {
        if (!error)
            process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
}

void DnsResolver::queryMx(const std::string &name, std::function<void(MxAnswer)> done)
{
    using Query = Pending<std::function<void(MxAnswer)>>;
    // Ownership passes through a void pointer to c-ares and returns to a unique_ptr in the
    // callback. The callback can run before the query call returns, so query must not be touched
    // after that call.
    auto *query = new Query{std::move(done)};
    // Ordered by preference, without the root's "." (no mail) or a trailing dot.
    static const auto finish = [](Query &query, MxAnswer answer) {
        for (MxRecord &record : answer.records) {
            if (record.exchange == ".")
                record.exchange.clear();
            if (!record.exchange.empty() && record.exchange.back() == '.')
                record.exchange.pop_back();
        }
        // Equal preferences keep the order of the answer: 20 b, 10 a, 10 c becomes a, c, b.
        std::stable_sort(answer.records.begin(), answer.records.end(),
                         [](const MxRecord &a, const MxRecord &b) { return a.preference < b.preference; });
        // A successful answer may hold no MX record at all, for example only a CNAME.
        if (answer.outcome == Outcome::Ok && answer.records.empty())
            answer.outcome = Outcome::NoData;
        query.done(std::move(answer));
    };
#ifdef ROVUDER_ARES_DNSREC
    static const auto callback = [](void *arg, ares_status_t status, size_t, const ares_dns_record_t *record) {
        std::unique_ptr<Query> query(static_cast<Query *>(arg));
        MxAnswer answer;
        answer.outcome = outcomeOf(status);
        if (answer.outcome == Outcome::Ok)
            answer.records = mxRecordsOf(record);
        finish(*query, std::move(answer));
    };
    ares_query_dnsrec(m_channel, name.c_str(), ARES_CLASS_IN, ARES_REC_TYPE_MX, callback, query, nullptr);
#else
    static const auto callback = [](void *arg, int status, int, unsigned char *buffer, int length) {
        std::unique_ptr<Query> query(static_cast<Query *>(arg));
        MxAnswer answer;
        answer.outcome = outcomeOf(status);
        if (answer.outcome == Outcome::Ok) {
            ares_mx_reply *records = nullptr;
            const int parsed = ares_parse_mx_reply(buffer, length, &records);
            // Parsing has its own result: a well-formed answer without MX records is NoData, a
            // malformed one is Failed.
            answer.outcome = parsed == ARES_SUCCESS ? Outcome::Ok
                : parsed == ARES_ENODATA            ? Outcome::NoData
                                                    : Outcome::Failed;
            for (ares_mx_reply *r = records; r; r = r->next)
                answer.records.push_back({int(r->priority), r->host ? r->host : ""});
            // Frees the whole linked list, so the host names are copied into strings first.
            if (records)
                ares_free_data(records);
        }
        finish(*query, std::move(answer));
    };
    ares_query(m_channel, name.c_str(), 1 /* IN */, 15 /* MX */, callback, query);
#endif
    scheduleTimeout();
}

void DnsResolver::queryAddresses(const std::string &name, std::function<void(AddressAnswer)> done)
{
    // Joins the A and AAAA queries, which may finish in either order. Each Half holds a share, so
    // this lives until the second callback is done.
    struct Both {
        std::function<void(AddressAnswer)> done;
        // Set to two before either query starts, so a first query that ends at once cannot report
        // without the second.
        int waiting = 2;
        std::vector<asio::ip::address> v4, v6;
        Outcome outcomes[2] = {Outcome::Failed, Outcome::Failed};
        void finish(int which, Outcome outcome)
        {
            outcomes[which] = outcome;
            if (--waiting > 0)
                return;
            AddressAnswer answer;
            answer.addresses = v4;
            answer.addresses.insert(answer.addresses.end(), v6.begin(), v6.end());
            // One address is enough for Ok, even when the other query failed. Without any,
            // NxDomain from either side decides, since it concerns the name and not a type. NoData
            // needs both sides: A NoData with AAAA Failed gives Failed, because an IPv6 address
            // may exist unseen.
            if (!answer.addresses.empty())
                answer.outcome = Outcome::Ok;
            else if (outcomes[0] == Outcome::NxDomain || outcomes[1] == Outcome::NxDomain)
                answer.outcome = Outcome::NxDomain;
            else if (outcomes[0] == Outcome::NoData && outcomes[1] == Outcome::NoData)
                answer.outcome = Outcome::NoData;
            else
                answer.outcome = Outcome::Failed;
            done(std::move(answer));
        }
    };
    auto both = std::make_shared<Both>();
    both->done = std::move(done);
    struct Half {
        std::shared_ptr<Both> both;
        int which;
    };
    static const auto finish = [](std::unique_ptr<Half> half, Outcome outcome, std::vector<asio::ip::address> found) {
        if (outcome == Outcome::Ok && found.empty())
            outcome = Outcome::NoData;
        (half->which == 0 ? half->both->v4 : half->both->v6) = std::move(found);
        half->both->finish(half->which, outcome);
    };
#ifdef ROVUDER_ARES_DNSREC
    static const auto callback = [](void *arg, ares_status_t status, size_t, const ares_dns_record_t *record) {
        std::unique_ptr<Half> half(static_cast<Half *>(arg));
        const Outcome outcome = outcomeOf(status);
        // Read before half is moved away, as the pointer is null afterwards.
        const bool v6 = half->which == 1;
        finish(std::move(half), outcome,
               outcome == Outcome::Ok ? addressesOf(record, v6) : std::vector<asio::ip::address>{});
    };
    ares_query_dnsrec(m_channel, name.c_str(), ARES_CLASS_IN, ARES_REC_TYPE_A, callback, new Half{both, 0}, nullptr);
    ares_query_dnsrec(m_channel, name.c_str(), ARES_CLASS_IN, ARES_REC_TYPE_AAAA, callback, new Half{both, 1}, nullptr);
#else
    static const auto callback = [](void *arg, int status, int, unsigned char *buffer, int length) {
        std::unique_ptr<Half> half(static_cast<Half *>(arg));
        const Outcome outcome = outcomeOf(status);
        std::vector<asio::ip::address> found;
        if (outcome == Outcome::Ok)
            found = half->which == 0
                ? addressesOf<asio::ip::address_v4>(ares_parse_a_reply, &ares_addrttl::ipaddr, buffer, length)
                : addressesOf<asio::ip::address_v6>(ares_parse_aaaa_reply, &ares_addr6ttl::ip6addr, buffer, length);
        finish(std::move(half), outcome, std::move(found));
    };
    ares_query(m_channel, name.c_str(), 1, 1 /* A */, callback, new Half{both, 0});
    ares_query(m_channel, name.c_str(), 1, 28 /* AAAA */, callback, new Half{both, 1});
#endif
    scheduleTimeout();
}

} // namespace rovuder::service
