#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace rovuder::service {

// What e-mail verification shares with the service's other instances: the answers it learned,
// with their expiry, and how many conversations each domain's servers had in the last minute.
// Calls block (they go to the database) and throw when it fails; the verifier makes them on
// threads of their own.
class EmailLedger
{
public:
    struct Kept {
        std::string value;
        std::chrono::seconds left{0}; // until it expires
    };

    virtual ~EmailLedger() = default;
    // Those of keys that are kept for domain and have not expired.
    virtual std::map<std::string, Kept> answers(const std::string &domain, const std::vector<std::string> &keys) = 0;
    // Keeps value for life (replacing what was kept); a life of 0 forgets it.
    virtual void keep(const std::string &domain, const std::string &key, const std::string &value,
                      std::chrono::seconds life) = 0;
    // Counts a conversation with domain's servers now, unless perMinute were begun in the last
    // minute by any instance: then false, and nothing is counted.
    virtual bool claimConversation(const std::string &domain, int perMinute) = 0;
};

} // namespace rovuder::service
