/*
 * Keeps users, profile pictures, e-mail answers, the number directory, spam reports and votes, and
 * settings in PostgreSQL through libpq. A data method leases a Connection from the pool, builds a
 * Query on it, binds values in the order of the SQL's $1, $2 and so on, runs it and reads cells by
 * row and column. Statements that must succeed together sit in a Transaction, which undoes them
 * unless it is committed. The constructor brings the schema up to date on one connection before
 * the pool gets it. The health check has a connection of its own, driven under a deadline.
 * Database failures surface as StoreError.
 */
#include "store/postgresstore.h"

#include "store/migrations.h"
#include "store/tokens.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace rovuder::service {

namespace {

// Type identifiers of the parameters sent (pg_type's fixed OIDs).
constexpr Oid kBytea = 17, kInt8 = 20, kText = 25;

// Every statement the engine runs; the texts double as keys of each connection's prepared set.
constexpr std::string_view kSelectVersion = "SELECT MAX(version) FROM schema_version";
// Run just before the insert below, in the same transaction, so the table holds one row: the
// version last reached.
constexpr std::string_view kClearVersion = "DELETE FROM schema_version";
constexpr std::string_view kInsertVersion = "INSERT INTO schema_version (version) VALUES ($1)";
constexpr std::string_view kInsertUser =
    "INSERT INTO users (display_name, token_hash, created_at) VALUES ($1, $2, $3) RETURNING id";
constexpr std::string_view kUpdateToken = "UPDATE users SET token_hash = $2 WHERE id = $1";
// The first three columns are in the order Query::user() reads them; the hash comes fourth, for
// userByToken() to compare once more.
constexpr std::string_view kUserByToken =
    "SELECT id, display_name, picture, token_hash FROM users WHERE token_hash = $1";
constexpr std::string_view kUserById = "SELECT id, display_name, picture FROM users WHERE id = $1";
constexpr std::string_view kUserByName =
    "SELECT id, display_name, picture FROM users WHERE display_name = $1 ORDER BY id LIMIT 1";
constexpr std::string_view kUpdateName = "UPDATE users SET display_name = $2 WHERE id = $1";
// FOR UPDATE makes a second replacement for the same user wait here until the first commits, and
// then read the name that one wrote.
constexpr std::string_view kSelectPicture = "SELECT picture FROM users WHERE id = $1 FOR UPDATE";
constexpr std::string_view kUpdatePicture = "UPDATE users SET picture = $2 WHERE id = $1";
constexpr std::string_view kPictureInUse = "SELECT 1 FROM users WHERE picture = $1 LIMIT 1";
constexpr std::string_view kPicturesInUse = "SELECT DISTINCT picture FROM users WHERE picture IS NOT NULL";
// Only the bytes of a picture some profile names: an import racing a replacement leaves no row
// that nothing would ever delete.
constexpr std::string_view kInsertPictureBytes =
    "INSERT INTO pictures (name, content_type, bytes, created_at) SELECT $1, $2, $3, $4 "
    "WHERE EXISTS (SELECT 1 FROM users WHERE picture = $1) ON CONFLICT (name) DO NOTHING";
// Has to run after the profile has been given its new picture: before that, the NOT EXISTS still
// finds the old name in use and nothing is deleted. A name that another profile shares also stays.
constexpr std::string_view kDeleteUnusedPicture =
    "DELETE FROM pictures WHERE name = $1 AND NOT EXISTS (SELECT 1 FROM users WHERE picture = $1)";
constexpr std::string_view kSelectPictureBytes = "SELECT bytes FROM pictures WHERE name = $1";
// E-mail answers and conversations are timed by the database's clock: instances on several
// machines agree on it whatever their own clocks say.
// (statement_timestamp(), not clock_timestamp(): a stable value lets the purges use their indexes.)
#define ROVUDER_DB_NOW "EXTRACT(EPOCH FROM statement_timestamp())::float8"
constexpr std::string_view kSelectEmailAnswers =
    "SELECT key, value, GREATEST(expires_at - " ROVUDER_DB_NOW ", 0)::bigint FROM email_answers "
    "WHERE domain = $1 AND key IN ($2, $3, $4) AND expires_at > " ROVUDER_DB_NOW;
// The caller sends a lifetime in seconds, not a moment, so that the expiry is worked out on the
// database's clock alone.
constexpr std::string_view kUpsertEmailAnswer =
    "INSERT INTO email_answers (domain, key, value, expires_at) VALUES ($1, $2, $3, " ROVUDER_DB_NOW " + $4) "
    "ON CONFLICT (domain, key) DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at";
constexpr std::string_view kDeleteEmailAnswer = "DELETE FROM email_answers WHERE domain = $1 AND key = $2";
constexpr std::string_view kPurgeEmailAnswers = "DELETE FROM email_answers WHERE expires_at <= " ROVUDER_DB_NOW;
constexpr std::string_view kPurgeConversations =
    "DELETE FROM email_conversations WHERE started_at <= " ROVUDER_DB_NOW " - 60";
// Instances claiming one domain take turns (a lock per domain, in a key space of its own).
constexpr std::string_view kLockDomain = "SELECT pg_advisory_xact_lock(1917, hashtext($1))";
// A conversation counts for sixty seconds. The general purge above uses the same limit, so it
// cannot remove one that still counts.
constexpr std::string_view kForgetConversations =
    "DELETE FROM email_conversations WHERE domain = $1 AND started_at <= " ROVUDER_DB_NOW " - 60";
constexpr std::string_view kCountConversations = "SELECT COUNT(*) FROM email_conversations WHERE domain = $1";
constexpr std::string_view kInsertConversation =
    "INSERT INTO email_conversations (domain, started_at) VALUES ($1, " ROVUDER_DB_NOW ")";
#undef ROVUDER_DB_NOW
constexpr std::string_view kUpsertEntry =
    "INSERT INTO directory (number, holder_name, kind) VALUES ($1, $2, $3) "
    "ON CONFLICT (number) DO UPDATE SET holder_name = excluded.holder_name, kind = excluded.kind";
constexpr std::string_view kDeleteAddresses = "DELETE FROM directory_addresses WHERE number = $1";
constexpr std::string_view kDeleteBadges = "DELETE FROM directory_badges WHERE number = $1";
constexpr std::string_view kInsertAddress =
    "INSERT INTO directory_addresses (number, position, address, type) VALUES ($1, $2, $3, $4)";
constexpr std::string_view kInsertBadge = "INSERT INTO directory_badges (number, position, badge) VALUES ($1, $2, $3)";
// One statement reads one snapshot: the entry, then its addresses, then its badges, in one round trip.
constexpr std::string_view kSelectEntry =
    "SELECT 0 AS part, 0 AS position, holder_name, kind FROM directory WHERE number = $1 "
    "UNION ALL SELECT 1, position, address, type FROM directory_addresses WHERE number = $1 "
    "UNION ALL SELECT 2, position, badge, '' FROM directory_badges WHERE number = $1 "
    "ORDER BY part, position";
constexpr std::string_view kInsertReport =
    "INSERT INTO spam_reports (number, category, reported_at) VALUES ($1, $2, $3)";
// The id settles the order of reports made in the same second, so repeated reads give the same
// sequence.
constexpr std::string_view kSelectReports =
    "SELECT number, category, reported_at FROM spam_reports WHERE number = $1 ORDER BY reported_at, id";
// The query below groups votes by week with the literal 604800. If the constant changed alone, the
// sums would no longer match what the rest of the service takes for a week, so the build stops
// instead.
static_assert(voteWeekSeconds == 604800, "the vote sums spell the week out");
// In one round trip, tagged by their first column: a number's reports (0), its votes summed as
// VoteSum says (1), the voter's own vote (2) and every category (3).
constexpr std::string_view kSelectSpam =
    "SELECT 0 AS part, category, '' AS name, reported_at AS a, 0::bigint AS b, 0::bigint AS c, 0::bigint AS d, "
    "id AS o FROM spam_reports WHERE number = $1 "
    "UNION ALL SELECT 1, v.category, '', (v.voted_at - u.created_at >= $3)::int::bigint, COUNT(*), "
    "SUM(v.voted_at)::bigint, SUM(GREATEST(v.voted_at - u.created_at, 0))::bigint, 0 "
    "FROM spam_votes v JOIN users u ON u.id = v.user_id WHERE v.number = $1 "
    "GROUP BY v.category, 4, GREATEST(v.voted_at, $2) / 604800 "
    "UNION ALL SELECT 2, v.category, COALESCE(c.name, ''), v.voted_at, 0, 0, 0, 0 FROM spam_votes v "
    "LEFT JOIN spam_categories c ON c.id = v.category WHERE v.user_id = $4 AND v.number = $1 "
    "UNION ALL SELECT 3, id, name, position, 0, 0, 0, 0 FROM spam_categories "
    "ORDER BY part, a, o, category";
constexpr std::string_view kSelectCategories = "SELECT id, name FROM spam_categories ORDER BY position, id";
// The new category goes last: with positions 1 to 4 taken it gets 5, and in an empty table MAX is
// null, so it gets 0 + 1 = 1. An id that exists already is left as it is and counts as no change.
constexpr std::string_view kInsertCategory =
    "INSERT INTO spam_categories (id, name, position) "
    "SELECT $1, $2, COALESCE(MAX(position), 0) + 1 FROM spam_categories ON CONFLICT (id) DO NOTHING";
constexpr std::string_view kSelectVote =
    "SELECT v.category, COALESCE(c.name, ''), v.voted_at FROM spam_votes v "
    "LEFT JOIN spam_categories c ON c.id = v.category WHERE v.user_id = $1 AND v.number = $2";
// A person's votes take turns, so that two at once cannot both take the day's last one.
constexpr std::string_view kLockVoter = "SELECT 1 FROM users WHERE id = $1 FOR UPDATE";
// Changes one row the first time a person votes on a number that day and none after that, which is
// how recordSpamVote() tells a new number from a changed mind.
constexpr std::string_view kCountDay =
    "INSERT INTO spam_vote_days (user_id, voted_on, number) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING";
constexpr std::string_view kVotesOfDay = "SELECT COUNT(*) FROM spam_vote_days WHERE user_id = $1 AND voted_on = $2";
constexpr std::string_view kPurgeDays = "DELETE FROM spam_vote_days WHERE voted_on < $1";
// A person has one vote per number: voting again replaces the category and the time instead of
// adding a row.
constexpr std::string_view kUpsertVote =
    "INSERT INTO spam_votes (user_id, number, category, voted_at) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (user_id, number) DO UPDATE SET category = excluded.category, voted_at = excluded.voted_at";
constexpr std::string_view kDeleteVote = "DELETE FROM spam_votes WHERE user_id = $1 AND number = $2";
constexpr std::string_view kSelectSetting = "SELECT value FROM settings WHERE key = $1";
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// Held for the length of each migration step's transaction: instances starting together on one
// database take turns, and the second finds the step already recorded.
constexpr const char *kMigrationLock = "SELECT pg_advisory_xact_lock(7526676364276364658)";

// Seconds since 1970 by this machine's clock. It stamps users and pictures; the e-mail tables go
// by the database's clock instead.
std::int64_t unixNow()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Lets a unique_ptr own a PGresult, which libpq allocates and which must go back through PQclear.
struct ResultDeleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The server's one-line message only: its detail line may quote the values (a token hash).
std::string errorText(PGconn *conn, const PGresult *result)
{
    // The result's own message comes first. Without a result, or when it has no primary message,
    // the connection's last error is used.
    if (result) {
        if (const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))
            return primary;
    }
    // libpq ends this message with a line break, which would split the line it is quoted in, so
    // trailing breaks and spaces are cut. Breaks inside the text stay.
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Throws unless the statement succeeded, with or without rows; a query that finds nothing still
// passes. A null result, which libpq gives when it is out of memory or could not send the
// statement, counts as a failure.
void checkResult(PGconn *conn, const Result &result, std::string_view doing)
{
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw StoreError(std::string(doing) + ": " + errorText(conn, result.get()));
}

// Replaces libpq's default handler, which prints server notices to standard error.
void ignoreNotice(void *, const char *) {}

} // namespace

