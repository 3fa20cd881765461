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
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace rovuder::service;

namespace {

// Runs one query on a SQLite file directly and returns the first column of the first row as text.
std::string rawSqlite(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt *statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW
        && sqlite3_column_text(statement, 0))
        value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

TokenHash hashOf(int n) { return hashToken("token-" + std::to_string(n)); }

} // namespace

class TestStore : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    const std::string m_server = testdb::postgresServer();
    std::map<std::string, std::string> m_databases;

    bool postgres() const { return !m_server.empty(); }

    // The --database setting for a name: the same name, the same database for the whole run.
    std::string path(const char *name)
    {
        auto &setting = m_databases[name];
        if (setting.empty()) {
            std::string stem(name);
            stem = stem.substr(0, stem.find('.'));
            setting = postgres() ? testdb::freshDatabase("store_" + stem) : m_dir.filePath(name).toStdString();
        }
        return setting;
    }
    static std::string rawQuery(const std::string &database, const char *sql)
    {
        return isPostgresSetting(database) ? testdb::query(database, sql) : rawSqlite(database, sql);
    }

private Q_SLOTS:
    void restartKeepsEverything()
    {
        const std::string file = path("restart.db");
        std::int64_t ann = 0, bob = 0;
        {
            auto owned = openStore(file);
            Store &store = *owned;
            QCOMPARE(store.schemaVersion(), latestSchemaVersion());
            ann = store.createUser("Ann", hashOf(1));
            bob = store.createUser("Bob", hashOf(2));
            QVERIFY(ann != bob);
            QCOMPARE(store.setPicture(ann, "a1.png"), std::nullopt);
            QCOMPARE(store.setPicture(ann, "a2.jpg"), std::optional<std::string>("a1.png"));
            QCOMPARE(store.setPicture(12345, "x.png"), std::nullopt);
            QVERIFY(store.setDisplayName(bob, "Bob Smith"));
            QVERIFY(!store.setDisplayName(12345, "Nobody"));
            store.setSetting("motd", "hello");
        }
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
        QVERIFY(store.pictureInUse("a2.jpg"));
        QVERIFY(!store.pictureInUse("a1.png"));
        QCOMPARE(store.setting("motd"), std::optional<std::string>("hello"));
        QCOMPARE(store.setting("missing"), std::nullopt);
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
        if (!postgres()) {
            store.setPicture(ann, "a.png");
            QCOMPARE(store.picturesInUse(), std::vector<std::string>{"a.png"});
            QVERIFY_THROWS_EXCEPTION(StoreError, store.setPictureWithBytes(ann, "b.png", "image/png", "x"));
            QVERIFY_THROWS_EXCEPTION(StoreError, store.pictureBytes("a.png"));
            return;
        }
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
        std::sort(inUse.begin(), inUse.end());
        QCOMPARE(inUse, (std::vector<std::string>{"old.png", "p2.jpg"}));

        // Two writers replacing one user's picture at once: the bytes of every replaced one go.
        std::vector<std::thread> writers;
        std::atomic<int> failures{0};
        for (int w = 0; w < 2; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < 15; ++i) {
                    try {
                        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i) + ".png";
                        store.setPictureWithBytes(ann, name, "image/png", name);
                    } catch (const StoreError &) {
                        ++failures;
                    }
                }
            });
        for (auto &t : writers)
            t.join();
        QCOMPARE(failures.load(), 0);
        const std::string current = *store.userById(ann)->picture;
        QCOMPARE(store.pictureBytes(current), std::optional<std::string>(current));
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
        const auto kept = store.emailAnswers("a.test", {"facts", "mailbox:ann", "catch-all"});
        QCOMPARE(kept.size(), std::size_t(2));
        QCOMPARE(kept.at("facts").value, std::string("{\"kind\":0}"));
        QCOMPARE(kept.at("mailbox:ann").value, std::string("second"));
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
        rawQuery(database, "UPDATE email_conversations SET started_at = started_at - 61 WHERE domain = 'a.test'");
        QVERIFY(store.claimEmailConversation("a.test", 2));
        std::atomic<int> granted{0};
        std::vector<std::thread> claimers;
        for (int t = 0; t < 4; ++t)
            claimers.emplace_back([&] {
                for (int i = 0; i < 5; ++i)
                    granted += store.claimEmailConversation("c.test", 6) ? 1 : 0;
            });
        for (auto &t : claimers)
            t.join();
        QCOMPARE(granted.load(), 6);
    }

    void migrationsRunOnce()
    {
        const std::string file = path("migrations.db");
        for (int run = 0; run < 2; ++run) {
            auto owned = openStore(file);
            Store &store = *owned;
            QCOMPARE(store.schemaVersion(), latestSchemaVersion());
        }
        QCOMPARE(rawQuery(file, "SELECT COUNT(*) || ':' || MAX(version) FROM schema_version"),
                 "1:" + std::to_string(latestSchemaVersion()));

        // A database written by a later version is left alone rather than misread.
        rawQuery(file, "UPDATE schema_version SET version = version + 1");
        QVERIFY_THROWS_EXCEPTION(StoreError, openStore(file));
    }

    void instancesStartingTogetherMigrateOnce()
    {
        // Service instances started at once on a new database: each must find the schema whole.
        const std::string database = path("together.db");
        constexpr int instances = 6;
        std::atomic<int> ready = 0, failures = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < instances; ++i)
            threads.emplace_back([&] {
                ++ready;
                while (ready < instances)
                    std::this_thread::yield();
                try {
                    auto store = openStore(database);
                    if (store->schemaVersion() != latestSchemaVersion())
                        ++failures;
                } catch (const StoreError &) {
                    ++failures;
                }
            });
        for (auto &t : threads)
            t.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(rawQuery(database, "SELECT COUNT(*) || ':' || MAX(version) FROM schema_version"),
                 "1:" + std::to_string(latestSchemaVersion()));
    }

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
        for (int t = 0; t < 4; ++t)
            users.emplace_back([&] {
                for (int i = 0; i < 20; ++i)
                    (void)store.userById(id);
            });
        for (auto &u : users)
            u.join();
        QVERIFY(testdb::backendsOf(database) > 0);
        testdb::query(database,
                      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND pid <> pg_backend_pid()");
        QTRY_COMPARE_WITH_TIMEOUT(testdb::backendsOf(database), 0, 10000);

        // Not one request fails for it: each stale connection is noticed and remade when leased.
        std::atomic<int> errors = 0;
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
        QCOMPARE(store.userById(id)->displayName, std::string("Dee 4"));
    }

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
        QCOMPARE(token.size(), std::size_t(43));
        QVERIFY(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
                == std::string::npos);
        QVERIFY(makeToken() != token);

        // SHA-256 of "abc" (FIPS 180-2 test vector).
        const TokenHash abc = hashToken("abc");
        const QByteArray hex = QByteArray(reinterpret_cast<const char *>(abc.data()), abc.size()).toHex();
        QCOMPARE(hex, QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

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
        const auto twin = store.createUser("Cy", hashOf(3));

        QCOMPARE(store.userByToken(hashToken(oldToken))->id, id);
        QCOMPARE(store.userByToken(hashToken("not a token")), std::nullopt);
        QCOMPARE(store.userByDisplayName("Cy")->id, std::min(id, twin));

        QVERIFY(store.setUserToken(id, hashToken(newToken)));
        QCOMPARE(store.userByToken(hashToken(oldToken)), std::nullopt);
        QCOMPARE(store.userByToken(hashToken(newToken))->id, id);
        QVERIFY(!store.setUserToken(12345, hashOf(4)));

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
        const auto witness = store.createUser("witness", hashToken(makeToken()));
        const auto id = store.createUser(text, hashToken(makeToken()));
        QCOMPARE(store.userById(id)->displayName, text);
        QCOMPARE(store.userByDisplayName(text)->id, id);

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

        DirectoryEntry first{"+15550100",
                             "Acme Ltd",
                             "Business",
                             {{"9 Zed Road", "work"}, {"1 Alpha Street", "billing"}, {"5 Mid Lane", "home"}},
                             {"verified", "business", "early"}};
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
        const NumberRecord reportsOnly = store.numberRecord("+15550199");
        QVERIFY(!reportsOnly.entry);
        QCOMPARE(reportsOnly.reports.size(), std::size_t(1));
        const NumberRecord none = store.numberRecord("+15550000");
        QVERIFY(!none.entry && none.reports.empty());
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
        for (int n = 0; (n < 300 || reads < 300) && errors == 0; ++n) {
            DirectoryEntry entry{"+15550300", std::to_string(n % 4), "", {}, {}};
            for (int a = 0; a < n % 4; ++a) {
                entry.addresses.push_back({"street " + std::to_string(a), "home"});
                entry.badges.push_back("badge " + std::to_string(a));
            }
            store.putDirectoryEntry(entry);
        }
        writing = false;
        for (auto &r : readers)
            r.join();
        QCOMPARE(errors.load(), 0);
        QCOMPARE(torn.load(), 0);
    }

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
                        DirectoryEntry entry{"+15550400", "holder " + std::to_string(n), "", {}, {"b"}};
                        entry.addresses.push_back({"street " + std::to_string(n), "home"});
                        store.putDirectoryEntry(entry);
                        break;
                    }
                    case 2:
                        if (const auto e = store.directoryEntry("+15550400"); e && e->addresses.size() != 1)
                            fail("directory entry with " + std::to_string(e->addresses.size()) + " addresses");
                        break;
                    case 3: store.addSpamReport({number, "scam", n}); break;
                    case 4:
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
        for (int t = 0; t < threads; ++t)
            QCOMPARE(store.spamReports("+1555020" + std::to_string(t)).size(), std::size_t(rounds / 5));
    }
};

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
