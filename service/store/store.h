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

// A kind of spam that people's votes name, kept in the order operators added them.
struct SpamCategory {
    std::string id;
    std::string name;
};

// One person's vote on a number: a category id, or "not_spam".
struct SpamVote {
    std::string category;
    std::string name;         // the category's display name; empty for not_spam (or a category not kept)
    std::int64_t votedAt = 0; // Unix seconds
};

// People's votes on a number, summed rather than listed: a number may have millions of them.
// One sum per category, per side of the accounts' age when they voted (established: at least
// RecordOptions::establishedAge) and per week of voting; votes older than voteFoldAge before
// RecordOptions::now make one sum per category and side. So a number reads back at most
// (categories + 1) x 2 x 54 sums.
struct VoteSum {
    std::string category;
    bool established = false;
    std::int64_t votes = 0;
    std::int64_t votedAtSum = 0;    // Unix seconds
    std::int64_t accountAgeSum = 0; // seconds, at the time of each vote (0 for an account made later)
};
inline constexpr std::int64_t voteWeekSeconds = 7 * 86400;
inline constexpr std::int64_t voteFoldAge = 52 * voteWeekSeconds;

struct RecordOptions {
    std::int64_t now = 0;
    std::int64_t establishedAge = 0;
    std::optional<std::int64_t> voter; // whose own vote to read as well
};

// What a number's report is made of.
struct NumberRecord {
    std::optional<DirectoryEntry> entry;
    std::vector<SpamReport> reports;
    std::vector<VoteSum> votes;
    std::vector<SpamCategory> categories; // every kept one, to name the verdict's
    std::optional<SpamVote> voterVote;
};

enum class VoteOutcome { Recorded, OverDailyLimit };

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
    // Everything a lookup shows, read in as few goes as the engine can.
    virtual NumberRecord numberRecord(const std::string &e164, const RecordOptions &options = {}) = 0;

    virtual std::vector<SpamCategory> spamCategories() = 0; // in their kept order
    // Adds one at the end; false when its id is taken.
    virtual bool addSpamCategory(const SpamCategory &category) = 0;
    // A person's vote on a number replaces their earlier one. Each person may vote on perDay
    // numbers in a UTC day (votedAt's); changing a vote on a number already counted that day is
    // free, and a withdrawal gives nothing back.
    virtual VoteOutcome recordSpamVote(std::int64_t userId, const std::string &e164, const std::string &category,
                                       std::int64_t votedAt, int perDay) = 0;
    virtual bool withdrawSpamVote(std::int64_t userId, const std::string &e164) = 0; // false: there was none
    virtual std::optional<SpamVote> spamVote(std::int64_t userId, const std::string &e164) = 0;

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
