#include "email/emailverifier.h"

#include "email/addressfilter.h"
#include "verdicts/emailcheck.h"

#include <boost/asio/post.hpp>
#include <idn2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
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
    Domains::iterator self;                                     // its entry in m_domains
    std::optional<std::list<Domains::iterator>::iterator> idle; // its place in m_idle, when idle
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
// Addresses of one exchanger a conversation may try (each is charged for it).
constexpr std::size_t maxAddressesPerExchanger = 4;
constexpr std::chrono::seconds failureCacheTime{30};
constexpr const char *tooOftenForDomain =
    "This domain's mail server was asked too often in the last minute; try again later.";
constexpr const char *factsKey = "facts";
constexpr const char *catchAllKey = "catch-all";
std::string mailboxKey(const std::string &local) { return "mailbox:" + local; }

std::string mailboxText(const SmtpOutcome &o, const std::string &server)
{
    return nlohmann::json{{"mailbox", int(o.mailbox)},
                          {"catch_all", o.catchAll ? nlohmann::json(*o.catchAll) : nlohmann::json()},
                          {"tls", o.tls},
                          {"reply", o.reply},
                          {"server", server}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What another instance kept is read like any outside text: wrong shapes are no answer.
// Larger than anything kept here: a mail server's reply is bounded where it is read.
constexpr std::size_t maxKeptText = 4096;

std::optional<std::pair<SmtpOutcome, std::string>> readMailbox(const std::string &text)
{
    if (text.size() > maxKeptText)
        return std::nullopt;
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.value("mailbox", nlohmann::json()).is_number_integer())
        return std::nullopt;
    const int mailbox = j["mailbox"].get<int>();
    if (mailbox < SmtpOutcome::Accepted || mailbox > SmtpOutcome::NoAnswer)
        return std::nullopt;
    SmtpOutcome o;
    o.mailbox = SmtpOutcome::Mailbox(mailbox);
    if (const auto c = j.value("catch_all", nlohmann::json()); c.is_boolean())
        o.catchAll = c.get<bool>();
    const auto tls = j.value("tls", nlohmann::json()), reply = j.value("reply", nlohmann::json()),
               server = j.value("server", nlohmann::json());
    if (!tls.is_boolean() || !reply.is_string() || !server.is_string()
        || reply.get_ref<const std::string &>().size() > 512 || server.get_ref<const std::string &>().size() > 255)
        return std::nullopt;
    o.tls = tls.get<bool>();
    o.reply = reply.get<std::string>();
    return std::pair{o, server.get<std::string>()};
}

std::optional<std::vector<std::string>> readNames(const nlohmann::json &j)
{
    if (!j.is_array() || j.size() > maxExchangers + 1)
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto &n : j) {
        if (!n.is_string() || n.get_ref<const std::string &>().size() > 255)
            return std::nullopt;
        names.push_back(n.get<std::string>());
    }
    return names;
}

constexpr const char *tooOftenForClient =
    "You asked for too many mail server checks in the last minute; try again later.";

// The key of a client's budget: its IP address, an IPv6 one by its /64 (what one subscriber
// commonly holds), an IPv4 one also when written IPv4-mapped; other texts as they are.
std::string clientKey(const std::string &client)
{
    boost::system::error_code error;
    const auto address = asio::ip::make_address(client, error);
    if (error)
        return client.substr(0, 100);
    if (address.is_v4() || embeddedIpv4(address.to_v6()))
        return addressKey(address);
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

int positive(int value, int otherwise) { return value > 0 ? value : std::max(1, otherwise); }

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
    if (r.status == EmailStatus::Invalid) {
        r.result = EmailResult::Undeliverable;
        return;
    }
    if (r.disposable) {
        r.status = EmailStatus::Disposable;
        r.result = EmailResult::Risky;
        r.reason += " The domain gives out disposable addresses.";
        return;
    }
    if (!r.smtpCheck) {
        r.status = EmailStatus::Unknown;
        r.result = EmailResult::Unknown;
        return;
    }
    if (r.catchAll.value_or(false)) {
        r.status = EmailStatus::AcceptAll;
        r.result = EmailResult::Risky;
        r.reason += " The server accepts mail for any mailbox of the domain.";
        return;
    }
    r.status = EmailStatus::Valid;
    r.result = r.role ? EmailResult::Risky : EmailResult::Deliverable;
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
        r.status = EmailStatus::Invalid;
        r.reason = "The mail server refuses the mailbox: " + outcome.reply;
        break;
    case SmtpOutcome::TryLater: r.reason = "The mail server asks to try again later: " + outcome.reply; break;
    case SmtpOutcome::NoAnswer: r.reason = "The mail server gave no usable answer: " + outcome.reply; break;
    }
}

} // namespace