// One database session with the statements prepared in it. It owns the PGconn and closes it when
// destroyed; PQfinish accepts null, so a Connection that was never opened can be destroyed too.
struct PostgresStore::Connection {
    PGconn *m_conn = nullptr;
    // The keys are views, not copies, so a statement's text must outlive the connection. The
    // constants above do; a string built at run time would leave a dangling key.
    std::unordered_map<std::string_view, std::string> m_prepared; // statement text → name

    ~Connection() { PQfinish(m_conn); }

    // Whether the connection can take a statement now. Reading what has arrived while it was idle
    // notices a server that closed it (restart, termination) before a request trips over it.
    bool healthy()
    {
        // Two reads, because the first may take in just the server's parting message while the
        // second meets the closed socket. PQconsumeInput does not wait, so an idle connection with
        // nothing to read passes quickly.
        for (int i = 0; i < 2 && PQstatus(m_conn) == CONNECTION_OK; ++i)
            if (!PQconsumeInput(m_conn))
                return false;
        // A connection still inside a transaction, for instance after a failed rollback, is not
        // healthy either: the next user's statements would join that transaction.
        return PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) == PQTRANS_IDLE;
    }

    void reset()
    {
        // Prepared statements die with the server session. If the old names were kept, the next
        // query would ask the new session for a statement it does not have. Clearing first keeps
        // the map right even when the reconnection fails.
        m_prepared.clear();
        PQreset(m_conn);
        if (PQstatus(m_conn) != CONNECTION_OK)
            throw StoreError("Reconnecting to the database: " + errorText(m_conn, nullptr));
    }

    // For statements without parameters (transaction control, migrations).
    void exec(const char *sql, std::string_view doing)
    {
        Result r(PQexec(m_conn, sql));
        checkResult(m_conn, r, doing);
    }

    // Returns the statement's name in this session, preparing it at first use. The types count
    // just that once, so a given text has to be bound with the same types each time. The returned
    // reference stays valid as the map grows, until reset() clears it.
    const std::string &prepare(std::string_view sql, const std::vector<Oid> &types)
    {
        auto found = m_prepared.find(sql);
        if (found != m_prepared.end())
            return found->second;
        // Names count up with the map: s0, s1, s2. Entries are removed only all together in
        // reset(), which also starts a new session, so a name is not used twice in one session.
        std::string name = "s" + std::to_string(m_prepared.size());
        // The copy gives libpq the zero-terminated text it needs, which a string_view does not
        // promise.
        Result r(PQprepare(m_conn, name.c_str(), std::string(sql).c_str(), int(types.size()), types.data()));
        checkResult(m_conn, r, "Preparing a statement");
        // Recorded after the server has accepted it, so a failed preparation is tried again next
        // time. PostgreSQL keeps prepared statements through a rollback, so the entry stays true
        // even if the surrounding transaction is undone.
        return m_prepared.emplace(sql, std::move(name)).first->second;
    }
};

