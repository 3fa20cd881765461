#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rovuder::service {

using TokenHash = std::array<unsigned char, 32>; // SHA-256 of the token text

struct User {
    std::int64_t id = 0;
    std::string displayName;
    std::optional<std::string> picture; // stored file name under the uploads folder
};

struct DirectoryAddress {
    std::string address;
    std::string type; // "home", "work", "billing", …
};

struct DirectoryEntry {
    std::string number; // E.164
    std::string holderName;
    std::string kind; // "Business", "Personal", … (may be empty)
    std::vector<DirectoryAddress> addresses;
    std::vector<std::string> badges;
};

struct SpamReport {
    std::string number; // E.164
    std::string category;
    std::int64_t reportedAt = 0; // Unix seconds
};

// What a number's report is made of.
struct NumberRecord {
    std::optional<DirectoryEntry> entry;
    std::vector<SpamReport> reports;
};

// The service's storage. Engines implement it; handlers see nothing else. Every method is safe to
// call from several threads at once and throws StoreError when the engine fails.
class Store
{
public:
    virtual ~Store() = default;

    virtual int schemaVersion() = 0;

    // Whether the database answers a trivial query now, within healthLimit: nullopt when it did,
    // else what went wrong (for the log only). Never throws.
    static constexpr std::chrono::seconds healthLimit{2};
    virtual std::optional<std::string> healthProblem() = 0;

    virtual std::int64_t createUser(const std::string &displayName, const TokenHash &token) = 0;
    // Replaces a user's token (the old one stops working); false when there is no such user.
    virtual bool setUserToken(std::int64_t userId, const TokenHash &token) = 0;
    virtual std::optional<User> userByToken(const TokenHash &token) = 0;
    virtual std::optional<User> userById(std::int64_t id) = 0;
    virtual std::optional<User> userByDisplayName(const std::string &name) = 0; // first made of that name
    virtual bool setDisplayName(std::int64_t userId, const std::string &name) = 0;
    // Sets the picture file; returns the one it replaced (so the caller can remove it).
    virtual std::optional<std::string> setPicture(std::int64_t userId, const std::string &file) = 0;
    // Whether any user's picture is this file (for serving and for cleaning up orphans).
    virtual bool pictureInUse(const std::string &file) = 0;

    virtual void putDirectoryEntry(const DirectoryEntry &entry) = 0; // insert or replace whole
    virtual std::optional<DirectoryEntry> directoryEntry(const std::string &e164) = 0;
    virtual void addSpamReport(const SpamReport &report) = 0;
    virtual std::vector<SpamReport> spamReports(const std::string &e164) = 0;
    // Both of the above; an engine may read them in one go.
    virtual NumberRecord numberRecord(const std::string &e164) { return {directoryEntry(e164), spamReports(e164)}; }

    virtual std::optional<std::string> setting(const std::string &key) = 0;
    virtual void setSetting(const std::string &key, const std::string &value) = 0;
};

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace rovuder::service
