#include "emailverifier.h"

#include "emailcheck.h"

#include <boost/asio/post.hpp>

#include <idn2.h>

#include <random>

namespace rovuder::service {

namespace asio = boost::asio;

struct EmailVerifier::Facts {
    enum Kind { Mail, NoDomain, NullMx, NoMailHost, LookupFailed };
    Kind kind = LookupFailed;
    std::vector<std::string> mx;    // for the reply
    std::vector<std::string> hosts; // to probe, best first: the exchangers, or the domain itself
    Clock::time_point at;
};

struct EmailVerifier::Domain {
    struct Mailbox {
        SmtpOutcome outcome;
        std::string server;
        Clock::time_point at;
    };
    std::optional<Facts> facts;
    std::map<std::string, Mailbox> mailboxes; // by local part
    std::optional<Mailbox> catchAll;          // an answer that accepted any mailbox
    bool busy = false;
    std::deque<Job> waiting;
    std::deque<Clock::time_point> probes; // conversations in the last minute
    Clock::time_point lastUsed;
};

namespace {

std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// The domain in its ASCII form (IDNA 2008, non-transitional), or nothing when it has none.
std::optional<std::string> asciiDomain(std::string domain)
{
    if (!domain.empty() && domain.back() == '.')
        domain.pop_back();
    char *converted = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        idn2_free(converted);
        return std::nullopt;
    }
    std::string out = lower(converted);
    idn2_free(converted);
    if (out.size() > 253)
        return std::nullopt;
    return out;
}

// More exchangers than any real domain has; a hostile answer may carry thousands.
constexpr std::size_t maxExchangers = 10;
constexpr std::chrono::seconds failureCacheTime{30};

// Addresses the service may open an SMTP conversation with: public unicast ones only.
bool isPublic(const asio::ip::address &address)
{
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped())
            return isPublic(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
        const auto bytes = v6.to_bytes();
        const bool uniqueLocal = (bytes[0] & 0xfe) == 0xfc;
        return !(v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_site_local()
                 || v6.is_multicast() || uniqueLocal);
    }
    const auto b = address.to_v4().to_bytes();
    return !(b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254)
             || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)
             || (b[0] == 100 && (b[1] & 0xc0) == 64) || b[0] >= 224);
}

std::string madeUpLocalPart()
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "rovuder-check-";
    for (int i = 0; i < 16; ++i)
        out += hex[random() % 16];
    return out;
}

// Disposable and role flags weigh on an answer that is otherwise final.
void settle(EmailReport &r)
{
    if (r.status == "invalid") {
        r.result = "undeliverable";
        return;
    }
    if (r.disposable) {
        r.status = "disposable";
        r.result = "risky";
        r.reason += " The domain gives out disposable addresses.";
        return;
    }
    if (!r.smtpCheck) {
        r.status = r.result = "unknown";
        return;
    }
    if (r.catchAll.value_or(false)) {
        r.status = "accept_all";
        r.result = "risky";
        r.reason += " The server accepts mail for any mailbox of the domain.";
        return;
    }
    r.status = "valid";
    r.result = r.role ? "risky" : "deliverable";
    if (r.role)
        r.reason += " The mailbox names a role rather than a person.";
}

void applyOutcome(EmailReport &r, const SmtpOutcome &outcome)
{
    switch (outcome.mailbox) {
    case SmtpOutcome::Accepted:
        r.smtpCheck = true;
        r.catchAll = outcome.catchAll;
        r.reason = "The mail server accepts the mailbox.";
        break;
    case SmtpOutcome::Rejected:
        r.status = "invalid";
        r.reason = "The mail server refuses the mailbox: " + outcome.reply;
        break;
    case SmtpOutcome::TryLater:
        r.reason = "The mail server asks to try again later: " + outcome.reply;
        break;
    case SmtpOutcome::NoAnswer:
        r.reason = "The mail server gave no usable answer: " + outcome.reply;
        break;
    }
}

} // namespace

EmailVerifier::EmailVerifier(EmailSettings settings, EmailLists lists)
    : m_settings(std::move(settings)), m_lists(std::move(lists)), m_tls(asio::ssl::context::tls_client),
      m_dns(std::make_unique<DnsResolver>(m_io, m_settings.dns)), m_work(asio::make_work_guard(m_io))
{
    if (m_settings.smtp.port == 0)
        throw std::runtime_error("The SMTP port must be between 1 and 65535.");
    m_tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
                      | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    m_thread = std::thread([this] { m_io.run(); });
}

EmailVerifier::~EmailVerifier()
{
    // Lookups still pending end now; conversations in flight are dropped with the context.
    asio::post(m_io, [this] {
        m_dns.reset();
        m_io.stop();
    });
    m_work.reset();
    m_thread.join();
    m_stopped = true;
}

void EmailVerifier::verify(std::string address, std::function<void(EmailReport)> done)
{
    asio::post(m_io, [this, address = std::move(address), done = std::move(done)]() mutable {
        Job job;
        job.address = std::move(address);
        job.done = std::move(done);
        start(std::move(job));
    });
}

