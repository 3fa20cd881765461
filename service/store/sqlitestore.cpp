/*
 * Keeps users, their pictures' names, directory entries, spam reports, spam votes and settings in
 * one SQLite database file. The constructor opens a first connection, brings the schema up to date
 * and puts that connection in the pool. After that each public operation leases a connection and
 * runs prepared statements on it through Query, with Transaction around steps that must succeed or
 * be seen together. Writers also take m_writeMutex, after the lease and before any transaction.
 * Errors from SQLite surface as StoreError, except in the health check, which turns them into
 * text.
 */
#include "store/sqlitestore.h"

#include "store/migrations.h"
#include "store/tokens.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace rovuder::service {

namespace {

[[noreturn]] void fail(sqlite3 *db, std::string_view doing)
{
    // sqlite3_errmsg describes the connection's latest call, so this must run before anything else
    // touches the connection. The handle is null only when SQLite could not allocate one.
    throw StoreError(std::string(doing) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Turning a database's journal to WAL needs the file to itself, and SQLite answers "busy" at once,
// without its busy handler, while another connection holds it: another instance starting on the
// same new database at that moment. Tried again within the time any other statement would wait.
void useWriteAheadLog(sqlite3 *db, std::chrono::milliseconds patience)
{
    using Clock = std::chrono::steady_clock;
    // One deadline covers all attempts, so retries share the patience rather than each getting it
    // anew.
    const auto until = Clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // A timeout of zero or less would switch the busy handler off, hence the floor of 1 ms
        // when the time left rounds down to nothing.
        sqlite3_busy_timeout(db, int(std::max<std::int64_t>(left.count(), 1)));
        const int result = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        if (result == SQLITE_OK)
            break;
        // With extended result codes on, the low byte still holds the primary code: 517
        // (SQLITE_BUSY_SNAPSHOT) & 0xff is 5, SQLITE_BUSY. Other errors end the loop at once,
        // since waiting would not cure them.
        if ((result & 0xff) != SQLITE_BUSY || Clock::now() >= until)
            fail(db, "Running SQL");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop leaves only the remaining time set as the timeout; later statements on this
    // connection need the full one back.
    sqlite3_busy_timeout(db, int(patience.count()));
}

// Every statement the engine runs; the texts double as keys of each connection's cache.
constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kBeginImmediate = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
// On an empty table MAX still yields one row, holding NULL, which integer() reads as 0.
constexpr std::string_view kSelectVersion = "SELECT MAX(version) FROM schema_version";
constexpr std::string_view kClearVersion = "DELETE FROM schema_version";
constexpr std::string_view kInsertVersion = "INSERT INTO schema_version (version) VALUES (?1)";
constexpr std::string_view kInsertUser = "INSERT INTO users (display_name, token_hash, created_at) VALUES (?1, ?2, ?3)";
// The numbered parameters follow the caller's order, not the text's: ?1 is the user's id in each
// of the UPDATE statements on users.
constexpr std::string_view kUpdateToken = "UPDATE users SET token_hash = ?2 WHERE id = ?1";
constexpr std::string_view kUserByToken =
    "SELECT id, display_name, picture, token_hash FROM users WHERE token_hash = ?1";
// Query::user() reads columns 0 to 2 by position, so every user SELECT must begin with id,
// display_name, picture in this order.
constexpr std::string_view kUserById = "SELECT id, display_name, picture FROM users WHERE id = ?1";
// Several users may match one name; the lowest id wins, so the answer is stable.
constexpr std::string_view kUserByName =
    "SELECT id, display_name, picture FROM users WHERE display_name = ?1 ORDER BY id LIMIT 1";
constexpr std::string_view kUpdateName = "UPDATE users SET display_name = ?2 WHERE id = ?1";
constexpr std::string_view kSelectPicture = "SELECT picture FROM users WHERE id = ?1";
constexpr std::string_view kUpdatePicture = "UPDATE users SET picture = ?2 WHERE id = ?1";
constexpr std::string_view kPictureInUse = "SELECT 1 FROM users WHERE picture = ?1 LIMIT 1";
constexpr std::string_view kPicturesInUse = "SELECT DISTINCT picture FROM users WHERE picture IS NOT NULL";
constexpr std::string_view kUpsertEntry =
    "INSERT INTO directory (number, holder_name, kind) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (number) DO UPDATE SET holder_name = excluded.holder_name, kind = excluded.kind";
constexpr std::string_view kDeleteAddresses = "DELETE FROM directory_addresses WHERE number = ?1";
constexpr std::string_view kDeleteBadges = "DELETE FROM directory_badges WHERE number = ?1";
constexpr std::string_view kInsertAddress =
    "INSERT INTO directory_addresses (number, position, address, type) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kInsertBadge = "INSERT INTO directory_badges (number, position, badge) VALUES (?1, ?2, ?3)";
constexpr std::string_view kSelectEntry = "SELECT holder_name, kind FROM directory WHERE number = ?1";
constexpr std::string_view kSelectAddresses =
    "SELECT address, type FROM directory_addresses WHERE number = ?1 ORDER BY position";
constexpr std::string_view kSelectBadges = "SELECT badge FROM directory_badges WHERE number = ?1 ORDER BY position";
constexpr std::string_view kInsertReport =
    "INSERT INTO spam_reports (number, category, reported_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kSelectReports =
    "SELECT number, category, reported_at FROM spam_reports WHERE number = ?1 ORDER BY reported_at, id";
constexpr std::string_view kSelectCategories = "SELECT id, name FROM spam_categories ORDER BY position, id";
// The aggregate gives one row even for an empty table, so the first category gets position 0 + 1 =
// 1, and after a highest position of 7 the next gets 8. "WHERE true" keeps SQLite's parser from
// taking ON CONFLICT for a join condition. An id already present changes nothing, which
// addSpamCategory reports as false.
constexpr std::string_view kInsertCategory =
    "INSERT INTO spam_categories (id, name, position) "
    "SELECT ?1, ?2, COALESCE(MAX(position), 0) + 1 FROM spam_categories WHERE true ON CONFLICT (id) DO NOTHING";
static_assert(voteWeekSeconds == 604800, "the vote sums spell the week out");
// Summed per category, side of establishedAge (?3) and week; everything before ?2 in one week.
constexpr std::string_view kSumVotes =
    "SELECT v.category, v.voted_at - u.created_at >= ?3, COUNT(*), SUM(v.voted_at), "
    "SUM(MAX(v.voted_at - u.created_at, 0)) FROM spam_votes v JOIN users u ON u.id = v.user_id "
    "WHERE v.number = ?1 GROUP BY v.category, 2, MAX(v.voted_at, ?2) / 604800";
// The LEFT JOIN keeps a vote whose category has no row in spam_categories; its name then comes
// back empty.
constexpr std::string_view kSelectVote =
    "SELECT v.category, COALESCE(c.name, ''), v.voted_at FROM spam_votes v "
    "LEFT JOIN spam_categories c ON c.id = v.category WHERE v.user_id = ?1 AND v.number = ?2";
// Doing nothing on conflict leaves the change count at 0, which is how recordSpamVote tells a
// repeated vote from a new one.
constexpr std::string_view kCountDay =
    "INSERT INTO spam_vote_days (user_id, voted_on, number) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING";
constexpr std::string_view kVotesOfDay = "SELECT COUNT(*) FROM spam_vote_days WHERE user_id = ?1 AND voted_on = ?2";
constexpr std::string_view kPurgeDays = "DELETE FROM spam_vote_days WHERE voted_on < ?1";
constexpr std::string_view kUpsertVote =
    "INSERT INTO spam_votes (user_id, number, category, voted_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (user_id, number) DO UPDATE SET category = excluded.category, voted_at = excluded.voted_at";
constexpr std::string_view kDeleteVote = "DELETE FROM spam_votes WHERE user_id = ?1 AND number = ?2";
constexpr std::string_view kSelectSetting = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// Whole seconds, the unit kSumVotes needs when it subtracts created_at from a vote's time.
std::int64_t unixNow()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

// Owns one SQLite handle and the statements prepared on it. Statements belong to their handle and
// cannot be shared between connections.
struct SqliteStore::Connection {
    sqlite3 *m_db = nullptr;
    // The keys only point at the SQL text, so it must outlive the connection; the constants above
    // do.
    std::unordered_map<std::string_view, sqlite3_stmt *> m_statements;

    ~Connection()
    {
        // Statements go before the handle: sqlite3_close_v2 would otherwise keep the connection
        // alive until the last one is finalized. Closing a null handle does nothing, so a failed
        // open can be destroyed too.
        for (auto &[sql, statement] : m_statements)
            sqlite3_finalize(statement);
        sqlite3_close_v2(m_db);
    }

    // Returns the same statement for the same text on each call, so two Query objects for one text
    // must not be alive on one connection at once: they would share bindings and position.
    sqlite3_stmt *prepare(std::string_view sql)
    {
        auto found = m_statements.find(sql);
        if (found != m_statements.end())
            return found->second;
        sqlite3_stmt *statement = nullptr;
        // The length is passed explicitly, and the persistent flag tells SQLite that the statement
        // will be kept for a long time.
        if (sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr)
            != SQLITE_OK)
            fail(m_db, "Preparing a statement");
        m_statements.emplace(sql, statement);
        return statement;
    }

    // Runs text that may hold several statements, which a single prepared statement cannot, and
    // leaves the cache alone. Used for setup and migration.
    void exec(const std::string &sql)
    {
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(m_db, "Running SQL");
    }
};

// One run of a cached statement; resets it and drops its bindings when done.
class SqliteStore::Query
{
public:
    Query(Connection &c, std::string_view sql) : m_db(c.m_db), m_statement(c.prepare(sql)) {}
    // The reset matters even after a partial read: a statement left on a row would keep its read
    // transaction open when the connection returns to the pool. Its result is ignored because
    // step() has already thrown for a failed run.
    ~Query()
    {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    // Indexes start at 1, unlike result columns, which start at 0. SQLITE_TRANSIENT makes SQLite
    // copy the bytes, so the caller's value need not outlive the call.
    Query &bind(int index, std::string_view text)
    {
        // A null data pointer would bind NULL, not an empty text.
        check(sqlite3_bind_text64(m_statement, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
        return *this;
    }
    Query &bind(int index, std::int64_t value)
    {
        check(sqlite3_bind_int64(m_statement, index, value));
        return *this;
    }
    Query &bind(int index, const TokenHash &hash)
    {
        check(sqlite3_bind_blob(m_statement, index, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT));
        return *this;
    }

    // True while there is a row to read.
    bool step()
    {
        // Once this has returned false it must not be called again for the same run, because
        // SQLite would start the statement over.
        const int rc = sqlite3_step(m_statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail(m_db, "Running a statement");
        return false;
    }
    // One step completes an INSERT, UPDATE or DELETE without RETURNING, as well as BEGIN, COMMIT
    // and ROLLBACK.
    void run() { (void)step(); }
    // The count belongs to the connection's latest finished INSERT, UPDATE or DELETE, not to this
    // statement, so read it before running another write. An UPDATE counts matched rows even when
    // the value stays the same.
    std::int64_t changes() const { return sqlite3_changes64(m_db); }

    std::int64_t integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    bool isNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
    std::string text(int column) const
    {
        // The text is fetched before its size, since fetching may convert the value and change its
        // length. NULL becomes an empty string here; optionalText keeps the two apart.
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
        const int size = sqlite3_column_bytes(m_statement, column);
        return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    }
    std::optional<std::string> optionalText(int column) const
    {
        if (isNull(column))
            return std::nullopt;
        return text(column);
    }
    // Yields nothing for NULL or for a blob of another length, so the copy below fills the array
    // exactly.
    std::optional<TokenHash> hash(int column) const
    {
        const void *data = sqlite3_column_blob(m_statement, column);
        if (!data || sqlite3_column_bytes(m_statement, column) != static_cast<int>(TokenHash().size()))
            return std::nullopt;
        TokenHash hash;
        std::memcpy(hash.data(), data, hash.size());
        return hash;
    }
    User user() const { return User{integer(0), text(1), optionalText(2)}; }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            fail(m_db, "Binding a value");
    }

    sqlite3 *m_db;
    sqlite3_stmt *m_statement;
};

// Rolls back unless committed. Writers start IMMEDIATE so that a read never has to be upgraded
// to a write, which SQLite would refuse without waiting.
class SqliteStore::Transaction
{
public:
    enum Kind { Read, Write };
    Transaction(Connection &c, Kind kind) : m_connection(c)
    {
        Query(c, kind == Write ? kBeginImmediate : kBegin).run();
    }
    ~Transaction()
    {
        // SQLite rolls back by itself after some errors, such as a full disk. Autocommit is then
        // on again, and a second ROLLBACK would fail. A destructor must not throw, hence the
        // catch.
        if (m_open && !sqlite3_get_autocommit(m_connection.m_db)) {
            try {
                Query(m_connection, kRollback).run();
            } catch (const StoreError &) {
                // The connection is unusable either way; the caller already sees the first error.
            }
        }
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // If COMMIT throws, m_open stays true and the destructor rolls back. Queries that read rows
    // should be destroyed first, as an unfinished one would keep its snapshot open past the
    // commit.
    void commit()
    {
        Query(m_connection, kCommit).run();
        m_open = false;
    }

private:
    Connection &m_connection;
    bool m_open = true;
};

// Each connection to ":memory:" gets a separate, empty database, so that path is limited to a
// single connection whatever the caller asks for.
SqliteStore::SqliteStore(const std::string &path, std::size_t connections)
    : m_path(path), m_pool(path == ":memory:" ? 1 : connections, [this] { return open(); })
{
    // The migrated connection itself goes into the pool: for an in-memory database it is the only
    // one that has the tables. A failure here leaves the constructor by exception, before anything
    // can be leased.
    auto first = open();
    migrate(*first);
    m_pool.add(std::move(first));
}

// Defined here because destroying the pooled connections needs the complete Connection type.
SqliteStore::~SqliteStore() = default;

std::unique_ptr<SqliteStore::Connection> SqliteStore::open() const
{
    auto c = std::make_unique<Connection>();
    // NOMUTEX turns off SQLite's own locking of the connection, so it must serve one thread at a
    // time; that is what the lease is for.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // A failed open usually still yields a handle, which carries the message; the unique_ptr
    // closes it as the exception leaves.
    if (sqlite3_open_v2(m_path.c_str(), &c->m_db, flags, nullptr) != SQLITE_OK)
        fail(c->m_db, "Opening the database " + m_path);
    sqlite3_extended_result_codes(c->m_db, 1);
    sqlite3_busy_timeout(c->m_db, busyTimeoutMs);
    useWriteAheadLog(c->m_db, std::chrono::milliseconds(busyTimeoutMs));
    // In WAL mode NORMAL syncs at checkpoints rather than at each commit: a power cut may lose the
    // latest commits but does not corrupt the database.
    c->exec("PRAGMA synchronous = NORMAL");
    // SQLite keeps this setting per connection and cannot change it inside a transaction, so it is
    // set on each one at opening.
    c->exec("PRAGMA foreign_keys = ON");
    return c;
}

// Applies the missing steps in the list's order, each in its own transaction, so a failure keeps
// the steps already committed. With version 3 stored, steps 1 to 3 are skipped and step 4 runs.
void SqliteStore::migrate(Connection &c)
{
    c.exec(std::string(kSchemaVersionTable));
    for (const Migration &step : migrations()) {
        // The version is read under the write lock, so two processes starting together apply a step once.
        Transaction transaction(c, Transaction::Write);
        // Stays 0 for a new database, so every step with a positive version applies. The inner
        // block resets the SELECT before the schema is changed.
        std::int64_t current = 0;
        {
            Query q(c, kSelectVersion);
            if (q.step())
                current = q.integer(0);
        }
        // Leaving by exception rolls the transaction back, so a newer database is not altered by
        // any step.
        if (current > latestSchemaVersion())
            throw StoreError("The database's schema (version " + std::to_string(current)
                             + ") is newer than this service knows (version " + std::to_string(latestSchemaVersion())
                             + ")");
        // Skipping destroys the uncommitted transaction, which rolls back without having written
        // anything and frees the write lock.
        if (current >= step.version)
            continue;
        c.exec(migrationSql(step, SqlDialect::Sqlite));
        // The table holds one row, the current version, replaced in the same transaction as the
        // step. Schema and version therefore cannot disagree after a crash.
        Query(c, kClearVersion).run();
        Query(c, kInsertVersion).bind(1, std::int64_t(step.version)).run();
        transaction.commit();
    }
}

std::optional<std::string> SqliteStore::healthProblem()
{
    // The lease is taken inside the try, so failing to get a connection is also reported as text
    // rather than thrown.
    try {
        // A read of the file itself: a reader never waits for a writer in WAL mode.
        Lease c = m_pool.acquire();
        Query q(*c, kSelectVersion);
        // Only success matters; the version read is ignored, and a failure throws.
        q.step();
        return std::nullopt;
    } catch (const std::exception &e) {
        return std::string(e.what());
    }
}

int SqliteStore::schemaVersion()
{
    Lease c = m_pool.acquire();
    Query q(*c, kSelectVersion);
    return q.step() ? static_cast<int>(q.integer(0)) : 0;
}

std::int64_t SqliteStore::createUser(const std::string &displayName, const TokenHash &token)
{
    Lease c = m_pool.acquire();
    // Writers in this process queue here instead of competing for SQLite's single write lock;
    // other processes are still waited for through the busy timeout. Every writer takes the lease
    // first and the mutex second, and a new one should keep that order.
    std::lock_guard write(m_writeMutex);
    Query(*c, kInsertUser).bind(1, displayName).bind(2, token).bind(3, unixNow()).run();
    // SQLite keeps the last row id per connection, and the lease holds this one, so inserts on
    // other connections cannot change the answer.
    return sqlite3_last_insert_rowid((*c).m_db);
}

bool SqliteStore::setUserToken(std::int64_t userId, const TokenHash &token)
{
    Lease c = m_pool.acquire();
    std::lock_guard write(m_writeMutex);
    Query q(*c, kUpdateToken);
    q.bind(1, userId).bind(2, token).run();
    // Matched rows are counted, so setting the same token again is still true; false means that no
    // user has this id.
    return q.changes() > 0;
}

std::optional<User> SqliteStore::userByToken(const TokenHash &token)
{
    Lease c = m_pool.acquire();
    Query q(*c, kUserByToken);
    q.bind(1, token);
    if (!q.step())
        return std::nullopt;
    const std::optional<TokenHash> stored = q.hash(3);
    // The hash read back is compared once more in code, and a stored value of the wrong length
    // counts as no match.
    if (!stored || !sameHash(*stored, token))
        return std::nullopt;
    return q.user();
}

std::optional<User> SqliteStore::userById(std::int64_t id)
{
    Lease c = m_pool.acquire();
    Query q(*c, kUserById);
    q.bind(1, id);
    if (!q.step())
        return std::nullopt;
    return q.user();
}

std::optional<User> SqliteStore::userByDisplayName(const std::string &name)
{
    Lease c = m_pool.acquire();
    Query q(*c, kUserByName);
    q.bind(1, name);
    if (!q.step())
        return std::nullopt;
    return q.user();
}

bool SqliteStore::setDisplayName(std::int64_t userId, const std::string &name)
{
    Lease c = m_pool.acquire();
    std::lock_guard write(m_writeMutex);
    Query q(*c, kUpdateName);
    q.bind(1, userId).bind(2, name).run();
    return q.changes() > 0;
}

// Returns the name that was replaced. An empty result means either that the user had no picture or
// that there is no such user, in which case nothing is written.
std::optional<std::string> SqliteStore::setPicture(std::int64_t userId, const std::string &file)
{
    Lease c = m_pool.acquire();
    std::lock_guard write(m_writeMutex);
    // Reading the old name and writing the new one under one write lock means no other writer's
    // picture can slip in between and go unreported.
    Transaction transaction(*c, Transaction::Write);
    std::optional<std::string> previous;
    {
        Query q(*c, kSelectPicture);
        q.bind(1, userId);
        if (!q.step())
            return std::nullopt;
        previous = q.optionalText(0);
    }
    Query(*c, kUpdatePicture).bind(1, userId).bind(2, file).run();
    transaction.commit();
    return previous;
}

bool SqliteStore::pictureInUse(const std::string &file)
{
    Lease c = m_pool.acquire();
    // The temporary Query lives until the full expression ends, so the result is taken before the
    // statement is reset, and the reset comes before the lease is given back.
    return Query(*c, kPictureInUse).bind(1, file).step();
}

std::vector<std::string> SqliteStore::picturesInUse()
{
    Lease c = m_pool.acquire();
    Query q(*c, kPicturesInUse);
    std::vector<std::string> names;
    while (q.step())
        names.push_back(q.text(0));
    return names;
}

// Replaces the entry whole: old addresses and badges are deleted and the given ones inserted, so
// an empty list clears them. Readers see either the old entry or the new one.
void SqliteStore::putDirectoryEntry(const DirectoryEntry &entry)
{
    Lease c = m_pool.acquire();
    std::lock_guard write(m_writeMutex);
    Transaction transaction(*c, Transaction::Write);
    Query(*c, kUpsertEntry).bind(1, entry.number).bind(2, entry.holderName).bind(3, entry.kind).run();
    Query(*c, kDeleteAddresses).bind(1, entry.number).run();
    Query(*c, kDeleteBadges).bind(1, entry.number).run();
    // Positions count from 0 in list order, and the SELECTs sort by them, so lists come back in
    // the order given.
    std::int64_t position = 0;
    for (const DirectoryAddress &a : entry.addresses)
        Query(*c, kInsertAddress).bind(1, entry.number).bind(2, position++).bind(3, a.address).bind(4, a.type).run();
    position = 0;
    for (const std::string &badge : entry.badges)
        Query(*c, kInsertBadge).bind(1, entry.number).bind(2, position++).bind(3, badge).run();
    transaction.commit();
}

// Makes three separate reads and opens no transaction itself; the caller must hold one for them to
// agree. Without a directory row it returns nothing and skips the other two.
std::optional<DirectoryEntry> SqliteStore::readEntry(Connection &c, const std::string &e164)
{
    DirectoryEntry entry;
    entry.number = e164;
    {
        Query q(c, kSelectEntry);
        q.bind(1, e164);
        if (!q.step())
            return std::nullopt;
        entry.holderName = q.text(0);
        entry.kind = q.text(1);
    }
    {
        Query q(c, kSelectAddresses);
        q.bind(1, e164);
        while (q.step())
            entry.addresses.push_back({q.text(0), q.text(1)});
    }
    {
        Query q(c, kSelectBadges);
        q.bind(1, e164);
        while (q.step())
            entry.badges.push_back(q.text(0));
    }
    return entry;
}

std::vector<SpamReport> SqliteStore::readReports(Connection &c, const std::string &e164)
{
    Query q(c, kSelectReports);
    q.bind(1, e164);
    std::vector<SpamReport> reports;
    while (q.step())
        reports.push_back({q.text(0), q.text(1), q.integer(2)});
    return reports;
}

std::optional<DirectoryEntry> SqliteStore::directoryEntry(const std::string &e164)
{
    Lease c = m_pool.acquire();
    // One snapshot for the three reads, so a replacement in between is never half seen.
    Transaction transaction(*c, Transaction::Read);
    auto entry = readEntry(*c, e164);
    // Nothing was written; the commit just ends the snapshot. The queries inside readEntry are
    // already reset by now.
    transaction.commit();
    return entry;
}

void SqliteStore::addSpamReport(const SpamReport &report)
{
    Lease c = m_pool.acquire();
    std::lock_guard write(m_writeMutex);
    Query(*c, kInsertReport).bind(1, report.number).bind(2, report.category).bind(3, report.reportedAt).run();
}

std::vector<SpamReport> SqliteStore::spamReports(const std::string &e164)
{
    Lease c = m_pool.acquire();
    return readReports(*c, e164);
}

std::vector<SpamCategory> SqliteStore::readCategories(Connection &c)
{
    Query q(c, kSelectCategories);
    std::vector<SpamCategory> categories;
    while (q.step())
        categories.push_back({q.text(0), q.text(1)});
    return categories;
}

std::optional<SpamVote> SqliteStore::readVote(Connection &c, std::int64_t userId, const std::string &e164)
{
    Query q(c, kSelectVote);
    q.bind(1, userId).bind(2, e164);
    if (!q.step())
        return std::nullopt;
    return SpamVote{q.text(0), q.text(1), q.integer(2)};
}

NumberRecord SqliteStore::numberRecord(const std::string &e164, const RecordOptions &options)
{
    Lease c = m_pool.acquire();
    // One snapshot, and one taking and leaving of the database's read lock instead of several.
    Transaction transaction(*c, Transaction::Read);
    // A plain BEGIN takes no snapshot yet; the first SELECT here does, and all later reads share
    // it. Braced initializers are evaluated from left to right. The two empty members are filled
    // below.
    NumberRecord record{readEntry(*c, e164), readReports(*c, e164), {}, readCategories(*c), {}};
    {
        Query q(*c, kSumVotes);
        // Votes older than ?2 are moved up to it before the division into weeks, so they share one
        // group. With ?2 at 1,000,000, votes at 100 and at 1,100,000 both fall in week 1, and one
        // at 1,300,000 in week 2. Each row holds the category, whether the account was established
        // when voting, the count, the summed vote times and the summed account ages, negative ages
        // counting as 0.
        q.bind(1, e164).bind(2, options.now - voteFoldAge).bind(3, options.establishedAge);
        while (q.step())
            record.votes.push_back({q.text(0), q.integer(1) != 0, q.integer(2), q.integer(3), q.integer(4)});
    }
    if (options.voter)
        record.voterVote = readVote(*c, *options.voter, e164);
    transaction.commit();
    return record;
}

std::vector<SpamCategory> SqliteStore::spamCategories()
{
    Lease c = m_pool.acquire();
    return readCategories(*c);
}

bool SqliteStore::addSpamCategory(const SpamCategory &category)
{
    Lease c = m_pool.acquire();
    std::lock_guard write(m_writeMutex);
    Query q(*c, kInsertCategory);
    q.bind(1, category.id).bind(2, category.name).run();
    return q.changes() > 0;
}

VoteOutcome SqliteStore::recordSpamVote(std::int64_t userId, const std::string &e164, const std::string &category,
                                        std::int64_t votedAt, int perDay)
{
    // Days are whole multiples of 86400 seconds since the epoch, so they turn at midnight UTC:
    // 1,000,000 / 86400 gives day 11.
    const std::int64_t day = votedAt / 86400;
    Lease c = m_pool.acquire();
    std::lock_guard write(m_writeMutex);
    // The write lock is held from the start, so two votes of one person are counted in turn.
    Transaction transaction(*c, Transaction::Write);
    {
        Query counted(*c, kCountDay);
        counted.bind(1, userId).bind(2, day).bind(3, e164).run();
        // A number already counted for this person today adds no row and skips the limit, so a
        // vote can be changed freely. Withdrawing a vote leaves its row here, so it does not give
        // the allowance back.
        if (counted.changes() > 0) {
            Query q(*c, kVotesOfDay);
            q.bind(1, userId).bind(2, day);
            // The new row is already in the count, hence "greater than": with perDay 3 the fourth
            // number makes 4 and is refused. Returning without a commit rolls that row back too,
            // so refused votes use up nothing.
            if (q.step() && q.integer(0) > perDay)
                return VoteOutcome::OverDailyLimit;
        }
    }
    Query(*c, kUpsertVote).bind(1, userId).bind(2, e164).bind(3, category).bind(4, votedAt).run();
    // What no longer counts goes with the first vote of each day, without a job of its own.
    const bool purge = day > m_votePurgedDay;
    // Today and the day before are kept: on day 11 this binds 10 and deletes days up to 9. A vote
    // dated no later than the last purged day triggers no purge.
    if (purge)
        Query(*c, kPurgeDays).bind(1, day - 1).run();
    transaction.commit();
    // Remembered only after the commit, so a purge that was rolled back is tried again with the
    // next vote.
    if (purge)
        m_votePurgedDay = day;
    return VoteOutcome::Recorded;
}

bool SqliteStore::withdrawSpamVote(std::int64_t userId, const std::string &e164)
{
    Lease c = m_pool.acquire();
    std::lock_guard write(m_writeMutex);
    Query q(*c, kDeleteVote);
    q.bind(1, userId).bind(2, e164).run();
    return q.changes() > 0;
}

std::optional<SpamVote> SqliteStore::spamVote(std::int64_t userId, const std::string &e164)
{
    Lease c = m_pool.acquire();
    return readVote(*c, userId, e164);
}

// A key that was never set gives no value, which differs from a key set to an empty text.
std::optional<std::string> SqliteStore::setting(const std::string &key)
{
    Lease c = m_pool.acquire();
    Query q(*c, kSelectSetting);
    q.bind(1, key);
    if (!q.step())
        return std::nullopt;
    return q.text(0);
}

void SqliteStore::setSetting(const std::string &key, const std::string &value)
{
    Lease c = m_pool.acquire();
    std::lock_guard write(m_writeMutex);
    Query(*c, kUpsertSetting).bind(1, key).bind(2, value).run();
}

} // namespace rovuder::service