EmailVerifier::EmailVerifier(EmailSettings settings, EmailLists lists, EmailLedger *ledger)
    : m_settings(std::move(settings)), m_lists(std::move(lists)), m_tls(asio::ssl::context::tls_client),
      m_dns(std::make_unique<DnsResolver>(m_io, m_settings.dns)),
      m_exchangers(positive(m_settings.exchangerProbesPerMinute, m_settings.domainProbesPerMinute),
                   positive(m_settings.exchangerConcurrentProbes, 1)),
      m_clients(positive(m_settings.clientProbesPerMinute, 1),
                positive(m_settings.clientConcurrentProbes, m_settings.maxConcurrentProbes / 4)),
      m_ledger(ledger), m_work(asio::make_work_guard(m_io))
{
    if (m_ledger)
        m_ledgerPool.emplace(2);
    if (m_settings.smtp.port == 0)
        throw std::runtime_error("The SMTP port must be between 1 and 65535.");
    if (m_settings.exchangerProbesPerMinute < 0 || m_settings.exchangerConcurrentProbes < 1
        || m_settings.clientConcurrentProbes < 0 || m_settings.clientProbesPerMinute < 1)
        throw std::runtime_error("The e-mail probe limits per exchanger and per client must be positive.");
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
    // A call under way is waited for (a claim gives up on a lock after 2 s); what it posts back is
    // dropped with m_io.
    if (m_ledgerPool) {
        m_ledgerPool->stop();
        m_ledgerPool->join();
    }
}

void EmailVerifier::verify(std::string address, std::string client, std::function<void(EmailReport)> done)
{
    asio::post(m_io,
               [this, address = std::move(address), client = clientKey(client), done = std::move(done)]() mutable {
                   Job job;
                   job.address = std::move(address);
                   job.client = std::move(client);
                   job.done = std::move(done);
                   start(std::move(job));
               });
}