// One run of a prepared statement. Parameters and results travel in binary form, so a token hash
// is sent as its bytes and text is never quoted or escaped.
class PostgresStore::Query
{
public:
    Query(Connection &c, std::string_view sql) : m_connection(c), m_sql(sql) {}
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    // The n-th bind fills $n. The values are copied, so the caller's text may go before run();
    // there is no way to bind a null.
    Query &bind(std::string_view text) { return add(kText, std::string(text)); }
    Query &bind(std::int64_t value)
    {
        // PostgreSQL's binary int8 is eight bytes, highest first, whatever this machine's own
        // order. For 258 the loop writes six zero bytes, then 1, then 2.
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i)
            bytes[std::size_t(i)] = char((std::uint64_t(value) >> (56 - 8 * i)) & 0xff);
        return add(kInt8, std::move(bytes));
    }
    Query &bindBytes(std::string_view bytes) { return add(kBytea, std::string(bytes)); }
    Query &bind(const TokenHash &hash)
    {
        return add(kBytea, std::string(reinterpret_cast<const char *>(hash.data()), hash.size()));
    }

    // Runs the statement with what has been bound and keeps the result for the accessors below,
    // which need it. Returning the query itself allows chains such as bind(...).run().rows().
    Query &run()
    {
        const std::string &name = m_connection.prepare(m_sql, m_types);
        std::vector<const char *> values;
        std::vector<int> lengths, formats(m_values.size(), 1);
        // These pointers lead into m_values, which must not change until the call below returns.
        // The lengths go along because binary values may contain zero bytes.
        for (const std::string &v : m_values) {
            values.push_back(v.data());
            lengths.push_back(int(v.size()));
        }
        // The ones in formats mark the parameters as binary, and the final 1 asks for binary
        // results, which integer() and hash() rely on.
        m_result.reset(PQexecPrepared(m_connection.m_conn, name.c_str(), int(values.size()), values.data(),
                                      lengths.data(), formats.data(), 1));
        checkResult(m_connection.m_conn, m_result, "Running a statement");
        return *this;
    }

    int rows() const { return PQntuples(m_result.get()); }
    // The number of rows the statement touched. libpq gives it as text, empty for commands that
    // have no count, which reads as 0.
    std::int64_t changes() const
    {
        const char *n = PQcmdTuples(m_result.get());
        return n && *n ? std::stoll(n) : 0;
    }

    bool isNull(int row, int column) const { return PQgetisnull(m_result.get(), row, column); }
    // Reads a binary integer column of up to eight bytes, highest byte first. An int4 of -2
    // arrives as ff ff ff fe; the loop gives 4294967294, and filling the upper 32 bits with ones
    // makes it -2 again. A null has length 0 and reads as 0, so ask isNull() where the difference
    // matters.
    std::int64_t integer(int row, int column) const
    {
        const auto *data = reinterpret_cast<const unsigned char *>(PQgetvalue(m_result.get(), row, column));
        const int size = PQgetlength(m_result.get(), row, column);
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i)
            value = (value << 8) | data[i];
        // Sign-extend the narrower integer types.
        if (size > 0 && size < 8 && (data[0] & 0x80))
            value |= ~std::uint64_t(0) << (8 * size);
        return std::int64_t(value);
    }
    // Takes the length from libpq instead of looking for a zero byte, so it also returns bytea
    // columns whole. A null reads as an empty string; optionalText() keeps the two apart.
    std::string text(int row, int column) const
    {
        return std::string(PQgetvalue(m_result.get(), row, column),
                           std::size_t(PQgetlength(m_result.get(), row, column)));
    }
    std::optional<std::string> optionalText(int row, int column) const
    {
        if (isNull(row, column))
            return std::nullopt;
        return text(row, column);
    }
    // A stored value of another length is treated like a null, which also keeps the memcpy within
    // both buffers.
    std::optional<TokenHash> hash(int row, int column) const
    {
        if (isNull(row, column) || PQgetlength(m_result.get(), row, column) != int(TokenHash().size()))
            return std::nullopt;
        TokenHash hash;
        std::memcpy(hash.data(), PQgetvalue(m_result.get(), row, column), hash.size());
        return hash;
    }
    // Expects id, display name and picture as the first three columns, in that order.
    User user(int row) const { return User{integer(row, 0), text(row, 1), optionalText(row, 2)}; }

