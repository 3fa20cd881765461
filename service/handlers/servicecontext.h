#pragma once

#include "email/emailverifier.h"
#include "http/httptypes.h"
#include "verdicts/imagecheck.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rovuder::service {

class PictureStore;
class Store;
class PhoneAnalyzer;

struct ServiceSettings {
    std::string publicUrl;  // origin that picture addresses are built on, without a trailing slash
    std::string uploadsDir; // where profile pictures are kept (the file picture store)
    std::string homeRegion = "GB";
    std::string minimumVersion = "1.0"; // a stored setting of the same name wins
    ImageLimits image;
    std::size_t maxNameBytes = 1000;
    int votesPerDay = 50;                        // numbers one person may report in a UTC day
    int workers = 0;                             // database and file work; 0: one per core
    int pictureWorkers = 1;                      // uploads are decoded here, so that lookups never wait behind one
    std::chrono::milliseconds healthReuse{1000}; // how long a health answer serves (0: each check asks)
    EmailSettings email;
    std::string emailLists; // the folder of the disposable-domain and role-account lists
};

// What every handler shares: settings, storage, verdicts and the worker pool on which blocking
// work (database, files) runs, so the I/O threads never wait for it.
class ServiceContext
{
public:
    ServiceContext(ServiceSettings settings, Store &store, PictureStore &pictures, const PhoneAnalyzer &phones,
                   LogSink log);
    ~ServiceContext();

    const ServiceSettings &settings() const { return m_settings; }
    Store &store() { return m_store; }
    PictureStore &pictures() { return m_pictures; }
    const PhoneAnalyzer &phones() const { return m_phones; }
    EmailVerifier &emails() { return *m_emails; }

    // Runs work on the pool; an exception becomes a 500 reply.
    template <typename Work> void offload(Respond respond, Work work)
    {
        offloadTo(m_pool, std::move(respond), std::move(work));
    }
    // The same on the pool that decodes uploaded pictures.
    template <typename Work> void offloadPicture(Respond respond, Work work)
    {
        offloadTo(m_picturePool, std::move(respond), std::move(work));
    }

    // Answers GET /healthz: 200 when the database answered, 503 otherwise, within the store's
    // health limit whatever the database does. One question at a time goes to the database, on
    // threads of its own (so busy workers do not hold it), shared by every request that comes
    // meanwhile, and its answer serves for the settings' healthReuse: checks, open to anyone,
    // cost little.
    void checkHealth(Respond respond);

    std::string pictureUrl(const std::string &file) const;
    const std::shared_ptr<const std::string> &countryCodesBody() const { return m_countryCodes; }

    void stop();

    static Response reply(int status, const nlohmann::ordered_json &body);
    static Response failure(int status, const std::string &message);

private:
    template <typename Work> void offloadTo(boost::asio::thread_pool &pool, Respond respond, Work work)
    {
        boost::asio::post(pool, [this, respond = std::move(respond), work = std::move(work)]() mutable {
            try {
                work(respond);
            } catch (const std::exception &e) {
                respond(handlerFailed(m_log, e.what()));
            }
        });
    }

    ServiceSettings m_settings;
    Store &m_store;
    PictureStore &m_pictures;
    const PhoneAnalyzer &m_phones;
    LogSink m_log;
    boost::asio::thread_pool m_pool;
    boost::asio::thread_pool m_picturePool;
    std::shared_ptr<const std::string> m_countryCodes;
    std::unique_ptr<EmailLedger> m_emailLedger; // before m_emails, which uses it
    std::unique_ptr<EmailVerifier> m_emails;

    struct HealthWaiter;
    boost::asio::thread_pool m_healthPool{2}; // one question, and the waiters' deadlines
    std::mutex m_healthMutex;
    bool m_healthAsking = false;
    std::vector<std::shared_ptr<HealthWaiter>> m_healthWaiting;
    std::optional<bool> m_healthy;
    std::chrono::steady_clock::time_point m_healthyAt;
};

} // namespace rovuder::service
