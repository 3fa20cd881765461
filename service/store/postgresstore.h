#pragma once

#include "store/connectionpool.h"
#include "store/store.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rovuder::service {

// The shared engine: a PostgreSQL database that several service instances may use at once.
// A small pool of libpq connections, each serving one thread at a time with its own prepared
// statements. A connection the server dropped (restart, termination) is re-established when it
// is next leased, so a restarted database costs at most the requests that were in flight.
class PostgresStore : public Store
{
public:
    static constexpr int connectTimeoutSeconds = 10;

    // conninfo: a libpq keyword string or URI; it may hold a password, so it is never printed.
    // Brings the schema up to date under an advisory lock, so instances starting together
    // apply each step once.
    explicit PostgresStore(const std::string &conninfo, std::size_t connections = 4);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore &) = delete;
    PostgresStore &operator=(const PostgresStore &) = delete;

    // "PostgreSQL NAME on HOST" for messages: no user, no password.
    std::string describe() const { return m_description; }
    static std::string describeConninfo(const std::string &conninfo);

    int schemaVersion() override;
    std::optional<std::string> healthProblem() override;

    std::int64_t createUser(const std::string &displayName, const TokenHash &token) override;
    bool setUserToken(std::int64_t userId, const TokenHash &token) override;
    std::optional<User> userByToken(const TokenHash &token) override;
    std::optional<User> userById(std::int64_t id) override;
    std::optional<User> userByDisplayName(const std::string &name) override;
    bool setDisplayName(std::int64_t userId, const std::string &name) override;
    std::optional<std::string> setPicture(std::int64_t userId, const std::string &file) override;
    bool pictureInUse(const std::string &file) override;
    bool keepsPictures() const override { return true; }
    std::optional<std::string> setPictureWithBytes(std::int64_t userId, const std::string &name,
                                                   const std::string &contentType, std::string_view bytes) override;
    bool addPictureBytes(const std::string &name, const std::string &contentType, std::string_view bytes) override;
    std::optional<std::string> pictureBytes(const std::string &name) override;
    std::vector<std::string> picturesInUse() override;
    bool keepsEmailLedger() const override { return true; }
    std::map<std::string, EmailLedger::Kept> emailAnswers(const std::string &domain,
                                                          const std::vector<std::string> &keys) override;
    void keepEmailAnswer(const std::string &domain, const std::string &key, const std::string &value,
                         std::chrono::seconds life) override;
    bool claimEmailConversation(const std::string &domain, int perMinute) override;

    void putDirectoryEntry(const DirectoryEntry &entry) override;
    std::optional<DirectoryEntry> directoryEntry(const std::string &e164) override;
    void addSpamReport(const SpamReport &report) override;
    std::vector<SpamReport> spamReports(const std::string &e164) override;
    // The directory entry and the rest in two round trips, as a lookup did before votes.
    NumberRecord numberRecord(const std::string &e164, const RecordOptions &options = {}) override;

    std::vector<SpamCategory> spamCategories() override;
    bool addSpamCategory(const SpamCategory &category) override;
    VoteOutcome recordSpamVote(std::int64_t userId, const std::string &e164, const std::string &category,
                               std::int64_t votedAt, int perDay) override;
    bool withdrawSpamVote(std::int64_t userId, const std::string &e164) override;
    std::optional<SpamVote> spamVote(std::int64_t userId, const std::string &e164) override;

    std::optional<std::string> setting(const std::string &key) override;
    void setSetting(const std::string &key, const std::string &value) override;

private:
    // Defined in the .cpp: a connection with its prepared statements, one statement run, a
    // transaction.
    struct Connection;
    class Query;
    class Transaction;
    using Lease = ConnectionPool<Connection>::Lease;

    std::unique_ptr<Connection> open() const;
    static void migrate(Connection &connection);
    // Makes file the user's picture, with alongside's statements in the same transaction; the
    // replaced picture's kept bytes are deleted with it. Returns the replaced one.
    std::optional<std::string> replacePicture(std::int64_t userId, const std::string &file,
                                              const std::function<void(Connection &)> &alongside);

    std::string m_conninfo;
    std::string m_description;
    ConnectionPool<Connection> m_pool;
    static constexpr std::chrono::steady_clock::rep kNeverPurged =
        std::numeric_limits<std::chrono::steady_clock::rep>::min();
    std::atomic<std::chrono::steady_clock::rep> m_lastPurge{kNeverPurged}; // of expired e-mail answers
    std::atomic<std::int64_t> m_votePurgedDay{0};                          // of past days' vote counts
    // The health check's own connection, opened with short time limits: a full pool or a
    // stalled server must not hold the answer.
    struct HealthConnection;
    std::mutex m_healthMutex;
    std::unique_ptr<HealthConnection> m_health;
};

} // namespace rovuder::service