private:
    Query &add(Oid type, std::string bytes)
    {
        m_types.push_back(type);
        m_values.push_back(std::move(bytes));
        return *this;
    }

    // Borrowed, so the query must not outlive the lease. The methods below declare the lease
    // first, and C++ destroys locals in reverse order, so the query goes before the connection is
    // given back.
    Connection &m_connection;
    std::string_view m_sql;
    std::vector<Oid> m_types;
    std::vector<std::string> m_values;
    Result m_result;
};

// Rolls back unless committed.
class PostgresStore::Transaction
{
public:
    // If BEGIN fails, the constructor throws and the destructor does not run, so there is nothing
    // to roll back.
    explicit Transaction(Connection &c) : m_connection(c) { c.exec("BEGIN", "Starting a transaction"); }
    ~Transaction()
    {
        // Leaving by return or by exception both end here. The status check skips the rollback
        // when the server has no transaction open, and errors are swallowed because a destructor
        // must not throw while another exception is on its way.
        if (m_open && PQtransactionStatus(m_connection.m_conn) != PQTRANS_IDLE) {
            try {
                m_connection.exec("ROLLBACK", "Rolling back");
            } catch (const StoreError &) {
                // A connection left inside a transaction is reset when next leased.
            }
        }
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    void commit()
    {
        m_connection.exec("COMMIT", "Committing");
        // Set after COMMIT has succeeded: if it throws, the destructor still tries to roll back.
        m_open = false;
    }

private:
    Connection &m_connection;
    bool m_open = true;
};

// "PostgreSQL NAME on HOST": what messages may show of a connection setting.
std::string PostgresStore::describeConninfo(const std::string &conninfo)
{
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &error);
    // A setting that cannot be parsed is described in fixed words. The parser's message is freed
    // without being shown, as it may quote parts of the setting.
    if (!options) {
        PQfreemem(error);
        return "PostgreSQL (unreadable connection setting)";
    }
    std::string host, dbname;
    for (PQconninfoOption *o = options; o->keyword; ++o) {
        if (!o->val)
            continue;
        // A host name wins over hostaddr in whichever order they come: a later host overwrites the
        // address, and a later address is skipped once host is filled. With "host=db1 dbname=calls
        // user=x" the result is "PostgreSQL calls on db1".
        if (std::strcmp(o->keyword, "host") == 0 || (host.empty() && std::strcmp(o->keyword, "hostaddr") == 0))
            host = o->val;
        else if (std::strcmp(o->keyword, "dbname") == 0)
            dbname = o->val;
    }
    PQconninfoFree(options);
    return "PostgreSQL " + (dbname.empty() ? std::string("(default database)") : dbname) + " on "
        + (host.empty() ? std::string("the default socket") : host);
}

PostgresStore::PostgresStore(const std::string &conninfo, std::size_t connections)
    : m_conninfo(conninfo), m_description(describeConninfo(conninfo)), m_pool(
                                                                           connections, [this] { return open(); },
                                                                           [](Connection &c) {
                                                                               if (!c.healthy())
                                                                                   c.reset();
                                                                           })
{
    // Connecting and upgrading here makes a wrong setting or a failed migration throw from the
    // constructor. The connection joins the pool after that, so no lease meets an old schema.
    auto first = open();
    migrate(*first);
    m_pool.add(std::move(first));
}

PostgresStore::~PostgresStore() = default;

std::unique_ptr<PostgresStore::Connection> PostgresStore::open() const
{
    // The setting is expanded in place of dbname: what it names wins over the default before it,
    // and the encoding after it is forced, since every text sent is UTF-8.
    const std::string timeout = std::to_string(connectTimeoutSeconds);
    // Two parallel lists that a null ends; a keyword and its value must stay at the same index.
    // For a keyword given twice, libpq takes the later one.
    const char *keywords[] = {"connect_timeout", "application_name", "dbname", "client_encoding", nullptr};
    const char *values[] = {timeout.c_str(), "rovuder-service", m_conninfo.c_str(), "UTF8", nullptr};
    auto c = std::make_unique<Connection>();
    // The final 1 tells libpq to expand dbname as a connection string or URI. With 0 the whole
    // setting would be taken for a database's name.
    c->m_conn = PQconnectdbParams(keywords, values, 1);
    if (!c->m_conn)
        throw StoreError("Connecting to " + m_description + ": out of memory");
    PQsetNoticeProcessor(c->m_conn, ignoreNotice, nullptr);
    // libpq returns an object even when the connection fails, so the status has to be asked.
    // Throwing here closes it through the Connection's destructor.
    if (PQstatus(c->m_conn) != CONNECTION_OK)
        throw StoreError("Connecting to " + m_description + ": " + errorText(c->m_conn, nullptr));
    return c;
}

