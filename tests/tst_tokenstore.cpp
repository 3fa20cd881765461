#include "tokenstore.h"
#include "temppreferences.h"

#include <QDBusConnection>
#include <QTest>

#include <qt6keychain/keychain.h>

using rovuder::TokenStore;

// The token through the real Secret Service of the test session.
class TestTokenStore : public QObject
{
    Q_OBJECT

    static TokenStore::Result read(TokenStore &store)
    {
        std::optional<TokenStore::Result> result;
        store.read(nullptr, [&](const TokenStore::Result &r) { result = r; });
        if (!QTest::qWaitFor([&] { return result.has_value(); }, 15000))
            return {false, std::nullopt, QStringLiteral("no answer")};
        return *result;
    }

    static void deleteEntry()
    {
        auto *job = new QKeychain::DeletePasswordJob(QString::fromLatin1(TokenStore::service));
        job->setKey(QString::fromLatin1(TokenStore::key));
        bool done = false;
        QObject::connect(job, &QKeychain::Job::finished, [&] { done = true; });
        job->start();
        QVERIFY(QTest::qWaitFor([&] { return done; }, 15000));
    }

    static bool haveBus() { return QDBusConnection::sessionBus().isConnected(); }

private slots:
    void writeAndReadThroughTheSecretService()
    {
        if (!haveBus())
            QSKIP("needs the session bus of ./test");
        TempPreferences prefs;
        TokenStore store;
        bool stored = false;
        QString error;
        store.store(QStringLiteral("tok-ü-123"), nullptr, [&](bool ok, const QString &e) { stored = ok; error = e; });
        QTRY_VERIFY2_WITH_TIMEOUT(stored, qPrintable(error), 15000);
        const TokenStore::Result result = read(store);
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(result.token, std::optional<QString>(QStringLiteral("tok-ü-123")));
        deleteEntry();
    }

    void aPreferencesTokenMovesIntoTheCredentialStore()
    {
        if (!haveBus())
            QSKIP("needs the session bus of ./test");
        deleteEntry();
        TempPreferences prefs;
        prefs.writeRaw(R"({"rovuder.token": "legacy-7", "rovuder.api_data": "[]"})");
        TokenStore store;
        TokenStore::Result result = read(store);
        QVERIFY(result.ok);
        QCOMPARE(result.token, std::optional<QString>(QStringLiteral("legacy-7")));

        // The clear copy goes once the credential store holds the token; nothing else goes.
        QTRY_VERIFY_WITH_TIMEOUT(!prefs.readDocument().contains("rovuder.token"), 15000);
        QCOMPARE(prefs.readDocument().value("rovuder.api_data"), QJsonValue("[]"));
        prefs.restart();
        result = read(store);
        QCOMPARE(result.token, std::optional<QString>(QStringLiteral("legacy-7")));
        deleteEntry();

        // Nowhere: no token, and no failure.
        result = read(store);
        QVERIFY(result.ok);
        QVERIFY(!result.token);
    }

    // Run by CTest a second time without any session bus.
    void noCredentialStoreMeansThePreferencesToken()
    {
        if (haveBus())
            QSKIP("runs in the variant without a session bus");
        TempPreferences prefs;
        prefs.writeRaw(R"({"rovuder.token": "legacy-9"})");
        TokenStore store;
        const TokenStore::Result result = read(store);
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(result.token, std::optional<QString>(QStringLiteral("legacy-9")));
        QTest::qWait(200);
        QVERIFY(prefs.readDocument().contains("rovuder.token")); // nowhere safer to move it
    }
};

QTEST_GUILESS_MAIN(TestTokenStore)
#include "tst_tokenstore.moc"