void EmailVerifier::start(Job job)
{
    const EmailVerdict syntax = checkEmailSyntax(job.address);
    EmailReport &r = job.report;
    if (!syntax.syntaxValid) {
        r.status = "invalid";
        r.result = "undeliverable";
        r.reason = syntax.reason;
        return job.done(std::move(r));
    }
    job.local = job.address.substr(0, job.address.rfind('@'));
    const auto domain = asciiDomain(syntax.domain);
    if (!domain) {
        r.status = "invalid";
        r.result = "undeliverable";
        r.reason = "The domain is not a valid internationalised domain name.";
        return job.done(std::move(r));
    }
    job.domain = *domain;
    r.role = m_lists.isRole(job.local);
    r.disposable = m_lists.isDisposable(job.domain);

    auto &slot = m_domains[job.domain];
    if (!slot)
        slot = std::make_unique<Domain>();
    Domain &d = *slot;
    d.lastUsed = Clock::now();
    // One conversation per domain at a time: later checks wait, and often find the answer cached.
    if (d.busy) {
        if (d.waiting.size() < m_settings.maxWaitingPerDomain)
            return d.waiting.push_back(std::move(job));
        job.report.reason = "Too many checks of this domain are waiting; try again later.";
        return respond(job);
    }
    run(d, std::move(job));
}

bool EmailVerifier::fresh(Clock::time_point at) const
{
    return Clock::now() - at < std::chrono::seconds(m_settings.cacheSeconds);
}

bool EmailVerifier::freshFacts(const Facts &facts) const
{
    return fresh(facts.at) && (facts.kind != Facts::LookupFailed || Clock::now() - facts.at < failureCacheTime);
}

void EmailVerifier::run(Domain &d, Job job)
{
    d.busy = true;
    if (d.facts && freshFacts(*d.facts))
        return withFacts(d, std::move(job));
    if (!m_dns)
        return stopping(d, std::move(job));
    const std::string name = job.domain;
    m_dns->queryMx(name, [this, &d, job = std::move(job)](DnsResolver::MxAnswer mx) mutable {
        Facts facts;
        facts.at = Clock::now();
        auto conclude = [this, &d](Job job, Facts facts) {
            // A failure is kept briefly too, so that checks queued behind it are answered at once.
            d.facts = std::move(facts);
            withFacts(d, std::move(job));
        };
        switch (mx.outcome) {
        case DnsResolver::Outcome::Ok: {
            for (const auto &record : mx.records)
                if (!record.exchange.empty() && facts.mx.size() < maxExchangers) {
                    facts.mx.push_back(record.exchange);
                    facts.hosts.push_back(record.exchange);
                }
            // A null MX ("0 .") says the domain takes no mail.
            facts.kind = facts.hosts.empty() ? Facts::NullMx : Facts::Mail;
            return conclude(std::move(job), std::move(facts));
        }
        case DnsResolver::Outcome::NxDomain:
            facts.kind = Facts::NoDomain;
            return conclude(std::move(job), std::move(facts));
        case DnsResolver::Outcome::Failed:
            facts.kind = Facts::LookupFailed;
            return conclude(std::move(job), std::move(facts));
        case DnsResolver::Outcome::NoData:
            break;
        }
        if (!m_dns)
            return stopping(d, std::move(job));
        // No MX: the domain's own address receives mail, if it has one.
        const std::string name = job.domain;
        m_dns->queryAddresses(name, [conclude, job = std::move(job), facts = std::move(facts),
                                     name](DnsResolver::AddressAnswer a) mutable {
            if (a.outcome == DnsResolver::Outcome::Ok) {
                facts.kind = Facts::Mail;
                facts.hosts.push_back(name);
            } else {
                facts.kind = a.outcome == DnsResolver::Outcome::Failed ? Facts::LookupFailed : Facts::NoMailHost;
            }
            conclude(std::move(job), std::move(facts));
        });
    });
}

const char *EmailVerifier::whyNoConversation(int kind)
{
    switch (Facts::Kind(kind)) {
    case Facts::NoDomain:
        return "The domain does not exist.";
    case Facts::NullMx:
        return "The domain accepts no mail (null MX).";
    case Facts::NoMailHost:
        return "The domain has no mail server: no MX, A or AAAA record.";
    case Facts::LookupFailed:
        return "The domain's mail servers could not be looked up.";
    case Facts::Mail:
        break;
    }
    return "";
}

void EmailVerifier::stopping(Domain &d, Job job)
{
    job.report.reason = "The service is stopping.";
    finish(d, std::move(job));
}