void EmailVerifier::start(Job job)
{
    const EmailVerdict syntax = checkEmailSyntax(job.address);
    EmailReport &r = job.report;
    if (!syntax.syntaxValid) {
        r.status = EmailStatus::Invalid;
        r.result = EmailResult::Undeliverable;
        r.reason = syntax.reason;
        return job.done(std::move(r));
    }
    job.local = job.address.substr(0, job.address.rfind('@'));
    const auto domain = asciiDomain(syntax.domain);
    if (!domain) {
        r.status = EmailStatus::Invalid;
        r.result = EmailResult::Undeliverable;
        r.reason = "The domain is not a valid internationalised domain name.";
        return job.done(std::move(r));
    }
    job.domain = *domain;
    r.role = m_lists.isRole(job.local);
    r.disposable = m_lists.isDisposable(job.domain);

    const auto [entry, added] = m_domains.try_emplace(job.domain);
    if (added) {
        entry->second = std::make_unique<Domain>();
        entry->second->self = entry;
    }
    Domain &d = *entry->second;
    d.lastUsed = Clock::now();
    // In use again: not among the domains that may be forgotten until it is idle again.
    if (d.idle) {
        m_idle.erase(*d.idle);
        d.idle.reset();
    }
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
    if (m_ledger && !job.askedLedger)
        return askLedger(d, std::move(job));
    const std::string name = job.domain;
    m_dns->queryMx(name, [this, &d, job = std::move(job)](DnsResolver::MxAnswer mx) mutable {
        Facts facts;
        facts.at = Clock::now();
        auto conclude = [this, &d](Job job, Facts facts) {
            // A failure is kept briefly too, so that checks queued behind it are answered at once.
            d.facts = std::move(facts);
            // A lookup that failed says more of this machine's resolver than of the domain.
            if (!m_ledger || d.facts->kind == Facts::LookupFailed)
                return withFacts(d, std::move(job));
            const Facts &f = *d.facts;
            const std::string domain = job.domain; // before the job moves into the continuation
            keepThen(domain,
                     {{factsKey,
                       nlohmann::json{{"kind", int(f.kind)}, {"mx", f.mx}, {"hosts", f.hosts}}.dump(
                           -1, ' ', false, nlohmann::json::error_handler_t::replace),
                       std::chrono::seconds(m_settings.cacheSeconds)}},
                     [this, &d, job = std::move(job)]() mutable { withFacts(d, std::move(job)); });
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
        case DnsResolver::Outcome::NoData: break;
        }
        if (!m_dns)
            return stopping(d, std::move(job));
        // No MX: the domain's own address receives mail, if it has one.
        const std::string name = job.domain;
        m_dns->queryAddresses(
            name,
            [conclude, job = std::move(job), facts = std::move(facts), name](DnsResolver::AddressAnswer a) mutable {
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
    case Facts::NoDomain: return "The domain does not exist.";
    case Facts::NullMx: return "The domain accepts no mail (null MX).";
    case Facts::NoMailHost: return "The domain has no mail server: no MX, A or AAAA record.";
    case Facts::LookupFailed: return "The domain's mail servers could not be looked up.";
    case Facts::Mail: break;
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
            r.status = EmailStatus::Invalid;
        r.reason = whyNoConversation(facts.kind);
        return finish(d, std::move(job));
    }
    const auto known = d.mailboxes.find(job.local);
    const Domain::Mailbox *cached = known != d.mailboxes.end() && fresh(known->second.at) ? &known->second
        : d.catchAll && fresh(d.catchAll->at)                                             ? &*d.catchAll
                                                                                          : nullptr;
    if (cached) {
        applyOutcome(r, cached->outcome);
        r.smtpServer = cached->server;
        r.fromCache = true;
        return finish(d, std::move(job));
    }
    // Another instance may have had the conversation already.
    if (m_ledger && !job.askedLedger)
        return askLedger(d, std::move(job));
    const auto now = Clock::now();
    while (!d.probes.empty() && now - d.probes.front() >= std::chrono::minutes(1))
        d.probes.pop_front();
    if (int(d.probes.size()) >= m_settings.domainProbesPerMinute) {
        r.reason = tooOftenForDomain;
        return finish(d, std::move(job));
    }
    if (m_activeProbes >= m_settings.maxConcurrentProbes) {
        r.reason = "The service is checking too many mail servers at the moment; try again later.";
        return finish(d, std::move(job));
    }
    // One client may hold only a share of the conversations.
    switch (m_clients.check(job.client, now)) {
    case ProbeBudget::Verdict::TooMany:
        r.reason = "Too many of your checks are talking to mail servers at the moment; try again later.";
        return finish(d, std::move(job));
    case ProbeBudget::Verdict::TooOften: r.reason = tooOftenForClient; return finish(d, std::move(job));
    case ProbeBudget::Verdict::Allowed: break;
    }
    // The slot is taken before the exchanger's address is looked up, and given back when the
    // conversation's connection is closed or none is started. The client's minute counts the
    // conversations it started.
    ++m_activeProbes;
    m_clients.hold(job.client);
    if (m_ledger)
        return claimAndProbe(d, std::move(job), facts.hosts);
    probe(d, std::move(job), facts.hosts, 0);
}

void EmailVerifier::askLedger(Domain &d, Job job)
{
    job.askedLedger = true;
    asio::post(*m_ledgerPool, [this, &d, job = std::move(job)]() mutable {
        std::map<std::string, EmailLedger::Kept> kept;
        try {
            kept = m_ledger->answers(job.domain, {factsKey, mailboxKey(job.local), catchAllKey});
        } catch (const std::exception &) {
            // Nothing shared is known: the check goes on as one instance alone would.
        }
        asio::post(m_io, [this, &d, job = std::move(job), kept = std::move(kept)]() mutable {
            learn(d, job, kept);
            run(d, std::move(job));
        });
    });
}

void EmailVerifier::learn(Domain &d, const Job &job, const std::map<std::string, EmailLedger::Kept> &kept)
{
    const auto now = Clock::now();
    // Kept for life, of which left remains: learned as if heard life - left ago.
    const auto heardAt = [now](std::chrono::seconds life, std::chrono::seconds left) {
        return now - std::clamp(life - left, std::chrono::seconds(0), life);
    };
    const auto cacheLife = std::chrono::seconds(m_settings.cacheSeconds);
    if (const auto f = kept.find(factsKey);
        f != kept.end() && f->second.value.size() <= maxKeptText && !(d.facts && freshFacts(*d.facts))) {
        const auto j = nlohmann::json::parse(f->second.value, nullptr, false);
        const auto kind = j.is_object() ? j.value("kind", nlohmann::json()) : nlohmann::json();
        const auto mx = j.is_object() ? readNames(j.value("mx", nlohmann::json())) : std::nullopt;
        const auto hosts = j.is_object() ? readNames(j.value("hosts", nlohmann::json())) : std::nullopt;
        if (kind.is_number_integer() && kind.get<int>() >= Facts::Mail && kind.get<int>() < Facts::LookupFailed && mx
            && hosts && (kind.get<int>() != Facts::Mail || !hosts->empty())) {
            Facts facts;
            facts.kind = Facts::Kind(kind.get<int>());
            facts.mx = *mx;
            facts.hosts = *hosts;
            facts.at = heardAt(cacheLife, f->second.left);
            d.facts = std::move(facts);
        }
    }
    if (const auto m = kept.find(mailboxKey(job.local)); m != kept.end()) {
        const auto known = d.mailboxes.find(job.local);
        const bool room = known != d.mailboxes.end() || d.mailboxes.size() < m_settings.maxMailboxesPerDomain;
        if (const auto mailbox = readMailbox(m->second.value); mailbox && room
            && (mailbox->first.mailbox == SmtpOutcome::Accepted || mailbox->first.mailbox == SmtpOutcome::Rejected))
            d.mailboxes[job.local] = {mailbox->first, mailbox->second, heardAt(cacheLife, m->second.left)};
    }
    if (const auto c = kept.find(catchAllKey); c != kept.end() && !(d.catchAll && fresh(d.catchAll->at))) {
        if (const auto mailbox = readMailbox(c->second.value); mailbox && mailbox->first.catchAll == true)
            d.catchAll = Domain::Mailbox{mailbox->first, mailbox->second, heardAt(cacheLife, c->second.left)};
    }
}

void EmailVerifier::keepThen(const std::string &domain, std::vector<Kept> answers, std::function<void()> next)
{
    asio::post(*m_ledgerPool, [this, domain, answers = std::move(answers), next = std::move(next)]() mutable {
        for (const Kept &k : answers) {
            try {
                m_ledger->keep(domain, k.key, k.value, k.life);
            } catch (const std::exception &) {
                // Kept by this instance alone; the others find out for themselves.
            }
        }
        asio::post(m_io, std::move(next));
    });
}

void EmailVerifier::claimAndProbe(Domain &d, Job job, std::vector<std::string> hosts)
{
    asio::post(*m_ledgerPool, [this, &d, job = std::move(job), hosts = std::move(hosts)]() mutable {
        std::optional<bool> allowed;
        try {
            allowed = m_ledger->claimConversation(job.domain, m_settings.domainProbesPerMinute);
        } catch (const std::exception &) {
            // Unknown: no conversation, rather than one over the limit.
        }
        asio::post(m_io, [this, &d, job = std::move(job), hosts = std::move(hosts), allowed]() mutable {
            if (allowed == true)
                return probe(d, std::move(job), std::move(hosts), 0);
            giveBackSlot(job.client);
            job.report.reason = allowed ? tooOftenForDomain
                                        : "The service could not tell how often this domain's mail server was "
                                          "asked; try again later.";
            finish(d, std::move(job));
        });
    });
}

void EmailVerifier::giveBackSlot(const std::string &client)
{
    --m_activeProbes;
    m_clients.give(client);
}

void EmailVerifier::probe(Domain &d, Job job, std::vector<std::string> hosts, std::size_t index)
{
    if (!m_dns) {
        giveBackSlot(job.client);
        return stopping(d, std::move(job));
    }
    const std::string host = hosts[index];
    m_dns->queryAddresses(
        host,
        [this, &d, job = std::move(job), hosts = std::move(hosts), index, host](DnsResolver::AddressAnswer a) mutable {
            if (!m_settings.allowPrivateAddresses)
                std::erase_if(a.addresses, [](const asio::ip::address &address) { return !isPublicAddress(address); });
            if (a.outcome != DnsResolver::Outcome::Ok || a.addresses.empty()) {
                // An exchanger without a usable address: the next one, up to the third.
                if (index + 1 < std::min<std::size_t>(hosts.size(), 3))
                    return probe(d, std::move(job), std::move(hosts), index + 1);
                giveBackSlot(job.client);
                job.report.reason = a.outcome == DnsResolver::Outcome::Ok
                    ? "The mail server's address is not a public one."
                    : "The mail server's address could not be found.";
                return finish(d, std::move(job));
            }
            // One machine may take the mail of many domains: its addresses have budgets of their own,
            // and the conversation is charged to every address it may connect to.
            const auto now = Clock::now();
            std::vector<asio::ip::address> addresses;
            std::vector<std::string> keys;
            auto refused = ProbeBudget::Verdict::Allowed;
            for (const auto &address : a.addresses) {
                if (addresses.size() >= maxAddressesPerExchanger)
                    break;
                std::string key = addressKey(address);
                if (std::find(keys.begin(), keys.end(), key) != keys.end())
                    continue;
                const auto verdict = m_exchangers.check(key, now);
                if (verdict != ProbeBudget::Verdict::Allowed) {
                    if (refused != ProbeBudget::Verdict::TooMany)
                        refused = verdict;
                    continue;
                }
                addresses.push_back(address);
                keys.push_back(std::move(key));
            }
            if (addresses.empty()) {
                giveBackSlot(job.client);
                job.report.reason = refused == ProbeBudget::Verdict::TooMany
                    ? "The domain's mail server is busy with other checks of ours; try again later."
                    : "The domain's mail server was asked too often in the last minute (it serves "
                      "other domains too); try again later.";
                return finish(d, std::move(job));
            }
            // Checked again: the client's other checks may have started conversations meanwhile.
            if (!m_clients.withinMinute(job.client, now)) {
                giveBackSlot(job.client);
                job.report.reason = tooOftenForClient;
                return finish(d, std::move(job));
            }
            m_clients.started(job.client, now);
            for (const std::string &key : keys)
                m_exchangers.take(key, now);
            d.probes.push_back(now);
            ++m_probesStarted;
            job.report.smtpServer = host;
            const std::string mailbox = job.local + "@" + job.domain;
            const std::string madeUp = madeUpLocalPart() + "@" + job.domain;
            const std::string client = job.client; // read before the job moves into an argument
            probeSmtp(
                m_io, m_tls, m_settings.smtp, std::move(addresses), host, mailbox, madeUp,
                [this, &d, job = std::move(job), host](SmtpOutcome outcome) mutable {
                    const auto now = Clock::now();
                    const auto life = std::chrono::seconds(m_settings.cacheSeconds);
                    std::vector<Kept> learned;
                    if (outcome.mailbox == SmtpOutcome::Accepted || outcome.mailbox == SmtpOutcome::Rejected) {
                        std::erase_if(d.mailboxes, [this](const auto &entry) { return !fresh(entry.second.at); });
                        if (d.mailboxes.size() < m_settings.maxMailboxesPerDomain)
                            d.mailboxes[job.local] = {outcome, host, now};
                        learned.push_back({mailboxKey(job.local), mailboxText(outcome, host), life});
                    }
                    if (outcome.catchAll == true)
                        d.catchAll = Domain::Mailbox{outcome, host, now};
                    else if (outcome.catchAll == false)
                        d.catchAll.reset();
                    if (outcome.catchAll)
                        learned.push_back({catchAllKey, mailboxText(outcome, host),
                                           *outcome.catchAll ? life : std::chrono::seconds(0)});
                    applyOutcome(job.report, outcome);
                    if (!m_ledger || learned.empty())
                        return respond(job);
                    const std::string domain = job.domain;
                    keepThen(domain, std::move(learned), [this, job = std::move(job)]() mutable { respond(job); });
                },
                // The domain's next conversation waits until this connection is closed.
                [this, &d, client, keys = std::move(keys)] {
                    if (m_stopped)
                        return;
                    giveBackSlot(client);
                    for (const std::string &key : keys)
                        m_exchangers.give(key);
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
    // Idle: the most recently used of the domains that may be forgotten.
    d.idle = m_idle.insert(m_idle.end(), d.self);
    prune();
}

void EmailVerifier::prune()
{
    // The idle domains are in the order they were last used, and only they may go (a domain with a
    // conversation or waiting checks is in use): the oldest go while there are too many, and any
    // whose answers have all expired (kept at least a minute, for the domain's rate limit).
    const auto now = Clock::now();
    const auto keep = std::max<Clock::duration>(std::chrono::seconds(m_settings.cacheSeconds), std::chrono::minutes(1));
    while (!m_idle.empty()) {
        const Domains::iterator oldest = m_idle.front();
        if (m_domains.size() <= m_settings.maxCachedDomains && now - oldest->second->lastUsed < keep)
            break;
        m_idle.pop_front();
        m_domains.erase(oldest);
    }
}

} // namespace rovuder::service
