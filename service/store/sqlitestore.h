#pragma once

#include "store/connectionpool.h"
#include "store/store.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rovuder::service {

// The embedded engine: one database file in WAL mode, reached through a small pool of
// connections so that reads run side by side; each connection serves one thread at a time and
// keeps its prepared statements. Writers of this process queue on a mutex (SQLite admits one
// writer at a time anyway); other processes are waited for up to the busy timeout.
class SqliteStore : public Store
{
public:
    static constexpr int busyTimeoutMs = 5000;

    // Opens (or creates) the database and brings its schema up to date. ":memory:" works with
    // a single connection, since each in-memory connection would be a database of its own.
    explicit SqliteStore(const std::string &path, std::size_t connections = 4);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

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
    std::vector<std::string> picturesInUse() override;

    void putDirectoryEntry(const DirectoryEntry &entry) override;
    std::optional<DirectoryEntry> directoryEntry(const std::string &e164) override;
    void addSpamReport(const SpamReport &report) override;
    std::vector<SpamReport> spamReports(const std::string &e164) override;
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
    // Defined in the .cpp: a database handle with its statements, one statement run, a
    // transaction.
    struct Connection;
    class Query;
    class Transaction;
    using Lease = ConnectionPool<Connection>::Lease;

    std::unique_ptr<Connection> open() const;
    static void migrate(Connection &connection);
    static std::optional<DirectoryEntry> readEntry(Connection &c, const std::string &e164);
    static std::vector<SpamReport> readReports(Connection &c, const std::string &e164);
    static std::vector<SpamCategory> readCategories(Connection &c);
    static std::optional<SpamVote> readVote(Connection &c, std::int64_t userId, const std::string &e164);

    std::string m_path;
    ConnectionPool<Connection> m_pool;
    std::mutex m_writeMutex;
    std::int64_t m_votePurgedDay = 0; // under m_writeMutex
};

} // namespace rovuder::service
