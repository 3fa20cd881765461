// The storage interface against each engine: SQLite files by default, fresh PostgreSQL databases
// when ROVUDER_TEST_POSTGRESQL names a server (CTest runs it both ways).
#include "store/migrations.h"
#include "store/openstore.h"
#include "store/tokens.h"
#include "testdatabase.h"

#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace rovuder::service;

namespace {

// Runs one query on a SQLite file directly and returns the first column of the first row as text.
std::string rawSqlite(const std::string &path, const char *sql)
{
    // A failed open, prepare or step and a NULL in the first column all end as an empty string,
    // with no error raised. A statement without rows, such as an UPDATE, also returns an empty
    // string, after its one step has made the whole change.
    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE, a wrong path gives an error here and not a new empty database.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt *statement = nullptr;
    std::string value;
    // Only the first statement of the text is compiled, so a script of several belongs in
    // rawSqliteScript.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW
        && sqlite3_column_text(statement, 0))
        value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
    // The text has been copied into value by now, because the column's pointer dies with the
    // statement. The statement goes before the connection: sqlite3_close refuses to close one that
    // still has statements.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// Runs several statements at once, as a migration step is run.
void rawSqliteScript(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    // This open may create the file, which lets a test build an old database from nothing before
    // any store has opened it.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char *error = nullptr;
    // sqlite3_exec stops at the first statement that fails. What ran before it stays, unless the
    // script opened a transaction itself.
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied so that both the buffer and the connection can be released before the
    // throw below.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error(message);
}

// The PostgreSQL counterpart of rawSqliteScript. PQexec runs the statements as one transaction
// unless the text holds its own BEGIN or COMMIT, so a failure undoes the earlier ones too.
void rawPostgresScript(const std::string &setting, const std::string &sql)
{
    const std::string conninfo = postgresConninfo(setting);
    // The connection is declared before the result, so the result is cleared first and the
    // connection closed last.
    std::unique_ptr<PGconn, void (*)(PGconn *)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
    std::unique_ptr<PGresult, void (*)(PGresult *)> r(PQexec(conn.get(), sql.c_str()), PQclear);
    // A connection that could not be made needs no check of its own: PQexec then returns null,
    // whose status reads as a fatal error, and this throws with the connection's message. A script
    // may end in a SELECT, hence the second accepted status.
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK)
        throw std::runtime_error(PQerrorMessage(conn.get()));
}

// Gives the same hash for the same number, so a test can look a user up again without keeping the
// token. Two users of one database need different numbers, because the store refuses a second user
// with the same token hash.
TokenHash hashOf(int n) { return hashToken("token-" + std::to_string(n)); }

} // namespace

// Every slot that needs a working database asks path() for a name of its own, so the users, votes
// and settings one test writes are not seen by another. SQLite files live in the temporary
// directory and vanish with it. Slots with a _data partner run once per row, and the rows share
// the database if the slot names one.
class TestStore : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Read once when the object is made, so the whole run stays on one engine. Empty means SQLite.
    const std::string m_server = testdb::postgresServer();
    std::map<std::string, std::string> m_databases;

    bool postgres() const { return !m_server.empty(); }

    // The --database setting for a name: the same name, the same database for the whole run.
    std::string path(const char *name)
    {
        // The subscript adds an empty setting for a name not asked for before, and that emptiness
        // is what marks a database still to be made. Asking again for "restart.db" therefore
        // returns the first answer, where a second freshDatabase call could lose what the test
        // wrote.
        auto &setting = m_databases[name];
        if (setting.empty()) {
            std::string stem(name);
            // PostgreSQL gets the name without its extension: "restart.db" becomes
            // "store_restart". SQLite keeps the full name as a file.
            stem = stem.substr(0, stem.find('.'));
            setting = postgres() ? testdb::freshDatabase("store_" + stem) : m_dir.filePath(name).toStdString();
        }
        return setting;
    }
    // Both engines answer as text, so a test compares a count with "4" whichever one it runs on.
    // The engine is told from the setting itself, which lets this stay static.
    static std::string rawQuery(const std::string &database, const char *sql)
    {
        return isPostgresSetting(database) ? testdb::query(database, sql) : rawSqlite(database, sql);
    }
    // For scripts of several statements. Unlike the SQLite side of rawQuery, it throws when the
    // SQL fails, so a badly prepared database is noticed at once.
    static void runScript(const std::string &database, const std::string &sql)
    {
        if (isPostgresSetting(database))
            rawPostgresScript(database, sql);
        else
            rawSqliteScript(database, sql);
    }