// Brings the schema up to date one step at a time, each in its own transaction. A database at
// version 2, with steps 1 to 3 known, passes over 1 and 2, runs 3 and then records 3. If a step
// fails, the earlier ones stay recorded and the next start goes on from there.
void PostgresStore::migrate(Connection &c)
{
    const std::string versionTable(kSchemaVersionTable);
    for (const Migration &step : migrations()) {
        Transaction transaction(c);
        c.exec(kMigrationLock, "Locking the schema");
        c.exec(versionTable.c_str(), "Creating the version table");
        Query q(c, kSelectVersion);
        q.run();
        // Read again under the lock at each step, since another instance may have moved on in the
        // meantime. MAX over an empty table gives one row holding null, which counts as version 0.
        const std::int64_t current = q.rows() && !q.isNull(0, 0) ? q.integer(0, 0) : 0;
        if (current > latestSchemaVersion())
            throw StoreError("The database's schema (version " + std::to_string(current)
                             + ") is newer than this service knows (version " + std::to_string(latestSchemaVersion())
                             + ")");
        // Leaves without a commit; the rollback ends the transaction and with it the lock.
        if (current >= step.version)
            continue;
        // PostgreSQL can undo schema changes, so the step and its version number take effect
        // together or not at all.
        c.exec(migrationSql(step, SqlDialect::PostgreSql).c_str(), "Upgrading the schema");
        Query(c, kClearVersion).run();
        Query(c, kInsertVersion).bind(std::int64_t(step.version)).run();
        transaction.commit();
    }
}

// Kept apart from the pool, so a health check does not wait for a lease while requests hold the
// connections.
struct PostgresStore::HealthConnection {
    PGconn *conn = nullptr;
    ~HealthConnection() { PQfinish(conn); }
};

namespace {
using HealthClock = std::chrono::steady_clock;

// Until the connection's socket can be read (or written) or the deadline passes.
bool awaitSocket(PGconn *conn, bool forWriting, HealthClock::time_point deadline)
{
    // Asked anew at each wait, because libpq may change sockets while it tries one address after
    // another.
    const int fd = PQsocket(conn);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - HealthClock::now()).count();
    // Less than a whole millisecond rounds down to 0 and counts as expired.
    if (fd < 0 || left <= 0)
        return false;
    pollfd p{fd, short(forWriting ? POLLOUT : POLLIN), 0};
    // An error or hang-up on the socket also ends the wait with true; the libpq call that follows
    // then reports what happened.
    return ::poll(&p, 1, int(left)) > 0;
}
} // namespace

// Connection and query are driven by hand, without blocking, so that the deadline holds whatever
// the server or the network does (only a host name's lookup is not bounded: give an address).
std::optional<std::string> PostgresStore::healthProblem()
{
    // One check at a time, as they share m_health. The deadline is set after the lock is held, so
    // waiting for another check does not use up this one's time.
    std::lock_guard lock(m_healthMutex);
    const auto deadline = HealthClock::now() + healthLimit;
    // Drops the connection along with reporting the problem, since it may be stuck halfway through
    // a connection or a query. The next check starts with a new one.
    const auto fail = [this](std::string why) -> std::optional<std::string> {
        m_health.reset();
        return why;
    };
    // A kept connection may have died with a restart of the server: one more try on a new one.
    for (bool fresh = !m_health;; fresh = true) {
        if (!m_health) {
            const char *keywords[] = {"dbname", "application_name", nullptr};
            const char *values[] = {m_conninfo.c_str(), "rovuder-service-health", nullptr};
            m_health = std::make_unique<HealthConnection>();
            m_health->conn = PQconnectStartParams(keywords, values, 1);
            if (!m_health->conn)
                return fail("connecting: out of memory");
            if (PQstatus(m_health->conn) == CONNECTION_BAD)
                return fail("connecting: " + errorText(m_health->conn, nullptr));
            // libpq's rule for PQconnectStartParams is to begin as if the last poll had asked for
            // writing, then to wait for whatever PQconnectPoll names until it says OK or failed.
            for (PostgresPollingStatusType step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;) {
                if (step == PGRES_POLLING_FAILED)
                    return fail("connecting: " + errorText(m_health->conn, nullptr));
                if (!awaitSocket(m_health->conn, step == PGRES_POLLING_WRITING, deadline))
                    return fail("connecting: no answer within the time limit");
                step = PQconnectPoll(m_health->conn);
            }
            PQsetNoticeProcessor(m_health->conn, ignoreNotice, nullptr);
            // Makes sending return instead of waiting when the socket's buffer is full; the
            // PQflush loop below does the waiting, under the deadline.
            PQsetnonblocking(m_health->conn, 1);
        }
        PGconn *conn = m_health->conn;
        std::string why;
        bool sent = PQsendQuery(conn, "SELECT 1") == 1;
        // PQflush returns 1 while data is left to send, 0 when it is gone and -1 on failure. After
        // a failure the loop below still reads, as the server may have sent the reason.
        for (int pending = sent ? PQflush(conn) : -1; sent && pending == 1; pending = PQflush(conn)) {
            if (!awaitSocket(conn, true, deadline))
                return fail("the query could not be sent within the time limit");
        }
        while (sent && why.empty()) {
            if (!PQconsumeInput(conn))
                break;
            // Once PQisBusy says no, PQgetResult can be called without waiting for the network.
            if (!PQisBusy(conn)) {
                bool answered = false;
                // Read until null, as libpq takes no new query on this connection before that; a
                // healthy one is kept for the next check.
                while (PGresult *raw = PQgetResult(conn)) {
                    Result r(raw);
                    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK)
                        answered = true;
                    else
                        why = errorText(conn, r.get());
                }
                if (answered && why.empty())
                    return std::nullopt;
                break;
            }
            if (!awaitSocket(conn, false, deadline))
                return fail("the query got no answer within the time limit");
        }
        // No result explained the failure, so the connection's own message is used. This covers a
        // query that was not sent and a connection that broke while reading.
        if (why.empty())
            why = errorText(conn, nullptr);
        // The loop runs at most twice: a failure on a kept connection drops it and goes round with
        // fresh set, and a failure on a new one ends here. Both rounds share the one deadline.
        // Running out of time ends the check at once, without a second round.
        if (fresh)
            return fail(why);
        m_health.reset();
    }
}

