#include "handlers/servicecontext.h"

#include "store/store.h"
#include "verdicts/phoneanalyzer.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace rovuder::service {

namespace {
unsigned poolSize(int workers)
{
    return workers > 0 ? unsigned(workers) : std::max(2u, std::thread::hardware_concurrency());
}
} // namespace

ServiceContext::ServiceContext(ServiceSettings settings, Store &store, PictureStore &pictures,
                               const PhoneAnalyzer &phones, LogSink log)
    : m_settings(std::move(settings)), m_store(store), m_pictures(pictures), m_phones(phones), m_log(std::move(log)),
      m_pool(poolSize(m_settings.workers)), m_picturePool(unsigned(std::max(1, m_settings.pictureWorkers)))
{
    // The list never changes while the service runs: built once, shared by every reply.
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (const CountryCode &c : m_phones.countryCodes(m_settings.homeRegion))
        data.push_back({{"country_code", c.regionCode}, {"isd_code", c.isdCode}, {"country_name", c.name}});
    m_countryCodes = std::make_shared<const std::string>(
        nlohmann::ordered_json{{"success", "1"}, {"message", "Dialling codes"}, {"data", std::move(data)}}.dump(
            -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    m_emails = std::make_unique<EmailVerifier>(m_settings.email, EmailLists::load(m_settings.emailLists));
}

ServiceContext::~ServiceContext() { stop(); }

void ServiceContext::stop()
{
    m_picturePool.stop();
    m_picturePool.join();
    m_pool.stop();
    m_pool.join();
    m_emails.reset();
}

std::string ServiceContext::pictureUrl(const std::string &file) const
{
    return m_settings.publicUrl + "/media/" + file;
}

Response ServiceContext::reply(int status, const nlohmann::ordered_json &body)
{
    Response r;
    r.status = status;
    r.body = std::make_shared<const std::string>(
        body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return r;
}

Response ServiceContext::failure(int status, const std::string &message) { return errorResponse(status, message); }

} // namespace rovuder::service
