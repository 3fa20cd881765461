/*
 * Passes each ledger call straight to a Store and holds no answers or counts itself, adding no
 * locking or error handling.
 */
#pragma once

#include "email/emailledger.h"
#include "store/store.h"

namespace rovuder::service {

// E-mail verification's ledger in a database that the service's instances share.
class StoreEmailLedger : public EmailLedger
{
public:
    // Doesn't check keepsEmailLedger(): with an engine that keeps Store's default methods, the
    // first call throws StoreError, not this constructor.
    explicit StoreEmailLedger(Store &store) : m_store(store) {}

    std::map<std::string, Kept> answers(const std::string &domain, const std::vector<std::string> &keys) override
    {
        return m_store.emailAnswers(domain, keys);
    }
    void keep(const std::string &domain, const std::string &key, const std::string &value,
              std::chrono::seconds life) override
    {
        m_store.keepEmailAnswer(domain, key, value, life);
    }
    bool claimConversation(const std::string &domain, int perMinute) override
    {
        return m_store.claimEmailConversation(domain, perMinute);
    }

private:
    // Borrowed, not owned: the store must outlive this ledger.
    Store &m_store;
};

} // namespace rovuder::service