int PostgresStore::schemaVersion()
{
    Lease c = m_pool.acquire();
    Query q(*c, kSelectVersion);
    q.run();
    return q.rows() && !q.isNull(0, 0) ? int(q.integer(0, 0)) : 0;
}

std::int64_t PostgresStore::createUser(const std::string &displayName, const TokenHash &token)
{
    Lease c = m_pool.acquire();
    Query q(*c, kInsertUser);
    q.bind(displayName).bind(token).bind(unixNow()).run();
    // The id the database gave the user, from the statement's RETURNING clause.
    return q.integer(0, 0);
}

bool PostgresStore::setUserToken(std::int64_t userId, const TokenHash &token)
{
    Lease c = m_pool.acquire();
    Query q(*c, kUpdateToken);
    q.bind(userId).bind(token).run();
    // False means that no user has this id.
    return q.changes() > 0;
}

std::optional<User> PostgresStore::userByToken(const TokenHash &token)
{
    Lease c = m_pool.acquire();
    Query q(*c, kUserByToken);
    q.bind(token).run();
    if (!q.rows())
        return std::nullopt;
    // The query has matched the hash already; it is compared here again with sameHash(), and a
    // stored value that cannot be read as a hash counts as no user.
    const std::optional<TokenHash> stored = q.hash(0, 3);
    if (!stored || !sameHash(*stored, token))
        return std::nullopt;
    return q.user(0);
}

std::optional<User> PostgresStore::userById(std::int64_t id)
{
    Lease c = m_pool.acquire();
    Query q(*c, kUserById);
    q.bind(id).run();
    if (!q.rows())
        return std::nullopt;
    return q.user(0);
}

// Names need not be unique: of several users with the same one, the lowest id is returned.
std::optional<User> PostgresStore::userByDisplayName(const std::string &name)
{
    Lease c = m_pool.acquire();
    Query q(*c, kUserByName);
    q.bind(name).run();
    if (!q.rows())
        return std::nullopt;
    return q.user(0);
}

bool PostgresStore::setDisplayName(std::int64_t userId, const std::string &name)
{
    Lease c = m_pool.acquire();
    Query q(*c, kUpdateName);
    q.bind(userId).bind(name).run();
    return q.changes() > 0;
}

// Gives the profile its new picture and returns the name it had before. An empty answer means
// either that there is no such user, and nothing was changed, or that the user had no picture yet.
// What alongside does belongs to the same transaction, so if it throws, the profile keeps its old
// picture.
std::optional<std::string> PostgresStore::replacePicture(std::int64_t userId, const std::string &file,
                                                         const std::function<void(Connection &)> &alongside)
{
    Lease c = m_pool.acquire();
    // The row stays locked until the commit, so of two instances replacing one user's picture
    // each learns a different previous file and none is left unreferenced.
    Transaction transaction(*c);
    std::optional<std::string> previous;
    {
        Query q(*c, kSelectPicture);
        q.bind(userId).run();
        if (!q.rows())
            return std::nullopt;
        previous = q.optionalText(0, 0);
    }
    // Comes before alongside because the statement that stores the bytes inserts nothing unless
    // some profile already names the picture.
    Query(*c, kUpdatePicture).bind(userId).bind(file).run();
    if (alongside)
        alongside(*c);
    // Setting the same name again must not delete the bytes just put in place.
    if (previous && *previous != file)
        Query(*c, kDeleteUnusedPicture).bind(*previous).run(); // its bytes, where they are kept here
    transaction.commit();
    return previous;
}

std::optional<std::string> PostgresStore::setPicture(std::int64_t userId, const std::string &file)
{
    return replacePicture(userId, file, {});
}

bool PostgresStore::pictureInUse(const std::string &file)
{
    Lease c = m_pool.acquire();
    Query q(*c, kPictureInUse);
    return q.bind(file).run().rows() > 0;
}

std::vector<std::string> PostgresStore::picturesInUse()
{
    Lease c = m_pool.acquire();
    Query q(*c, kPicturesInUse);
    q.run();
    std::vector<std::string> names;
    for (int r = 0; r < q.rows(); ++r)
        names.push_back(q.text(r, 0));
    return names;
}

std::optional<std::string> PostgresStore::setPictureWithBytes(std::int64_t userId, const std::string &name,
                                                              const std::string &contentType, std::string_view bytes)
{
    // The callback uses the connection it is handed, not a lease of its own, so that the bytes and
    // the profile are committed together and no profile names a picture whose bytes failed to
    // arrive.
    return replacePicture(userId, name, [&](Connection &c) {
        Query(c, kInsertPictureBytes).bind(name).bind(contentType).bindBytes(bytes).bind(unixNow()).run();
    });
}

// False when the name is already kept or when no profile names it; in both cases nothing is
// written.
bool PostgresStore::addPictureBytes(const std::string &name, const std::string &contentType, std::string_view bytes)
{
    Lease c = m_pool.acquire();
    Query q(*c, kInsertPictureBytes);
    return q.bind(name).bind(contentType).bindBytes(bytes).bind(unixNow()).run().changes() > 0;
}

std::optional<std::string> PostgresStore::pictureBytes(const std::string &name)
{
    Lease c = m_pool.acquire();
    Query q(*c, kSelectPictureBytes);
    q.bind(name).run();
    if (!q.rows())
        return std::nullopt;
    return q.text(0, 0);
}