private Q_SLOTS:
    // Writes through one store, destroys it, then reads through a second one on the same database,
    // so the answers must come from what was stored and not from anything the first store held in
    // memory.
    void restartKeepsEverything()
    {
        const std::string file = path("restart.db");
        // Declared outside the block because the ids are compared after the first store is gone.
        std::int64_t ann = 0, bob = 0;
        {
            auto owned = openStore(file);
            Store &store = *owned;
            QCOMPARE(store.schemaVersion(), latestSchemaVersion());
            ann = store.createUser("Ann", hashOf(1));
            bob = store.createUser("Bob", hashOf(2));
            QVERIFY(ann != bob);
            // setPicture returns the name it replaced. Ann's first picture replaces none, her
            // second returns "a1.png". An unknown user also gives no value, so the result alone
            // does not tell "no picture before" from "no such user".
            QCOMPARE(store.setPicture(ann, "a1.png"), std::nullopt);
            QCOMPARE(store.setPicture(ann, "a2.jpg"), std::optional<std::string>("a1.png"));
            QCOMPARE(store.setPicture(12345, "x.png"), std::nullopt);
            QVERIFY(store.setDisplayName(bob, "Bob Smith"));
            QVERIFY(!store.setDisplayName(12345, "Nobody"));
            store.setSetting("motd", "hello");
        }
        // The journal mode is kept in the SQLite file itself, so a separate plain connection sees
        // what the store chose even though that store is closed.
        if (!postgres())
            QCOMPARE(rawQuery(file, "PRAGMA journal_mode"), std::string("wal"));

        auto owned = openStore(file);
        Store &store = *owned;
        const auto a = store.userByToken(hashOf(1));
        QVERIFY(a);
        QCOMPARE(a->id, ann);
        QCOMPARE(a->displayName, std::string("Ann"));
        QCOMPARE(a->picture, std::optional<std::string>("a2.jpg"));
        const auto b = store.userById(bob);
        QVERIFY(b);
        QCOMPARE(b->displayName, std::string("Bob Smith"));
        QCOMPARE(b->picture, std::nullopt);
        // Only the current picture counts as in use. "a1.png" was replaced before the restart and
        // must be free.
        QVERIFY(store.pictureInUse("a2.jpg"));
        QVERIFY(!store.pictureInUse("a1.png"));
        QCOMPARE(store.setting("motd"), std::optional<std::string>("hello"));
        QCOMPARE(store.setting("missing"), std::nullopt);
        // Setting an existing key replaces its value; the second write must not fail on the key
        // being there.
        store.setSetting("motd", "bye");
        QCOMPARE(store.setting("motd"), std::optional<std::string>("bye"));
    }

    // PostgreSQL keeps pictures' bytes with the profile that names them; SQLite keeps files.
    void picturesInTheDatabase()
    {
        const std::string database = path("pictures.db");
        auto owned = openStore(database);
        Store &store = *owned;
        const std::int64_t ann = store.createUser("Ann", hashOf(1));
        const std::int64_t bob = store.createUser("Bob", hashOf(2));
        QCOMPARE(store.keepsPictures(), postgres());
        // On SQLite the store still records which picture a profile names, but the calls that
        // carry bytes throw StoreError. The rest of the test is about bytes, so it ends here.
        if (!postgres()) {
            store.setPicture(ann, "a.png");
            QCOMPARE(store.picturesInUse(), std::vector<std::string>{"a.png"});
            QVERIFY_THROWS_EXCEPTION(StoreError, store.setPictureWithBytes(ann, "b.png", "image/png", "x"));
            QVERIFY_THROWS_EXCEPTION(StoreError, store.pictureBytes("a.png"));
            return;
        }
        // The length is given because the data holds a zero byte: built from the literal alone,
        // the string would end after 4 bytes and not show that the column keeps binary data whole.
        // The 17 are 7 leading bytes and the 10 of " any bytes".
        const std::string bytes("\x89PNG\0\xff\x01 any bytes", 17);
        QCOMPARE(store.setPictureWithBytes(ann, "p1.png", "image/png", bytes), std::nullopt);
        QCOMPARE(store.pictureBytes("p1.png"), std::optional<std::string>(bytes));
        QCOMPARE(store.setPictureWithBytes(ann, "p2.jpg", "image/jpeg", "jpeg"), std::optional<std::string>("p1.png"));
        QCOMPARE(store.pictureBytes("p1.png"), std::nullopt); // replaced: gone with the change
        QCOMPARE(rawQuery(database, "SELECT content_type FROM pictures WHERE name = 'p2.jpg'"), "image/jpeg");
        QCOMPARE(store.setPictureWithBytes(12345, "p9.png", "image/png", "x"), std::nullopt);
        QCOMPARE(store.pictureBytes("p9.png"), std::nullopt); // no such user: nothing kept

        // Importing: what is kept stays as it is.
        QVERIFY(!store.addPictureBytes("p2.jpg", "image/jpeg", "other"));
        QCOMPARE(store.pictureBytes("p2.jpg"), std::optional<std::string>("jpeg"));
        QVERIFY(!store.addPictureBytes("old.png", "image/png", "old")); // no profile names it
        store.setPicture(bob, "old.png");
        QVERIFY(store.addPictureBytes("old.png", "image/png", "old"));
        auto inUse = store.picturesInUse();
        // The names are compared as a set, since no order is expected of picturesInUse.
        std::sort(inUse.begin(), inUse.end());
        QCOMPARE(inUse, (std::vector<std::string>{"old.png", "p2.jpg"}));

        // Two writers replacing one user's picture at once: the bytes of every replaced one go.
        std::vector<std::thread> writers;
        std::atomic<int> failures{0};
        for (int w = 0; w < 2; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < 15; ++i) {
                    try {
                        // Each name is used once, "w0-0.png" to "w1-14.png", and serves as its own
                        // content, so the check after the join can tell whether the bytes belong
                        // to the picture the profile ended with.
                        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i) + ".png";
                        store.setPictureWithBytes(ann, name, "image/png", name);
                    } catch (const StoreError &) {
                        // Counted and not thrown on, because an exception leaving a std::thread
                        // ends the whole program.
                        ++failures;
                    }
                }
            });
        for (auto &t : writers)
            t.join();
        QCOMPARE(failures.load(), 0);
        // Which writer came last is not known, so the expected name is read from the profile.
        const std::string current = *store.userById(ann)->picture;
        QCOMPARE(store.pictureBytes(current), std::optional<std::string>(current));
        // After 30 replacements two rows may remain: Bob's picture and Ann's current one. A
        // leftover from either writer, or "p2.jpg", would show in the list. The "C" collation
        // sorts by bytes, whatever the server's locale.
        QCOMPARE(rawQuery(database, "SELECT string_agg(name, ',' ORDER BY name COLLATE \"C\") FROM pictures"),
                 "old.png," + current);
    }

    // E-mail answers and each domain's conversations, shared by the instances of one database.
    void emailLedger()
    {
        const std::string database = path("ledger.db");
        auto owned = openStore(database);
        Store &store = *owned;
        QCOMPARE(store.keepsEmailLedger(), postgres());
        // SQLite keeps no ledger, and claiming a conversation there throws; it does not quietly
        // grant the claim.
        if (!postgres()) {
            QVERIFY_THROWS_EXCEPTION(StoreError, store.claimEmailConversation("a.test", 1));
            return;
        }
        using std::chrono::seconds;
        // Expired long ago, left by an instance that stopped: gone at the next write.
        rawQuery(database, "INSERT INTO email_answers VALUES ('old.test', 'facts', 'x', 1)");
        rawQuery(database, "INSERT INTO email_conversations VALUES ('old.test', 1)");
        store.keepEmailAnswer("a.test", "facts", "{\"kind\":0}", seconds(3600));
        store.keepEmailAnswer("a.test", "mailbox:ann", "first", seconds(3600));
        store.keepEmailAnswer("a.test", "mailbox:ann", "second", seconds(600)); // replaces
        store.keepEmailAnswer("a.test", "catch-all", "yes", seconds(3600));
        store.keepEmailAnswer("a.test", "catch-all", "", seconds(0)); // forgets
        QCOMPARE(rawQuery(database, "SELECT COUNT(*) FROM email_answers WHERE domain = 'old.test'"), "0");
        QCOMPARE(rawQuery(database, "SELECT COUNT(*) FROM email_conversations WHERE domain = 'old.test'"), "0");
        // Three keys are asked for and two come back: a forgotten answer is absent from the map,
        // not present with an empty value.
        const auto kept = store.emailAnswers("a.test", {"facts", "mailbox:ann", "catch-all"});
        QCOMPARE(kept.size(), std::size_t(2));
        QCOMPARE(kept.at("facts").value, std::string("{\"kind\":0}"));
        QCOMPARE(kept.at("mailbox:ann").value, std::string("second"));
        // left is the time still to live. The upper bound proves that the second write replaced
        // the lifetime of 3600 seconds as well as the value; the lower one leaves ten seconds for
        // a slow run.
        QVERIFY(kept.at("mailbox:ann").left > seconds(590) && kept.at("mailbox:ann").left <= seconds(600));
        QVERIFY(store.emailAnswers("b.test", {"facts"}).empty());
        // Expired but not yet purged: not an answer.
        rawQuery(database, "UPDATE email_answers SET expires_at = 2 WHERE key = 'facts'");
        QCOMPARE(store.emailAnswers("a.test", {"facts", "mailbox:ann"}).count("facts"), std::size_t(0));

        // The limit per minute, whoever claims; a conversation over a minute old no longer counts.
        QVERIFY(store.claimEmailConversation("a.test", 2));
        QVERIFY(store.claimEmailConversation("a.test", 2));
        QVERIFY(!store.claimEmailConversation("a.test", 2));
        QVERIFY(store.claimEmailConversation("b.test", 2));
        // Moves a.test's claims back by 61 seconds, just out of the one-minute window, so the test
        // need not wait for a minute to pass.
        rawQuery(database, "UPDATE email_conversations SET started_at = started_at - 61 WHERE domain = 'a.test'");
        QVERIFY(store.claimEmailConversation("a.test", 2));
        std::atomic<int> granted{0};
        std::vector<std::thread> claimers;
        // Four threads make 20 claims against a limit of 6. If counting and recording were not one
        // step, two threads could both see 5 and both be granted, and the total would exceed 6.
        for (int t = 0; t < 4; ++t)
            claimers.emplace_back([&] {
                for (int i = 0; i < 5; ++i)
                    granted += store.claimEmailConversation("c.test", 6) ? 1 : 0;
            });
        for (auto &t : claimers)
            t.join();
        QCOMPARE(granted.load(), 6);
    }

    // Opens one database twice. The second open must find the schema current and neither repeat a
    // step nor add a row to schema_version, which holds a single row with the version reached.
    void migrationsRunOnce()
    {
        const std::string file = path("migrations.db");
        for (int run = 0; run < 2; ++run) {
            auto owned = openStore(file);
            Store &store = *owned;
            QCOMPARE(store.schemaVersion(), latestSchemaVersion());
        }
        // Joins the row count and the highest version in one text, so a second row would show as
        // "2:" in front.
        QCOMPARE(rawQuery(file, "SELECT COUNT(*) || ':' || MAX(version) FROM schema_version"),
                 "1:" + std::to_string(latestSchemaVersion()));

        // A database written by a later version is left alone rather than misread.
        rawQuery(file, "UPDATE schema_version SET version = version + 1");
        QVERIFY_THROWS_EXCEPTION(StoreError, openStore(file));
    }

    void instancesStartingTogetherMigrateOnce()
    {
        // Service instances started at once on a new database: each must find the schema whole.
        // Several rounds, each on a new database: a race lost one start in ten on SQLite.
        constexpr int rounds = 10;
        constexpr int instances = 6;
        for (int round = 0; round < rounds; ++round) {
            // path() is called here and not in the threads, since it changes m_databases without a
            // lock. The threads only read the finished setting.
            const std::string database = path(("together" + std::to_string(round) + ".db").c_str());
            std::atomic<int> ready = 0;
            std::mutex lock;
            std::vector<std::string> failures;
            std::vector<std::thread> threads;
            for (int i = 0; i < instances; ++i)
                threads.emplace_back([&] {
                    // Threads start one after another, so each reports itself and waits until all
                    // six are there. The opens then fall close together, which is what provokes
                    // the race.
                    ++ready;
                    while (ready < instances)
                        std::this_thread::yield();
                    std::string failure;
                    // Failures are collected as text and checked after the join: the QtTest macros
                    // return only from the function they stand in, here the lambda, and an
                    // exception leaving a thread would end the program.
                    try {
                        auto store = openStore(database);
                        if (store->schemaVersion() != latestSchemaVersion())
                            failure = "schema version " + std::to_string(store->schemaVersion());
                    } catch (const StoreError &e) {
                        failure = e.what();
                    }
                    if (!failure.empty()) {
                        std::lock_guard guard(lock);
                        failures.push_back(failure);
                    }
                });
            for (auto &t : threads)
                t.join();
            // The message argument is chosen with a condition because front() must not be called
            // on an empty vector.
            QVERIFY2(failures.empty(), failures.empty() ? "" : failures.front().c_str());
            QCOMPARE(rawQuery(database, "SELECT COUNT(*) || ':' || MAX(version) FROM schema_version"),
                     "1:" + std::to_string(latestSchemaVersion()));
        }
    }

    // A new database that another connection is writing to as the store opens it. SQLite answers
    // "busy" to the store's change of journal there at once, without waiting: the store waits.
    void openingBesideAWriterWaitsForIt()
    {
        if (postgres())
            QSKIP("SQLite's journal only");
        const std::string file = path("besidewriter.db");
        sqlite3 *writer = nullptr;
        // A plain open creates the file, so the store meets a database that already exists and has
        // no schema.
        QCOMPARE(sqlite3_open(file.c_str(), &writer), SQLITE_OK);
        // BEGIN IMMEDIATE takes the write lock at once and not at the first write, so the lock is
        // certain to be held before the store is opened.
        QCOMPARE(sqlite3_exec(writer, "BEGIN IMMEDIATE; CREATE TABLE elsewhere (x)", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        // The lock is released from another thread, because this one is busy inside openStore. The
        // 200 milliseconds give openStore time to run into the lock.
        std::thread commit([writer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
        });
        // The outcome is stored and checked later. An exception or a failed check that left the
        // function here would destroy a thread not yet joined, which ends the program, and would
        // leave the writer open.
        std::string failure;
        int version = 0;
        try {
            version = openStore(file)->schemaVersion();
        } catch (const StoreError &e) {
            failure = e.what();
        }
        // Joined before the close, as the thread still uses the writer's handle.
        commit.join();
        sqlite3_close(writer);
        QVERIFY2(failure.empty(), failure.c_str());
        QCOMPARE(version, latestSchemaVersion());
    }

    // Cuts the store's connections behind its back and then uses the same store again, which must
    // go on without reopening and without a caller seeing an error.
    void lostConnectionsAreRemade()
    {
        if (!postgres())
            QSKIP("a PostgreSQL server's connections only");
        const std::string database = path("reconnect.db");
        auto owned = openStore(database);
        Store &store = *owned;
        const auto id = store.createUser("Dee", hashOf(7));

        // Several pooled connections in use, then every one cut by the server (as a restart does).
        std::vector<std::thread> users;
        // Calls from four threads at once, so that the store has reason to hold more than one
        // connection.
        for (int t = 0; t < 4; ++t)
            users.emplace_back([&] {
                for (int i = 0; i < 20; ++i)
                    (void)store.userById(id);
            });
        for (auto &u : users)
            u.join();
        // Shows that there are connections to cut; without any, the rest of the test would prove
        // nothing.
        QVERIFY(testdb::backendsOf(database) > 0);
        // Limited to this test's database, so other tests and users of the server are left alone.
        // The query leaves out its own connection, which must last until it has finished.
        testdb::query(database,
                      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND pid <> pg_backend_pid()");
        // pg_terminate_backend only signals the backends, and they end a moment later. Waiting for
        // the count to reach 0 makes sure the calls below meet dead connections and not ones about
        // to die.
        QTRY_COMPARE_WITH_TIMEOUT(testdb::backendsOf(database), 0, 10000);

        // Not one request fails for it: each stale connection is noticed and remade when leased.
        std::atomic<int> errors = 0;
        // Threads already joined cannot be started again, so the vector is emptied and filled with
        // new ones.
        users.clear();
        for (int t = 0; t < 4; ++t)
            users.emplace_back([&] {
                try {
                    for (int i = 0; i < 5; ++i)
                        if (!store.setDisplayName(id, "Dee " + std::to_string(i)) || !store.userById(id))
                            ++errors;
                } catch (const StoreError &) {
                    ++errors;
                }
            });
        for (auto &u : users)
            u.join();
        QCOMPARE(errors.load(), 0);
        // The threads interleave freely, yet each one's last rename is to "Dee 4", so the last
        // rename of all must be one of those.
        QCOMPARE(store.userById(id)->displayName, std::string("Dee 4"));
    }

    // Three spellings of the same database, with the password as a keyword, in the user part of a
    // URI and as a query parameter. All must be shown as the same line. The host is a socket path
    // that does not exist, so no server is reached.
    void connectionSettingsNeverShowSecrets_data()
    {
        // clang-format off
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("shown");
        QTest::newRow("keywords") << "postgresql:host=/nonexistent/socket user=svc password=hunter2 dbname=rov"
                                  << "PostgreSQL rov on /nonexistent/socket";
        QTest::newRow("URI") << "postgresql://svc:hunter2@%2Fnonexistent%2Fsocket/rov"
                             << "PostgreSQL rov on /nonexistent/socket";
        QTest::newRow("short URI") << "postgres:///rov?host=/nonexistent/socket&password=hunter2"
                                   << "PostgreSQL rov on /nonexistent/socket";
        // clang-format on
    }
    void connectionSettingsNeverShowSecrets()
    {
        QFETCH(QString, setting);
        QFETCH(QString, shown);
        QVERIFY(isPostgresSetting(setting.toStdString()));
        QCOMPARE(QString::fromStdString(describeDatabase(setting.toStdString())), shown);
        // No server there: the failure names where it looked and nothing secret.
        try {
            // Opening has to fail for the test to go on: the text of the error is what is
            // examined.
            openStore(setting.toStdString());
            QFAIL("a store opened on a server that does not exist");
        } catch (const StoreError &e) {
            QVERIFY2(!QByteArray(e.what()).contains("hunter2"), e.what());
            QVERIFY2(QByteArray(e.what()).contains("/nonexistent/socket"), e.what());
        }
        // Anything else is a SQLite file, shown as its path.
        QVERIFY(!isPostgresSetting("postgresql.db"));
        QVERIFY(!isPostgresSetting("/data/postgres/rovuder.db"));
    }

    // Needs no database: it writes each step out for both dialects, so a step that lacks a
    // spelling for one engine is found even when the run uses the other. An opening brace left in
    // the SQL is taken as a part that was not replaced.
    void migrationsSpellEachEngine()
    {
        for (const Migration &step : migrations()) {
            for (SqlDialect dialect : {SqlDialect::Sqlite, SqlDialect::PostgreSql}) {
                const std::string sql = migrationSql(step, dialect);
                QVERIFY2(sql.find('{') == std::string::npos, sql.c_str());
            }
        }
    }

    void tokens()
    {
        const std::string token = makeToken();
        // 43 characters from this alphabet of 64 are what 32 bytes take in URL-safe base64 without
        // padding: 256 bits at 6 per character make 42.7, rounded up.
        QCOMPARE(token.size(), std::size_t(43));
        QVERIFY(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
                == std::string::npos);
        QVERIFY(makeToken() != token);

        // SHA-256 of "abc" (FIPS 180-2 test vector).
        const TokenHash abc = hashToken("abc");
        const QByteArray hex = QByteArray(reinterpret_cast<const char *>(abc.data()), abc.size()).toHex();
        QCOMPARE(hex, QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

        // The copies differ in one bit of the last byte, so a comparison that stopped early would
        // call them the same.
        TokenHash other = abc;
        QVERIFY(sameHash(abc, other));
        other.back() ^= 1;
        QVERIFY(!sameHash(abc, other));
    }

    void tokenLookup()
    {
        auto owned = openStore(path("tokens.db"));
        Store &store = *owned;
        const std::string oldToken = makeToken(), newToken = makeToken();
        const auto id = store.createUser("Cy", hashToken(oldToken));
        // Display names need not be unique, tokens must be. With two users called "Cy", the lookup
        // by name returns the one with the lower id.
        const auto twin = store.createUser("Cy", hashOf(3));

        QCOMPARE(store.userByToken(hashToken(oldToken))->id, id);
        QCOMPARE(store.userByToken(hashToken("not a token")), std::nullopt);
        QCOMPARE(store.userByDisplayName("Cy")->id, std::min(id, twin));

        // A new token takes the place of the old one: the old finds nobody from then on, and the
        // new finds the same id. For a user that does not exist the call returns false and does
        // not throw.
        QVERIFY(store.setUserToken(id, hashToken(newToken)));
        QCOMPARE(store.userByToken(hashToken(oldToken)), std::nullopt);
        QCOMPARE(store.userByToken(hashToken(newToken))->id, id);
        QVERIFY(!store.setUserToken(12345, hashOf(4)));

        // Caught by hand, not with the QtTest macro for exceptions, because the message has to be
        // searched afterwards.
        try {
            store.createUser("Copy", hashToken(newToken));
            QFAIL("a second user with the same token was accepted");
        } catch (const StoreError &e) {
            // Neither the token nor its hash (which an engine's detail text would quote).
            const TokenHash hash = hashToken(newToken);
            const QByteArray hex = QByteArray(reinterpret_cast<const char *>(hash.data()), hash.size()).toHex();
            QVERIFY(std::string(e.what()).find(newToken) == std::string::npos);
            QVERIFY2(!QByteArray(e.what()).contains(hex), e.what());
        }
    }

    // Each name must come back byte for byte. The rows cover quoting, SQL text, multi-byte
    // characters, an empty string, control and pattern characters, and 100,000 bytes in one value.
    void namesStoredVerbatim_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("quotes") << QByteArray("O'Brien \"Bob\" `x`");
        QTest::newRow("SQL") << QByteArray("'; DROP TABLE users; --");
        QTest::newRow("emoji and accents") << QByteArray("Zoë 🦊 李");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("control characters") << QByteArray("tab\there\nline\\%_");
        QTest::newRow("very long") << QByteArray(100'000, 'n');
        // clang-format on
    }
    void namesStoredVerbatim()
    {
        QFETCH(QByteArray, name);
        const std::string text = name.toStdString();
        auto owned = openStore(path("names.db"));
        Store &store = *owned;
        // The rows share one database, so the tokens are random: hashOf with fixed numbers would
        // be refused as a duplicate from the second row on.
        const auto witness = store.createUser("witness", hashToken(makeToken()));
        const auto id = store.createUser(text, hashToken(makeToken()));
        QCOMPARE(store.userById(id)->displayName, text);
        // Has to come before the witness is renamed to the same text below, while only one user
        // has this name.
        QCOMPARE(store.userByDisplayName(text)->id, id);

        // The same text again through rename, picture and setting. In the row with the empty name
        // this also shows that an empty string is a stored value: it counts as a picture in use
        // and as a setting that exists.
        QVERIFY(store.setDisplayName(witness, text));
        QCOMPARE(store.userById(witness)->displayName, text);
        QCOMPARE(store.setPicture(id, text), std::nullopt);
        QVERIFY(store.pictureInUse(text));
        store.setSetting(text, text);
        QCOMPARE(store.setting(text), std::optional<std::string>(text));
    }

    void directoryEntries()
    {
        auto owned = openStore(path("directory.db"));
        Store &store = *owned;
        QCOMPARE(store.directoryEntry("+15550100"), std::nullopt);

        // Neither addresses nor badges are in sorted order: "9 Zed Road" comes before "1 Alpha
        // Street". A store that returned them sorted, or in whatever order the rows lie, would
        // fail the comparison by position.
        DirectoryEntry first{"+15550100",
                             "Acme Ltd",
                             "Business",
                             {{"9 Zed Road", "work"}, {"1 Alpha Street", "billing"}, {"5 Mid Lane", "home"}},
                             {"verified", "business", "early"}};
        // Has an address and a badge of its own, to show later that replacing the first entry
        // touches only that number.
        DirectoryEntry neighbour{"+15550101", "Neighbour", "", {{"2 Side Street", "home"}}, {"x"}};
        store.putDirectoryEntry(first);
        store.putDirectoryEntry(neighbour);

        auto read = store.directoryEntry(first.number);
        QVERIFY(read);
        QCOMPARE(read->holderName, first.holderName);
        QCOMPARE(read->kind, first.kind);
        QCOMPARE(read->addresses.size(), first.addresses.size());
        for (std::size_t i = 0; i < first.addresses.size(); ++i) {
            QCOMPARE(read->addresses[i].address, first.addresses[i].address);
            QCOMPARE(read->addresses[i].type, first.addresses[i].type);
        }
        QCOMPARE(read->badges, first.badges);

        // Smaller than the entry it replaces: one address for three, no badges, an empty kind.
        // Anything left over from the old entry, or merged with it, shows in the checks.
        const DirectoryEntry replacement{first.number, "Acme Group", "", {{"3 New Road", "work"}}, {}};
        store.putDirectoryEntry(replacement);
        read = store.directoryEntry(first.number);
        QCOMPARE(read->holderName, replacement.holderName);
        QCOMPARE(read->kind, std::string());
        QCOMPARE(read->addresses.size(), std::size_t(1));
        QCOMPARE(read->addresses[0].address, std::string("3 New Road"));
        QVERIFY(read->badges.empty());

        const auto other = store.directoryEntry(neighbour.number);
        QCOMPARE(other->addresses.size(), std::size_t(1));
        QCOMPARE(other->badges, neighbour.badges);
    }

    void spamReportsByNumber()
    {
        auto owned = openStore(path("spam.db"));
        Store &store = *owned;
        // Added out of time order, 300 before 200, with another number's report between them.
        // Reading must return just this number's reports, oldest first.
        store.addSpamReport({"+15550100", "robocall", 300});
        store.addSpamReport({"+15550199", "scam", 100});
        store.addSpamReport({"+15550100", "telemarketing", 200});

        const auto reports = store.spamReports("+15550100");
        QCOMPARE(reports.size(), std::size_t(2));
        QCOMPARE(reports[0].category, std::string("telemarketing"));
        QCOMPARE(reports[0].reportedAt, std::int64_t(200));
        QCOMPARE(reports[1].category, std::string("robocall"));
        QCOMPARE(reports[1].number, std::string("+15550100"));
        QVERIFY(store.spamReports("+15550000").empty());

        // A number's record: its entry and its reports together.
        store.putDirectoryEntry({"+15550100", "Acme Ltd", "Business", {{"9 Zed Road", "work"}}, {"verified"}});
        const NumberRecord record = store.numberRecord("+15550100");
        QVERIFY(record.entry);
        QCOMPARE(record.entry->holderName, std::string("Acme Ltd"));
        QCOMPARE(record.entry->badges, std::vector<std::string>{"verified"});
        QCOMPARE(record.reports.size(), std::size_t(2));
        QCOMPARE(record.reports[0].category, std::string("telemarketing"));
        // The two halves of a record are independent: this number has a report and no entry, and
        // one never mentioned gives an empty record, not an error.
        const NumberRecord reportsOnly = store.numberRecord("+15550199");
        QVERIFY(!reportsOnly.entry);
        QCOMPARE(reportsOnly.reports.size(), std::size_t(1));
        const NumberRecord none = store.numberRecord("+15550000");
        QVERIFY(!none.entry && none.reports.empty());
    }

    void spamCategoriesKeepTheirOrder()
    {
        auto owned = openStore(path("categories.db"));
        Store &store = *owned;
        // Puts the whole list into one string, so a single comparison covers ids, names and order.
        const auto listed = [&] {
            std::string text;
            for (const SpamCategory &c : store.spamCategories())
                text += c.id + "=" + c.name + ";";
            return text;
        };
        // A new database already holds these six categories; the test has added nothing yet.
        const std::string seeded = "telemarketing=Telemarketing;scam=Scam;robocall=Robocall;"
                                   "debt_collection=Debt collection;survey=Survey;other=Other;";
        QCOMPARE(listed(), seeded);
        QVERIFY(store.addSpamCategory({"fake_bank", "Fake bank 'n' \"co\" 🦊"}));
        QVERIFY(store.addSpamCategory({"charity", "Charity"}));
        QVERIFY(!store.addSpamCategory({"scam", "Another scam"})); // the id is taken: nothing changes
        // Added categories follow the existing ones in the order they were added. Sorted by id or
        // name, "charity" would come before "fake_bank".
        QCOMPARE(listed(), seeded + "fake_bank=Fake bank 'n' \"co\" 🦊;charity=Charity;");
    }

    // One row per person and number however often they vote; a vote names its category's name.
    void oneVotePerPersonAndNumber()
    {
        auto owned = openStore(path("votes.db"));
        Store &store = *owned;
        const std::int64_t ann = store.createUser("Ann", hashOf(1));
        const std::int64_t bob = store.createUser("Bob", hashOf(2));
        const std::string number = "+15550500";
        const char *categories[] = {"scam", "robocall", "not_spam", "survey", "telemarketing"};
        // Fifty votes pass a limit of 3 because the limit counts numbers per day, not votes, and
        // all of these fall on one day. The last, i = 49, is categories[49 % 5], "telemarketing",
        // at 1'800'000'049, and that is the one that must remain.
        for (int i = 0; i < 50; ++i)
            QCOMPARE(store.recordSpamVote(ann, number, categories[i % 5], 1'800'000'000 + i, 3), VoteOutcome::Recorded);
        QCOMPARE(store.recordSpamVote(bob, number, "not_spam", 1'800'000'000, 3), VoteOutcome::Recorded);

        const NumberRecord record = store.numberRecord(number, {1'800'000'100, 0, ann});
        std::map<std::string, std::int64_t> votes;
        // Added up and not assigned, as one category may come back in several sums.
        for (const VoteSum &sum : record.votes)
            votes[sum.category] += sum.votes;
        QCOMPARE(votes, (std::map<std::string, std::int64_t>{{"not_spam", 1}, {"telemarketing", 1}}));
        QVERIFY(record.voterVote);
        QCOMPARE(record.voterVote->category, std::string("telemarketing"));
        QCOMPARE(record.voterVote->name, std::string("Telemarketing"));
        QCOMPARE(record.voterVote->votedAt, std::int64_t(1'800'000'049));
        // The record brings the six categories along, so a caller needs no second query for them.
        QCOMPARE(record.categories.size(), std::size_t(6));
        QVERIFY(!store.numberRecord(number).voterVote); // nobody asked
        QCOMPARE(store.spamVote(bob, number)->category, std::string("not_spam"));
        // "not_spam" can be voted for but is not among the categories, so the vote has no name to
        // show.
        QCOMPARE(store.spamVote(bob, number)->name, std::string());
        QVERIFY(!store.spamVote(bob, "+15550501"));

        // The result tells whether there was a vote to take back, so the second call returns
        // false.
        QVERIFY(store.withdrawSpamVote(ann, number));
        QVERIFY(!store.withdrawSpamVote(ann, number));
        QVERIFY(!store.spamVote(ann, number));
        QCOMPARE(store.numberRecord(number).votes.size(), std::size_t(1)); // Bob's
        QVERIFY(store.spamVote(bob, number));
    }

    void dailyLimitPerPerson()
    {
        const std::string database = path("limit.db");
        auto owned = openStore(database);
        Store &store = *owned;
        const std::int64_t ann = store.createUser("Ann", hashOf(1));
        const std::int64_t bob = store.createUser("Bob", hashOf(2));
        // The day is a count of days since the epoch. Morning is 01:00 UTC and evening 21:00 of
        // the same day, so both fall under one daily count although 20 hours apart.
        const std::int64_t day = 20'800, morning = day * 86400 + 3600, evening = morning + 20 * 3600;
        for (const char *number : {"+15550601", "+15550602", "+15550603"})
            QCOMPARE(store.recordSpamVote(ann, number, "scam", morning, 3), VoteOutcome::Recorded);
        QCOMPARE(store.recordSpamVote(ann, "+15550604", "scam", evening, 3), VoteOutcome::OverDailyLimit);
        QVERIFY(!store.spamVote(ann, "+15550604"));
        // A number already counted today may change; a withdrawal gives nothing back.
        QCOMPARE(store.recordSpamVote(ann, "+15550602", "not_spam", evening, 3), VoteOutcome::Recorded);
        QVERIFY(store.withdrawSpamVote(ann, "+15550601"));
        // Still refused after the withdrawal, or a person could vote on any number of numbers by
        // withdrawing each time. "+15550601" itself, tried next, was already counted today and may
        // be voted on again.
        QCOMPARE(store.recordSpamVote(ann, "+15550604", "scam", evening, 3), VoteOutcome::OverDailyLimit);
        QCOMPARE(store.recordSpamVote(ann, "+15550601", "scam", evening, 3), VoteOutcome::Recorded);
        QCOMPARE(store.recordSpamVote(bob, "+15550604", "scam", evening, 3), VoteOutcome::Recorded);
        // The next UTC day starts again; what counted two days before is gone from the database.
        QCOMPARE(store.recordSpamVote(ann, "+15550604", "scam", (day + 1) * 86400, 3), VoteOutcome::Recorded);
        // Four rows for that day: Ann's three numbers and Bob's one. The refused votes left none.
        QCOMPARE(rawQuery(database, "SELECT COUNT(*) FROM spam_vote_days WHERE voted_on = 20800"), "4");
        QCOMPARE(store.recordSpamVote(ann, "+15550605", "scam", (day + 2) * 86400, 3), VoteOutcome::Recorded);
        QCOMPARE(rawQuery(database, "SELECT COUNT(*) FROM spam_vote_days WHERE voted_on = 20800"), "0");
        // Ann's rows of the last two days remain, one number on each. The day before the current
        // one is kept; only what is older goes.
        QCOMPARE(rawQuery(database, "SELECT COUNT(*) FROM spam_vote_days"), "2");

        // Votes of one person at once on different numbers: never more than the limit.
        const std::int64_t cy = store.createUser("Cy", hashOf(3));
        std::atomic<int> recorded{0}, refused{0}, errors{0};
        std::vector<std::thread> voters;
        // 24 votes on 24 different numbers with a limit of 10: exactly 10 are recorded and 14
        // refused. Cy has no earlier votes, so the count starts at zero.
        for (int t = 0; t < 4; ++t)
            voters.emplace_back([&, t] {
                for (int i = 0; i < 6; ++i) {
                    try {
                        const std::string number = "+1555070" + std::to_string(t) + std::to_string(i);
                        (store.recordSpamVote(cy, number, "scam", evening, 10) == VoteOutcome::Recorded ? recorded
                                                                                                        : refused)++;
                    } catch (const StoreError &) {
                        ++errors;
                    }
                }
            });
        for (auto &v : voters)
            v.join();
        QCOMPARE(errors.load(), 0);
        QCOMPARE(recorded.load(), 10);
        QCOMPARE(refused.load(), 14);
        // Compares the table with the answers given, so a vote reported as refused but stored all
        // the same would be noticed.
        QCOMPARE(rawQuery(database, ("SELECT COUNT(*) FROM spam_votes WHERE user_id = " + std::to_string(cy)).c_str()),
                 "10");
    }

    // A number's votes come back summed per category, side of the trust ramp and week, with what
    // is older than a year in one sum: however many votes, a handful of rows.
    void votesComeBackSummed()
    {
        const std::string database = path("sums.db");
        auto owned = openStore(database);
        Store &store = *owned;
        constexpr std::int64_t day = 86400, week = 7 * day;
        // Weeks are counted in blocks of seven days from the epoch, so a multiple of week is a
        // boundary and the times added below stay within known weeks.
        constexpr std::int64_t created = 2650 * week; // the start of a week
        std::vector<std::int64_t> users;
        for (int i = 0; i < 70; ++i)
            users.push_back(store.createUser("voter " + std::to_string(i), hashOf(100 + i)));
        // createUser sets the creation time itself, so it is overwritten here to give known
        // account ages. The last ten users are made 1000 days older, since their votes are dated
        // up to 600 days before created and must come after the account's start.
        rawQuery(database, ("UPDATE users SET created_at = " + std::to_string(created)).c_str());
        rawQuery(database,
                 ("UPDATE users SET created_at = " + std::to_string(created - 1000 * day)
                  + " WHERE id >= " + std::to_string(users[60]))
                     .c_str());
        std::int64_t establishedAt = 0, youngAt = 0, youngAge = 0, oldAt = 0;
        const std::string number = "+15550800";
        // Four groups: 0 to 29 vote "scam" with accounts 60 days old, 30 to 49 "scam" with
        // accounts one day old, 50 to 59 "not_spam" and 60 to 69 "robocall" long ago. The totals
        // kept along the way are what the store's sums are held against.
        for (int i = 0; i < 70; ++i) {
            std::string category = "scam";
            std::int64_t at = created + 60 * day + i * 100; // established: 60 days old, one week
            if (i >= 30 && i < 50) {
                at = created + day + i; // young: a day old
                youngAt += at;
                youngAge += at - created;
            } else if (i >= 50 && i < 60) {
                category = "not_spam";
            } else if (i >= 60) {
                category = "robocall";
                at = created - 600 * day + (i - 60) * 10 * day; // ten weeks, more than a year ago
                oldAt += at;
            } else {
                establishedAt += at;
            }
            QCOMPARE(store.recordSpamVote(users[std::size_t(i)], number, category, at, 50), VoteOutcome::Recorded);
        }
        const std::int64_t now = created + 60 * day + 3600;
        // Asks with a boundary of 30 days of account age at the time of the vote: 60 days count as
        // established, one day does not. The old robocall votes came from accounts 400 to 490 days
        // old.
        const NumberRecord record = store.numberRecord(number, {now, 30 * day, users[5]});
        QCOMPARE(record.voterVote->category, std::string("scam"));
        // One row for each group. The ten robocall votes lie ten days apart and so in ten
        // different weeks, yet all are more than a year before now and are folded into one.
        QCOMPARE(record.votes.size(), std::size_t(4));
        std::map<std::pair<std::string, bool>, VoteSum> sums;
        // Assigned and not added: four rows giving four keys shows that no category and side came
        // back twice.
        for (const VoteSum &sum : record.votes)
            sums[{sum.category, sum.established}] = sum;
        QCOMPARE(sums.size(), std::size_t(4));
        const auto sum = [&](const char *category, bool established) { return sums[{category, established}]; };
        QCOMPARE(sum("scam", true).votes, std::int64_t(30));
        QCOMPARE(sum("scam", true).votedAtSum, establishedAt);
        QCOMPARE(sum("scam", false).votes, std::int64_t(20));
        QCOMPARE(sum("scam", false).votedAtSum, youngAt);
        // Ages are summed too: 20 accounts of one day plus 30 to 49 seconds make 1,728,790
        // seconds.
        QCOMPARE(sum("scam", false).accountAgeSum, youngAge);
        QCOMPARE(sum("not_spam", true).votes, std::int64_t(10));
        QCOMPARE(sum("robocall", true).votes, std::int64_t(10));
        QCOMPARE(sum("robocall", true).votedAtSum, oldAt);
        // Asked without a side: every vote on the established one.
        std::int64_t total = 0;
        for (const VoteSum &s : store.numberRecord(number, {now, 0, {}}).votes) {
            QVERIFY(s.established);
            total += s.votes;
        }
        QCOMPARE(total, std::int64_t(70));
    }

    // Reports recorded under a category's name before the categories were kept name its id.
    void reportsFromBeforeCategoriesNameThem()
    {
        // Builds the database as it stood at version 2, by running the version table and the first
        // two steps by hand, so that openStore has the later steps still to do on rows already
        // there.
        const std::string database = path("legacy.db");
        runScript(database, std::string(kSchemaVersionTable));
        for (const Migration &step : migrations())
            if (step.version <= 2)
                runScript(database, migrationSql(step, postgres() ? SqlDialect::PostgreSql : SqlDialect::Sqlite));
        // The version has to be recorded, as it tells openStore where to go on. The reports cover
        // a category's name, a name in other letter case, an id already right, and "Prize scam",
        // which contains a name but is none.
        runScript(database,
                  "INSERT INTO schema_version (version) VALUES (2);"
                  "INSERT INTO spam_reports (number, category, reported_at) VALUES "
                  "('+15550900', 'Telemarketing', 1), ('+15550900', 'SCAM', 2),"
                  "('+15550900', 'Debt collection', 3), ('+15550900', 'debt_collection', 4),"
                  "('+15550900', 'Prize scam', 5), ('+15550900', 'other', 6)");
        auto owned = openStore(database);
        QCOMPARE(owned->schemaVersion(), latestSchemaVersion());
        std::vector<std::string> categories;
        for (const SpamReport &r : owned->numberRecord("+15550900").reports)
            categories.push_back(r.category);
        // Names become ids whatever their case, ids stay, and text that matches no category is
        // kept as it was. The order is that of the report times, 1 to 6.
        QCOMPARE(categories,
                 (std::vector<std::string>{"telemarketing", "scam", "debt_collection", "debt_collection", "Prize scam",
                                           "other"}));
    }

    void readersNeverSeeHalfAReplacement()
    {
        auto owned = openStore(path("snapshots.db"));
        Store &store = *owned;
        std::atomic<bool> writing = true;
        std::atomic<int> torn = 0, reads = 0, errors = 0;
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r)
            readers.emplace_back([&] {
                try {
                    // Reads without pause until the writer clears the flag, so reads fall at every
                    // stage of a replacement.
                    while (writing) {
                        // The holder's name tells how many addresses and badges belong with it.
                        if (const auto e = store.directoryEntry("+15550300"); e
                            && (std::to_string(e->addresses.size()) != e->holderName
                                || e->badges.size() != e->addresses.size()))
                            ++torn;
                        ++reads;
                    }
                } catch (const StoreError &) {
                    ++errors;
                }
            });
        // Goes on for at least 300 writes and 300 reads, so a quick writer cannot finish before
        // the readers have started. An error ends the loop, because readers that have stopped
        // would never bring the reads to 300.
        for (int n = 0; (n < 300 || reads < 300) && errors == 0; ++n) {
            // The sizes run 0, 1, 2, 3 and start again, so neighbouring versions differ in name,
            // addresses and badges. A reader that got the name "3" with no addresses saw parts of
            // two versions.
            DirectoryEntry entry{"+15550300", std::to_string(n % 4), "", {}, {}};
            for (int a = 0; a < n % 4; ++a) {
                entry.addresses.push_back({"street " + std::to_string(a), "home"});
                entry.badges.push_back("badge " + std::to_string(a));
            }
            store.putDirectoryEntry(entry);
        }
        // Cleared before the join, or the readers would never return.
        writing = false;
        for (auto &r : readers)
            r.join();
        QCOMPARE(errors.load(), 0);
        QCOMPARE(torn.load(), 0);
    }

    // Mixes all kinds of calls on one store from four threads. Some data is each thread's own and
    // can be checked exactly; the directory entry and the setting are shared, so the threads
    // collide on them.
    void concurrentUse()
    {
        auto owned = openStore(path("concurrent.db"));
        Store &store = *owned;
        constexpr int threads = 4, rounds = 200;
        std::mutex failuresMutex;
        std::vector<std::string> failures;
        auto fail = [&](std::string what) {
            std::lock_guard lock(failuresMutex);
            failures.push_back(std::move(what));
        };

        auto work = [&](int t) {
            try {
                const std::string number = "+1555020" + std::to_string(t);
                for (int i = 0; i < rounds; ++i) {
                    // Differs for every thread and round: thread 0 has 0 to 199, thread 1 has 200
                    // to 399. The tokens made from it are therefore never refused as duplicates.
                    const int n = t * rounds + i;
                    switch (i % 5) {
                    case 0: {
                        const auto id = store.createUser("user " + std::to_string(n), hashOf(n));
                        const auto found = store.userByToken(hashOf(n));
                        if (!found || found->id != id)
                            fail("user " + std::to_string(n) + " not found by token");
                        break;
                    }
                    case 1: {
                        // All threads replace the same number's entry, and each version has
                        // exactly one address. Any other count seen by case 2 means a replacement
                        // was read or written in part.
                        DirectoryEntry entry{"+15550400", "holder " + std::to_string(n), "", {}, {"b"}};
                        entry.addresses.push_back({"street " + std::to_string(n), "home"});
                        store.putDirectoryEntry(entry);
                        break;
                    }
                    case 2:
                        // No entry yet is not a failure, since a reader may come before the first
                        // write.
                        if (const auto e = store.directoryEntry("+15550400"); e && e->addresses.size() != 1)
                            fail("directory entry with " + std::to_string(e->addresses.size()) + " addresses");
                        break;
                    case 3: store.addSpamReport({number, "scam", n}); break;
                    case 4:
                        // Another thread may write the key between these two calls, so the value
                        // read cannot be predicted; the calls only have to succeed.
                        store.setSetting("last", std::to_string(n));
                        (void)store.setting("last");
                        break;
                    }
                }
            } catch (const std::exception &e) {
                fail(e.what());
            }
        };
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back(work, t);
        for (auto &w : workers)
            w.join();

        QVERIFY2(failures.empty(), failures.empty() ? "" : failures.front().c_str());
        // Each thread files its reports under its own number in one round of five, so 200 rounds
        // give 40, and a lost or doubled insert changes the count.
        for (int t = 0; t < threads; ++t)
            QCOMPARE(store.spamReports("+1555020" + std::to_string(t)).size(), std::size_t(rounds / 5));
    }
};

// Makes a main without a GUI, so the test runs on machines with no display. The moc output is
// included after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
