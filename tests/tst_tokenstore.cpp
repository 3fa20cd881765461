#include "core/tokenstore.h"
#include "scriptedtokenstore.h"
#include "temppreferences.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <qt6keychain/keychain.h>

#ifdef ROVUDER_LINUX_BACKENDS
#include "core/sessionbus.h"

#include <QDBusConnection>
#endif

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

#ifdef ROVUDER_LINUX_BACKENDS
    static bool haveBus() { return QDBusConnection::sessionBus().isConnected(); }
#else
    // QtKeychain alone: on Linux it still reaches the Secret Service of the test session.
    static bool haveBus() { return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"); }
#endif

    // rovuder-store-token with the given standard input; its exit status.
    static int storeToken(const QStringList &args, const QByteArray &input, const QString &busAddress = {})
    {
        QProcess p;
        if (!busAddress.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
            p.setProcessEnvironment(env);
        }
        p.start(QStringLiteral(STORE_TOKEN_BINARY), args);
        p.write(input);
        p.closeWriteChannel();
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
            return -1;
        return p.exitCode();
    }

private Q_SLOTS:
    void writeAndReadThroughTheSecretService()
    {
        if (!haveBus())
            QSKIP("needs the session bus of ./test");
        TempPreferences prefs;
        TokenStore store(prefs.store());
        bool stored = false;
        QString error;
        store.store(QStringLiteral("tok-ü-123"), nullptr, [&](bool ok, const QString &e) {
            stored = ok;
            error = e;
        });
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
        TokenStore store(prefs.store());
        TokenStore::Result result = read(store);
        QVERIFY(result.ok);
        QCOMPARE(result.token, std::optional<QString>(QStringLiteral("legacy-7")));

        // The clear copy goes once the credential store holds the token; nothing else goes.
        QTRY_VERIFY_WITH_TIMEOUT(!prefs.readDocument().contains("rovuder.token"), 15000);
        QCOMPARE(prefs.readDocument().value("rovuder.api_data"), QJsonValue("[]"));
        // The next run reads it from the credential store.
        prefs.restart();
        TokenStore nextRun(prefs.store());
        result = read(nextRun);
        QCOMPARE(result.token, std::optional<QString>(QStringLiteral("legacy-7")));
        deleteEntry();

        // Nowhere: no token, and no failure.
        result = read(nextRun);
        QVERIFY(result.ok);
        QVERIFY(!result.token);
    }

    // The keychain took the token in an earlier run but the clear copy stayed: it goes now. A
    // different token in the preferences is not ours to remove.
    void aLeftoverClearCopyIsRemoved_data()
    {
        // clang-format off
        QTest::addColumn<QString>("clearCopy");
        QTest::addColumn<bool>("removed");
        QTest::newRow("same token") << "tok-kept" << true;
        QTest::newRow("another token") << "tok-other" << false;
        // clang-format on
    }
    void aLeftoverClearCopyIsRemoved()
    {
        if (!haveBus())
            QSKIP("needs the session bus of ./test");
        QFETCH(QString, clearCopy);
        QFETCH(bool, removed);
        TempPreferences prefs;
        TokenStore store(prefs.store());
        bool stored = false;
        store.store(QStringLiteral("tok-kept"), nullptr, [&](bool ok, const QString &) { stored = ok; });
        QTRY_VERIFY_WITH_TIMEOUT(stored, 15000);
        prefs.writeRaw(QJsonDocument(QJsonObject{{"rovuder.token", clearCopy}, {"rovuder.api_data", "[]"}}).toJson());
        prefs.restart();
        TokenStore nextRun(prefs.store());
        QCOMPARE(read(nextRun).token, std::optional<QString>(QStringLiteral("tok-kept")));
        if (removed)
            QTRY_VERIFY_WITH_TIMEOUT(!prefs.readDocument().contains("rovuder.token"), 15000);
        // A second read is ordered after any removal the first one started.
        QCOMPARE(read(nextRun).token, std::optional<QString>(QStringLiteral("tok-kept")));
        QCOMPARE(prefs.readDocument().contains("rovuder.token"), !removed);
        QCOMPARE(prefs.readDocument().value("rovuder.api_data"), QJsonValue("[]"));
        deleteEntry();
    }

    // A credential store that refuses the move is asked once per run, not at every call.
    void aRefusedMoveIsTriedOnce()
    {
        TempPreferences prefs;
        prefs.writeRaw(R"({"rovuder.token": "legacy-3"})");
        prefs.restart();
        ScriptedTokenStore store(prefs.store());
        store.refuseStores = true;
        for (int i = 0; i < 3; ++i)
            QCOMPARE(read(store).token, std::optional<QString>(QStringLiteral("legacy-3")));
        QTRY_COMPARE_WITH_TIMEOUT(store.stores, 1, 5000);
        QCOMPARE(read(store).token, std::optional<QString>(QStringLiteral("legacy-3")));
        QCOMPARE(store.stores, 1);
        QCOMPARE(prefs.readDocument().value("rovuder.token"), QJsonValue("legacy-3"));
    }

    void storeTokenCommand()
    {
        if (!haveBus())
            QSKIP("needs the session bus of ./test");
        deleteEntry();
        TempPreferences prefs;
        TokenStore store(prefs.store());
        QCOMPARE(storeToken({"--check"}, {}), 1);
        QCOMPARE(storeToken({}, "tok-first\n"), 0);
        QCOMPARE(read(store).token, std::optional<QString>(QStringLiteral("tok-first")));
        QCOMPARE(storeToken({"--check"}, {}), 0);
        QCOMPARE(storeToken({}, "tok-second"), 3); // another token is never replaced unasked
        QCOMPARE(read(store).token, std::optional<QString>(QStringLiteral("tok-first")));
        QCOMPARE(storeToken({"--replace"}, "tok-second"), 0);
        QCOMPARE(read(store).token, std::optional<QString>(QStringLiteral("tok-second")));
        QCOMPARE(storeToken({"--replace"}, "two words"), 2);
        QCOMPARE(storeToken({"--replace"}, "\n"), 2);
        QCOMPARE(storeToken({"tok-in-an-argument"}, {}), 2);
        QCOMPARE(read(store).token, std::optional<QString>(QStringLiteral("tok-second")));
        QVERIFY(!prefs.readDocument().contains("rovuder.token")); // the credential store took it
        deleteEntry();
    }

#ifdef ROVUDER_LINUX_BACKENDS
    // Only the Linux backend tells a missing Secret Service from a store that refuses.

    // Without any credential store the token goes to the preferences, readable by its owner only.
    void storeTokenWithoutCredentialStore()
    {
        TempPreferences prefs;
        const QString noBus = QStringLiteral("unix:path=/nonexistent/rovuder-no-bus");
        QCOMPARE(storeToken({}, "tok-plain", noBus), 0);
        QCOMPARE(prefs.readDocument().value("rovuder.token"), QJsonValue("tok-plain"));
        QCOMPARE(QFileInfo(prefs.filePath()).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());
        QCOMPARE(storeToken({"--check"}, {}, noBus), 0);
        QCOMPARE(storeToken({"--replace"}, "tok-other", noBus), 3); // a kept token is left alone
        QCOMPARE(prefs.readDocument().value("rovuder.token"), QJsonValue("tok-plain"));
    }

    // Run by CTest again without any session bus, and on a bus without a Secret Service.
    void noCredentialStoreMeansThePreferencesToken()
    {
        if (rovuder::sessionBusService(QStringLiteral("org.freedesktop.secrets")) == rovuder::BusService::Present)
            QSKIP("runs in the variants without a credential store");
        TempPreferences prefs;
        prefs.writeRaw(R"({"rovuder.token": "legacy-9"})");
        TokenStore store(prefs.store());
        const TokenStore::Result result = read(store);
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(result.token, std::optional<QString>(QStringLiteral("legacy-9")));
        QCOMPARE(read(store).token, std::optional<QString>(QStringLiteral("legacy-9"))); // ordered after any move
        QVERIFY(prefs.readDocument().contains("rovuder.token"));                         // nowhere safer to move it
    }
#endif
};

QTEST_GUILESS_MAIN(TestTokenStore)
#include "tst_tokenstore.moc"