// Returns what is still valid, with the seconds it has left. Keys that are unknown or expired are
// missing from the map.
std::map<std::string, EmailLedger::Kept> PostgresStore::emailAnswers(const std::string &domain,
                                                                     const std::vector<std::string> &keys)
{
    if (keys.empty() || keys.size() > 3)
        throw std::invalid_argument("one to three e-mail answers at a time");
    Lease c = m_pool.acquire();
    Query q(*c, kSelectEmailAnswers);
    // The statement has three places for keys, and the last key fills the spare ones: {a} is bound
    // as a, a, a and {a, b} as a, b, b. Repeats in an IN list add no rows, so one prepared
    // statement serves one to three keys. An empty list is refused above, as size() - 1 would wrap
    // around.
    q.bind(domain);
    for (std::size_t i = 0; i < 3; ++i)
        q.bind(keys[std::min(i, keys.size() - 1)]);
    q.run();
    std::map<std::string, EmailLedger::Kept> kept;
    for (int r = 0; r < q.rows(); ++r)
        kept[q.text(r, 0)] = {q.text(r, 1), std::chrono::seconds(q.integer(r, 2))};
    return kept;
}

// Stores or renews an answer for the given time. A lifetime of zero or less removes it instead.
void PostgresStore::keepEmailAnswer(const std::string &domain, const std::string &key, const std::string &value,
                                    std::chrono::seconds life)
{
    Lease c = m_pool.acquire();
    if (life.count() <= 0)
        Query(*c, kDeleteEmailAnswer).bind(domain).bind(key).run();
    else
        Query(*c, kUpsertEmailAnswer).bind(domain).bind(key).bind(value).bind(std::int64_t(life.count())).run();
    // What expired goes without a job of its own: each instance deletes it when it writes, at
    // most once a minute (the first time at its first write).
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // Of several threads that find the minute over, the exchange lets one through and the others
    // skip the purge. The steady clock's starting point is arbitrary, so "never" needs its own
    // marker rather than a 0. The time moves on before the deletes run, so a failed purge waits
    // for the next minute.
    auto last = m_lastPurge.load();
    if ((last == kNeverPurged || now - last >= std::chrono::steady_clock::duration(std::chrono::minutes(1)).count())
        && m_lastPurge.compare_exchange_strong(last, now)) {
        Query(*c, kPurgeEmailAnswers).run();
        Query(*c, kPurgeConversations).run();
    }
}

// Counts the domain's conversations of the last sixty seconds and adds one if there is room. With
// perMinute 2 and conversations begun 10 and 40 seconds ago, the count is 2 and the claim is
// refused; 20 seconds later the older one has dropped out and a claim succeeds.
bool PostgresStore::claimEmailConversation(const std::string &domain, int perMinute)
{
    Lease c = m_pool.acquire();
    Transaction transaction(*c);
    // An instance that stalls inside its claim (a paused machine, a lost network) holds the
    // domain's lock: the others give up after a while instead of waiting on it.
    (*c).exec("SET LOCAL lock_timeout = '2s'", "Limiting the wait for a domain");
    (*c).exec("SET LOCAL statement_timeout = '5s'", "Limiting the wait for a domain");
    // Without this lock two instances could both count one below the limit and both insert. It is
    // released when the transaction ends. SET LOCAL ends there too, so the limits above do not
    // follow the connection back to the pool. Running into one of them throws; it does not return
    // false.
    Query(*c, kLockDomain).bind(domain).run();
    Query(*c, kForgetConversations).bind(domain).run();
    Query count(*c, kCountConversations);
    // Returning here undoes the deletion of old rows as well, which does no harm: the next claim
    // deletes them again before counting.
    if (count.bind(domain).run().integer(0, 0) >= perMinute)
        return false;
    Query(*c, kInsertConversation).bind(domain).run();
    transaction.commit();
    return true;
}

// Replaces the whole entry: addresses and badges that are not in the new one disappear. Readers
// see the old entry or the new one, not a mixture, as it becomes visible with the commit.
void PostgresStore::putDirectoryEntry(const DirectoryEntry &entry)
{
    Lease c = m_pool.acquire();
    // The upsert locks the entry's row, so concurrent replacements of one number take turns.
    Transaction transaction(*c);
    Query(*c, kUpsertEntry).bind(entry.number).bind(entry.holderName).bind(entry.kind).run();
    Query(*c, kDeleteAddresses).bind(entry.number).run();
    Query(*c, kDeleteBadges).bind(entry.number).run();
    // Keeps the order of the list, since the rows are read back sorted by position. Badges are
    // numbered from 0 again, in their own table.
    std::int64_t position = 0;
    for (const DirectoryAddress &a : entry.addresses)
        Query(*c, kInsertAddress).bind(entry.number).bind(position++).bind(a.address).bind(a.type).run();
    position = 0;
    for (const std::string &badge : entry.badges)
        Query(*c, kInsertBadge).bind(entry.number).bind(position++).bind(badge).run();
    transaction.commit();
}

std::optional<DirectoryEntry> PostgresStore::directoryEntry(const std::string &e164)
{
    Lease c = m_pool.acquire();
    Query q(*c, kSelectEntry);
    q.bind(e164).run();
    // The sorting puts the entry's own row, part 0, first. If the first row is another part, there
    // is no entry for the number.
    if (!q.rows() || q.integer(0, 0) != 0)
        return std::nullopt;
    DirectoryEntry entry{e164, q.text(0, 2), q.text(0, 3), {}, {}};
    // Part 1 is an address and its type. Part 2 is a badge, whose last column is just a filler the
    // UNION needs.
    for (int r = 1; r < q.rows(); ++r) {
        if (q.integer(r, 0) == 1)
            entry.addresses.push_back({q.text(r, 2), q.text(r, 3)});
        else
            entry.badges.push_back(q.text(r, 2));
    }
    return entry;
}

void PostgresStore::addSpamReport(const SpamReport &report)
{
    Lease c = m_pool.acquire();
    Query(*c, kInsertReport).bind(report.number).bind(report.category).bind(report.reportedAt).run();
}

