#pragma once

#include "email/emailledger.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rovuder::service {

using TokenHash = std::array<unsigned char, 32>; // SHA-256 of the token text

struct User {
    std::int64_t id = 0;
    std::string displayName;
    std::optional<std::string> picture; // the picture's name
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

    // Pictures' bytes kept in the database itself, so that instances on several machines share
    // them; only an engine made for that keeps them (keepsPictures), the others throw.
    virtual bool keepsPictures() const { return false; }
    // In one transaction: keeps the bytes under name, makes it the user's picture and deletes the
    // bytes of the one it replaces. Returns the replaced name, nullopt when none (or no such user).
    virtual std::optional<std::string> setPictureWithBytes(std::int64_t userId, const std::string &name,
                                                           const std::string &contentType, std::string_view bytes);
    // Keeps bytes under name, when a profile names it and none are kept already (else false);
    // for moving a folder in.
    virtual bool addPictureBytes(const std::string &name, const std::string &contentType, std::string_view bytes);
    virtual std::optional<std::string> pictureBytes(const std::string &name);
    // Every picture some user has, without repeats.
    virtual std::vector<std::string> picturesInUse() = 0;

    // E-mail verification's shared answers and conversation counts (see EmailLedger), for engines
    // that several instances share (keepsEmailLedger); the others throw.
    virtual bool keepsEmailLedger() const { return false; }
    virtual std::map<std::string, EmailLedger::Kept> emailAnswers(const std::string &domain,
                                                                  const std::vector<std::string> &keys);
    virtual void keepEmailAnswer(const std::string &domain, const std::string &key, const std::string &value,
                                 std::chrono::seconds life);
    virtual bool claimEmailConversation(const std::string &domain, int perMinute);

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

inline std::optional<std::string> Store::setPictureWithBytes(std::int64_t, const std::string &, const std::string &,
                                                             std::string_view)
{
    throw StoreError("This database keeps no pictures.");
}

inline bool Store::addPictureBytes(const std::string &, const std::string &, std::string_view)
{
    throw StoreError("This database keeps no pictures.");
}

inline std::optional<std::string> Store::pictureBytes(const std::string &)
{
    throw StoreError("This database keeps no pictures.");
}

inline std::map<std::string, EmailLedger::Kept> Store::emailAnswers(const std::string &,
                                                                    const std::vector<std::string> &)
{
    throw StoreError("This database keeps no e-mail answers.");
}

inline void Store::keepEmailAnswer(const std::string &, const std::string &, const std::string &, std::chrono::seconds)
{
    throw StoreError("This database keeps no e-mail answers.");
}

inline bool Store::claimEmailConversation(const std::string &, int)
{
    throw StoreError("This database keeps no e-mail answers.");
}

} // namespace rovuder::service