void EmailVerifier::withFacts(Domain &d, Job job)
{
    const Facts &facts = *d.facts;
    EmailReport &r = job.report;
    r.mxRecords = facts.mx;
    if (facts.kind != Facts::Mail) {
        // No mail host is a verdict; a lookup that failed is not.
        if (facts.kind != Facts::LookupFailed)
            r.status = "invalid";
        r.reason = whyNoConversation(facts.kind);
        return finish(d, std::move(job));
    }
    const auto known = d.mailboxes.find(job.local);
    const Domain::Mailbox *cached = known != d.mailboxes.end() && fresh(known->second.at) ? &known->second
                                    : d.catchAll && fresh(d.catchAll->at)                  ? &*d.catchAll
                                                                                            : nullptr;
    if (cached) {
        applyOutcome(r, cached->outcome);
        r.smtpServer = cached->server;
        r.fromCache = true;
        return finish(d, std::move(job));
    }
    const auto now = Clock::now();
    while (!d.probes.empty() && now - d.probes.front() >= std::chrono::minutes(1))
        d.probes.pop_front();
    if (int(d.probes.size()) >= m_settings.domainProbesPerMinute) {
        r.reason = "This domain's mail server was asked too often in the last minute; try again later.";
        return finish(d, std::move(job));
    }
    if (m_activeProbes >= m_settings.maxConcurrentProbes) {
        r.reason = "The service is checking too many mail servers at the moment; try again later.";
        return finish(d, std::move(job));
    }
    // The slot is taken before the exchanger's address is looked up, and given back when the
    // conversation's connection is closed or none is started.
    ++m_activeProbes;
    probe(d, std::move(job), facts.hosts, 0);
}

void EmailVerifier::probe(Domain &d, Job job, std::vector<std::string> hosts, std::size_t index)
{
    if (!m_dns) {
        --m_activeProbes;
        return stopping(d, std::move(job));
    }
    const std::string host = hosts[index];
    m_dns->queryAddresses(host, [this, &d, job = std::move(job), hosts = std::move(hosts), index,
                                 host](DnsResolver::AddressAnswer a) mutable {
        if (!m_settings.allowPrivateAddresses)
            std::erase_if(a.addresses, [](const asio::ip::address &address) { return !isPublic(address); });
        if (a.outcome != DnsResolver::Outcome::Ok || a.addresses.empty()) {
            // An exchanger without a usable address: the next one, up to the third.
            if (index + 1 < std::min<std::size_t>(hosts.size(), 3))
                return probe(d, std::move(job), std::move(hosts), index + 1);
            --m_activeProbes;
            job.report.reason = a.outcome == DnsResolver::Outcome::Ok
                                    ? "The mail server's address is not a public one."
                                    : "The mail server's address could not be found.";
            return finish(d, std::move(job));
        }
        d.probes.push_back(Clock::now());
        ++m_probesStarted;
        job.report.smtpServer = host;
        const std::string mailbox = job.local + "@" + job.domain;
        const std::string madeUp = madeUpLocalPart() + "@" + job.domain;
        probeSmtp(
            m_io, m_tls, m_settings.smtp, std::move(a.addresses), host, mailbox, madeUp,
            [this, &d, job = std::move(job), host](SmtpOutcome outcome) mutable {
                const auto now = Clock::now();
                if (outcome.mailbox == SmtpOutcome::Accepted || outcome.mailbox == SmtpOutcome::Rejected) {
                    std::erase_if(d.mailboxes, [this](const auto &entry) { return !fresh(entry.second.at); });
                    if (d.mailboxes.size() < m_settings.maxMailboxesPerDomain)
                        d.mailboxes[job.local] = {outcome, host, now};
                }
                if (outcome.catchAll == true)
                    d.catchAll = Domain::Mailbox{outcome, host, now};
                else if (outcome.catchAll == false)
                    d.catchAll.reset();
                applyOutcome(job.report, outcome);
                respond(job);
            },
            // The domain's next conversation waits until this connection is closed.
            [this, &d] {
                if (m_stopped)
                    return;
                --m_activeProbes;
                release(d);
            });
    });
}

void EmailVerifier::finish(Domain &d, Job job)
{
    respond(job);
    release(d);
}

void EmailVerifier::respond(Job &job)
{
    settle(job.report);
    auto done = std::move(job.done);
    done(std::move(job.report));
}

void EmailVerifier::release(Domain &d)
{
    d.busy = false;
    d.lastUsed = Clock::now();
    if (!d.waiting.empty()) {
        Job next = std::move(d.waiting.front());
        d.waiting.pop_front();
        d.busy = true;
        // On a later turn, so that a long queue does not grow the stack.
        asio::post(m_io, [this, &d, next = std::move(next)]() mutable { run(d, std::move(next)); });
        return;
    }
    prune();
}

void EmailVerifier::prune()
{
    if (m_domains.size() <= m_settings.maxCachedDomains)
        return;
    const auto stale = Clock::now() - std::chrono::seconds(m_settings.cacheSeconds);
    for (auto it = m_domains.begin(); it != m_domains.end();) {
        const Domain &d = *it->second;
        if (!d.busy && d.waiting.empty() && d.lastUsed < stale)
            it = m_domains.erase(it);
        else
            ++it;
    }
    // Still too many: the least recently used idle ones go, stale or not.
    while (m_domains.size() > m_settings.maxCachedDomains) {
        auto oldest = m_domains.end();
        for (auto it = m_domains.begin(); it != m_domains.end(); ++it)
            if (!it->second->busy && it->second->waiting.empty()
                && (oldest == m_domains.end() || it->second->lastUsed < oldest->second->lastUsed))
                oldest = it;
        if (oldest == m_domains.end())
            break;
        m_domains.erase(oldest);
    }
}

} // namespace rovuder::service
