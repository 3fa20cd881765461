#pragma once

#include "email/dnsresolver.h"
#include "email/emailledger.h"
#include "email/emaillists.h"
#include "email/probebudget.h"
#include "email/smtpprobe.h"
#include "verdicts/emailcheck.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rovuder::service {

struct EmailSettings {
    DnsResolver::Settings dns;
    SmtpSettings smtp;
    int cacheSeconds = 3600;       // how long a domain's answers are reused
    int domainProbesPerMinute = 6; // SMTP conversations with one domain's servers
    int maxConcurrentProbes = 32;  // with all servers together
    // Per address of a mail exchanger, whichever domains it serves (one machine may take the mail
    // of thousands): conversations in a minute (0: domainProbesPerMinute) and at a time. A
    // conversation counts against every address it may connect to.
    int exchangerProbesPerMinute = 0;
    int exchangerConcurrentProbes = 1;
    // Per client (the requester's IP address; an IPv6 one by its /64): conversations under way
    // (0: a quarter of maxConcurrentProbes, at least 1) and begun in a minute.
    int clientConcurrentProbes = 0;
    int clientProbesPerMinute = 60;
    std::size_t maxCachedDomains = 20000;
    std::size_t maxWaitingPerDomain = 64;     // checks queued behind a domain's conversation
    std::size_t maxMailboxesPerDomain = 1000; // cached mailbox answers
    // Exchangers on loopback, private, link-local or other non-public addresses are not spoken
    // to unless this is set (tests and local set-ups): a domain's DNS must not point the service
    // at machines inside its own network.
    bool allowPrivateAddresses = false;
};

// The verification of one address, in the words peers in this field use.
struct EmailReport {
    EmailStatus status = EmailStatus::Unknown;
    EmailResult result = EmailResult::Unknown;
    std::string reason;
    std::vector<std::string> mxRecords; // in preference order
    std::string smtpServer;             // the exchanger probed; empty when none was
    bool smtpCheck = false;             // the mailbox was accepted
    bool role = false;
    bool disposable = false;
    std::optional<bool> catchAll;
    bool fromCache = false; // no new SMTP conversation was held for this answer
};

// Verifies addresses: syntax, MX (A/AAAA as fallback), an SMTP probe of the best exchanger with a
// catch-all test, and the disposable and role lists. One thread of its own runs every lookup and
// conversation; per domain there is at most one conversation at a time and a rate limit, per
// exchanger address and per client a limit at a time and a rate limit, and answers are cached
// for cacheSeconds (at most maxCachedDomains domains, the least recently used idle ones going
// first). With a ledger, answers and the per-domain rate limit are shared with every instance
// that uses it; the rest stays the instance's own.
class EmailVerifier
{
public:
    // Throws std::runtime_error on bad settings.
    EmailVerifier(EmailSettings settings, EmailLists lists, EmailLedger *ledger = nullptr);
    ~EmailVerifier();
    EmailVerifier(const EmailVerifier &) = delete;
    EmailVerifier &operator=(const EmailVerifier &) = delete;

    // Any thread; done runs once, on the verifier's thread. client names the requester (its IP
    // address) for its share of the conversations; checks without one share a single share.
    void verify(std::string address, std::string client, std::function<void(EmailReport)> done);
    void verify(std::string address, std::function<void(EmailReport)> done)
    {
        verify(std::move(address), std::string(), std::move(done));
    }

    // SMTP conversations started so far (for tests and figures).
    int probesStarted() const { return m_probesStarted.load(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        std::string address;
        std::string local;
        std::string domain; // ASCII, lower case
        std::string client; // the key of the requester's budget
        std::function<void(EmailReport)> done;
        EmailReport report;
        bool askedLedger = false;
    };
    struct Facts; // what DNS said of a domain
    struct Domain;
    using Domains = std::map<std::string, std::unique_ptr<Domain>>;

    void start(Job job);
    void run(Domain &domain, Job job);
    // Answers from the domain's facts (d.facts is set), or goes on to a conversation.
    void withFacts(Domain &domain, Job job);
    void stopping(Domain &domain, Job job);
    static const char *whyNoConversation(int factsKind);
    void probe(Domain &domain, Job job, std::vector<std::string> hosts, std::size_t index);
    // What the ledger keeps for the job's domain and mailbox is learned, then the job runs again.
    void askLedger(Domain &domain, Job job);
    void learn(Domain &domain, const Job &job, const std::map<std::string, EmailLedger::Kept> &kept);
    // Keeps answers in the ledger, then goes on with next on m_io: an answer given is known to
    // every instance. A failed write only costs the sharing.
    struct Kept {
        std::string key, value;
        std::chrono::seconds life;
    };
    void keepThen(const std::string &domain, std::vector<Kept> answers, std::function<void()> next);
    // The domain's shared rate limit is asked before its conversation starts.
    void claimAndProbe(Domain &domain, Job job, std::vector<std::string> hosts);
    void finish(Domain &domain, Job job);
    void respond(Job &job);
    void release(Domain &domain);
    void giveBackSlot(const std::string &client);
    void prune();
    bool fresh(Clock::time_point at) const;
    bool freshFacts(const Facts &facts) const;

    bool m_stopped = false; // before m_io: probes destroyed with it must find it
    EmailSettings m_settings;
    EmailLists m_lists;
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls;
    std::unique_ptr<DnsResolver> m_dns;
    Domains m_domains;
    // The domains with nothing under way or waiting, least recently used first: the ones that
    // may be forgotten.
    std::list<Domains::iterator> m_idle;
    int m_activeProbes = 0;
    ProbeBudget m_exchangers; // by exchanger address
    ProbeBudget m_clients;    // by client
    std::atomic<int> m_probesStarted{0};
    EmailLedger *m_ledger;
    std::optional<boost::asio::thread_pool> m_ledgerPool; // its blocking calls, off m_io's thread
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

} // namespace rovuder::service