std::vector<SpamReport> PostgresStore::spamReports(const std::string &e164)
{
    Lease c = m_pool.acquire();
    Query q(*c, kSelectReports);
    q.bind(e164).run();
    std::vector<SpamReport> reports;
    for (int r = 0; r < q.rows(); ++r)
        reports.push_back({q.text(r, 0), q.text(r, 1), q.integer(r, 2)});
    return reports;
}

// Gathers what is known of a number in two reads: the directory entry, then everything about spam.
// They are separate statements, so a change committed between them may show in the second alone.
NumberRecord PostgresStore::numberRecord(const std::string &e164, const RecordOptions &options)
{
    // directoryEntry() takes a connection and gives it back before the lease below, so one call
    // does not hold two connections at once.
    NumberRecord record{directoryEntry(e164), {}, {}, {}, {}};
    Lease c = m_pool.acquire();
    Query q(*c, kSelectSpam);
    // $2 is the age limit for folding: older votes are raised to that moment before the division
    // by a week, so they share one group, while newer ones are summed week by week. With the limit
    // in week 2000, votes from weeks 1500 and 1990 both count under 2000, and one from 2003 stays
    // apart. Without a voter, id 0 is sent.
    q.bind(e164).bind(options.now - voteFoldAge).bind(options.establishedAge).bind(options.voter.value_or(0)).run();
    for (int r = 0; r < q.rows(); ++r) {
        switch (q.integer(r, 0)) {
        // Column 3 means something else in each part: the report's time here, the established flag
        // in part 1, the vote's time in part 2 and the position in part 3.
        case 0: record.reports.push_back({e164, q.text(r, 1), q.integer(r, 3)}); break;
        case 1:
            // In order: the category, whether the accounts were old enough when they voted, the
            // number of votes, the sum of their times and the sum of the accounts' ages. An age
            // below zero was counted as 0.
            record.votes.push_back(
                {q.text(r, 1), q.integer(r, 3) != 0, q.integer(r, 4), q.integer(r, 5), q.integer(r, 6)});
            break;
        case 2: record.voterVote = SpamVote{q.text(r, 1), q.text(r, 2), q.integer(r, 3)}; break;
        // These arrive by position and then id, the same order as spamCategories() gives.
        default: record.categories.push_back({q.text(r, 1), q.text(r, 2)}); break;
        }
    }
    return record;
}

std::vector<SpamCategory> PostgresStore::spamCategories()
{
    Lease c = m_pool.acquire();
    Query q(*c, kSelectCategories);
    q.run();
    std::vector<SpamCategory> categories;
    for (int r = 0; r < q.rows(); ++r)
        categories.push_back({q.text(r, 0), q.text(r, 1)});
    return categories;
}

bool PostgresStore::addSpamCategory(const SpamCategory &category)
{
    Lease c = m_pool.acquire();
    Query q(*c, kInsertCategory);
    // False when the id exists already; its name is not changed.
    return q.bind(category.id).bind(category.name).run().changes() > 0;
}

// Records or changes a person's vote on a number, allowing perDay different numbers a day. Voting
// again on a number already counted that day uses up nothing. Withdrawing a vote leaves the day's
// count as it is.
VoteOutcome PostgresStore::recordSpamVote(std::int64_t userId, const std::string &e164, const std::string &category,
                                          std::int64_t votedAt, int perDay)
{
    // Whole days since 1970 in UTC: 1728000005 / 86400 gives day 20000, five seconds after
    // midnight.
    const std::int64_t day = votedAt / 86400;
    Lease c = m_pool.acquire();
    Transaction transaction(*c);
    Query(*c, kLockVoter).bind(userId).run();
    Query counted(*c, kCountDay);
    // The number is counted first and the total compared after, so the total includes it. With
    // perDay 3 the fourth number makes 4 > 3, and returning without a commit takes its row out
    // again.
    if (counted.bind(userId).bind(day).bind(e164).run().changes() > 0) {
        Query q(*c, kVotesOfDay);
        if (q.bind(userId).bind(day).run().integer(0, 0) > perDay)
            return VoteOutcome::OverDailyLimit;
    }
    Query(*c, kUpsertVote).bind(userId).bind(e164).bind(category).bind(votedAt).run();
    // What no longer counts goes with each instance's first vote of a day, without a job of its own.
    auto purged = m_votePurgedDay.load();
    // The exchange lets one thread of this instance purge per day. On day 20000 it deletes days up
    // to 19998 and keeps yesterday, so a vote stamped just before midnight still finds its day's
    // rows.
    if (day > purged && m_votePurgedDay.compare_exchange_strong(purged, day))
        Query(*c, kPurgeDays).bind(day - 1).run();
    transaction.commit();
    return VoteOutcome::Recorded;
}

bool PostgresStore::withdrawSpamVote(std::int64_t userId, const std::string &e164)
{
    Lease c = m_pool.acquire();
    Query q(*c, kDeleteVote);
    return q.bind(userId).bind(e164).run().changes() > 0;
}

std::optional<SpamVote> PostgresStore::spamVote(std::int64_t userId, const std::string &e164)
{
    Lease c = m_pool.acquire();
    Query q(*c, kSelectVote);
    q.bind(userId).bind(e164).run();
    if (!q.rows())
        return std::nullopt;
    // The category's name is empty when the vote's category is not in the list of categories, as
    // the LEFT JOIN still returns the vote.
    return SpamVote{q.text(0, 0), q.text(0, 1), q.integer(0, 2)};
}

std::optional<std::string> PostgresStore::setting(const std::string &key)
{
    Lease c = m_pool.acquire();
    Query q(*c, kSelectSetting);
    q.bind(key).run();
    // A missing setting gives no value, which differs from one stored as an empty string.
    if (!q.rows())
        return std::nullopt;
    return q.text(0, 0);
}

void PostgresStore::setSetting(const std::string &key, const std::string &value)
{
    Lease c = m_pool.acquire();
    Query(*c, kUpsertSetting).bind(key).bind(value).run();
}

} // namespace rovuder::service
