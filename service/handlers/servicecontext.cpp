/*
 * Sets up what the handlers share, runs the health check and shuts the pools down in order.
 * Handlers post blocking work to one of two pools, and health checks have a third, so busy workers
 * cannot delay them. The health state is guarded by one mutex, and replies are sent only after it
 * is released. After stop the e-mail verifier is gone, so handlers must no longer be called.
 */
#include "handlers/servicecontext.h"

#include "store/store.h"
#include "store/storeemailledger.h"
#include "verdicts/phoneanalyzer.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

namespace rovuder::service {

namespace {
// hardware_concurrency may return 0 when the count is unknown; the floor of 2 covers that and
// single-core machines.
unsigned poolSize(int workers)
{
    return workers > 0 ? unsigned(workers) : std::max(2u, std::thread::hardware_concurrency());
}
} // namespace

// The pools are sized from m_settings, not from the parameter, which has been moved from by then;
// this relies on m_settings being declared before them. A pictureWorkers of 0 or less becomes 1.
ServiceContext::ServiceContext(ServiceSettings settings, Store &store, PictureStore &pictures,
                               const PhoneAnalyzer &phones, LogSink log)
    : m_settings(std::move(settings)), m_store(store), m_pictures(pictures), m_phones(phones), m_log(std::move(log)),
      m_pool(poolSize(m_settings.workers)), m_picturePool(unsigned(std::max(1, m_settings.pictureWorkers)))
{
    // The list never changes while the service runs: built once, shared by every reply.
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (const CountryCode &c : m_phones.countryCodes(m_settings.homeRegion))
        data.push_back({{"country_code", c.regionCode}, {"isd_code", c.isdCode}, {"country_name", c.name}});
    // Invalid UTF-8 is replaced; the default handler would throw and construction would fail.
    m_countryCodes = std::make_shared<const std::string>(
        nlohmann::ordered_json{{"success", "1"}, {"message", "Dialling codes"}, {"data", std::move(data)}}.dump(
            -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    // On a database that instances share, so are e-mail answers and each domain's rate limit.
    if (m_store.keepsEmailLedger())
        m_emailLedger = std::make_unique<StoreEmailLedger>(m_store);
    // The ledger pointer is null when the store keeps none; ownership stays with this object.
    m_emails =
        std::make_unique<EmailVerifier>(m_settings.email, EmailLists::load(m_settings.emailLists), m_emailLedger.get());
}

ServiceContext::~ServiceContext() { stop(); }

// Work still queued is dropped, while join waits for what is running. The verifier goes last, when
// no pool task can still use it. A second call, such as the destructor's, does no harm.
void ServiceContext::stop()
{
    m_healthPool.stop();
    m_healthPool.join();
    m_picturePool.stop();
    m_picturePool.join();
    m_pool.stop();
    m_pool.join();
    m_emails.reset();
}

namespace {
Response healthReply(bool healthy)
{
    static const auto ok = std::make_shared<const std::string>(R"({"status":"ok"})");
    static const auto unavailable = std::make_shared<const std::string>(R"({"status":"unavailable"})");
    Response r;
    r.status = healthy ? 200 : 503;
    r.body = healthy ? ok : unavailable;
    r.headers = {{"Cache-Control", "no-store"}};
    return r;
}
} // namespace

// The deadline and the database's answer race for each waiter; exchange lets the first one reply
// and makes the other do nothing.
struct ServiceContext::HealthWaiter {
    Respond respond;
    std::atomic_bool answered{false};
    void answer(bool healthy)
    {
        if (!answered.exchange(true))
            respond(healthReply(healthy));
    }
};

void ServiceContext::checkHealth(Respond respond)
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(m_healthMutex);
    // Failures are reused as well as successes. At the default 1000 ms an answer 999 ms old
    // serves, one 1000 ms old does not.
    if (m_healthy && Clock::now() - m_healthyAt < m_settings.healthReuse) {
        const bool healthy = *m_healthy;
        lock.unlock();
        return respond(healthReply(healthy));
    }
    auto waiter = std::make_shared<HealthWaiter>();
    waiter->respond = std::move(respond);
    m_healthWaiting.push_back(waiter);
    // Set under the same lock that queued the waiter: only the request that finds the flag false
    // asks, and the others wait for its answer.
    const bool ask = !std::exchange(m_healthAsking, true);
    lock.unlock();

    // Unanswered by then: the database is not answering in time.
    auto timer = std::make_shared<boost::asio::steady_timer>(m_healthPool.get_executor(), Store::healthLimit);
    // The handler holds the timer itself, which would otherwise be destroyed, and so cancelled, on
    // return.
    timer->async_wait([timer, waiter](const boost::system::error_code &) { waiter->answer(false); });
    if (!ask)
        return;
    boost::asio::post(m_healthPool, [this] {
        std::optional<std::string> problem;
        // An exception let through here would leave m_healthAsking true, and the database would
        // never be asked again.
        try {
            problem = m_store.healthProblem();
        } catch (const std::exception &e) {
            problem = e.what();
        }
        if (problem)
            m_log("rovuder-service: health check: the database did not answer: " + oneLine(*problem));
        std::unique_lock lock(m_healthMutex);
        m_healthy = !problem;
        m_healthyAt = Clock::now();
        m_healthAsking = false;
        // Taken in the same locked step that stores the answer, so a request either is in this
        // list or sees the new state.
        const auto waiting = std::exchange(m_healthWaiting, {});
        lock.unlock();
        for (const auto &w : waiting)
            w->answer(!problem);
    });
}

std::string ServiceContext::pictureUrl(const std::string &file) const
{
    // The path must match mediaPrefix, under which the pictures are served.
    return m_settings.publicUrl + "/media/" + file;
}

Response ServiceContext::reply(int status, const nlohmann::ordered_json &body)
{
    Response r;
    r.status = status;
    // Names from clients or the store may hold invalid UTF-8, which is replaced instead of making
    // dump throw.
    r.body = std::make_shared<const std::string>(
        body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return r;
}

Response ServiceContext::failure(int status, const std::string &message) { return errorResponse(status, message); }

} // namespace rovuder::service
