#include "core/preferencesfile.h"
#include "core/preferencesstore.h"
#include "stdoutcapture.h"
#include "temppreferences.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using rovuder::PreferencesStore;

class TestPreferencesStore : public QObject
{
    Q_OBJECT

    static void waitReady(PreferencesStore *store)
    {
        if (!store->isReady())
            QVERIFY(QSignalSpy(store, &PreferencesStore::ready).wait(10000));
    }

    static bool write(PreferencesStore *store, const QString &key, const QJsonValue &value)
    {
        bool finished = false, ok = false;
        store->setValue(key, value, nullptr, [&](bool success, const QString &) {
            finished = true;
            ok = success;
        });
        (void)QTest::qWaitFor([&] { return finished; }, 10000);
        return ok;
    }

    // Lets the event loop run the given number of turns.
    static bool spinTurns(int count)
    {
        int turns = 0;
        std::function<void()> turn = [&] {
            if (++turns < count)
                QTimer::singleShot(0, turn);
        };
        turn();
        return QTest::qWaitFor([&] { return turns == count; });
    }

private Q_SLOTS:
    void typesSurviveARestart()
    {
        TempPreferences prefs;
        waitReady(prefs.store());
        QVERIFY(!prefs.store()->value("isProtectionEnabled"));
        QVERIFY(write(prefs.store(), "isProtectionEnabled", false));
        QVERIFY(write(prefs.store(), "api_data", QStringLiteral("[{\"time\":\"08:00\"}]")));
        QVERIFY(write(prefs.store(), "count", 12));

        // On disk: keys carry the prefix and keep their JSON types.
        const QJsonObject doc = prefs.readDocument();
        QCOMPARE(doc.value("rovuder.isProtectionEnabled"), QJsonValue(false));
        QVERIFY(doc.value("rovuder.api_data").isString());

        prefs.restart();
        waitReady(prefs.store());
        const auto flag = prefs.store()->value("isProtectionEnabled");
        QVERIFY(flag && flag->isBool() && !flag->toBool());
        const auto text = prefs.store()->value("api_data");
        QVERIFY(text && text->isString());
        QCOMPARE(text->toString(), QStringLiteral("[{\"time\":\"08:00\"}]"));
        QCOMPARE(prefs.store()->value("count")->toInt(), 12);
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
        QCOMPARE(QFile::permissions(prefs.filePath()) & others, QFile::Permissions());
    }

    // Only the owner may read what may hold a token: the folder when it is made, and a file that
    // holds a token as soon as it is read, before anything is written.
    void tokenFilesArePrivate_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("madePrivate");
        QTest::newRow("with a token") << QByteArray(R"({"rovuder.token": "t-1"})") << true;
        QTest::newRow("without a token") << QByteArray(R"({"rovuder.api_data": "[]"})") << false;
        // clang-format on
    }
    void tokenFilesArePrivate()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, madePrivate);
        TempPreferences prefs(false);
        const QString folder = QFileInfo(prefs.filePath()).absolutePath();
        QDir(folder).removeRecursively();
        prefs.restart();
        waitReady(prefs.store());
        QVERIFY(write(prefs.store(), "isProtectionEnabled", true));
        QCOMPARE(QFile::permissions(folder) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        prefs.writeRaw(document);
        const QFile::Permissions shared = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        QVERIFY(QFile::setPermissions(prefs.filePath(), shared));
        prefs.restart();
        waitReady(prefs.store());
        QCOMPARE(QFile::permissions(prefs.filePath()) & (QFile::ReadGroup | QFile::ReadOther),
                 madePrivate ? QFile::Permissions() : (QFile::ReadGroup | QFile::ReadOther));
        QCOMPARE(prefs.readDocument(), QJsonDocument::fromJson(document).object()); // nothing written
    }

    void unparsableDocumentIsKeptAside_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("broken JSON") << QByteArray("{\"rovuder.isProtectionEnabled\": fal");
        QTest::newRow("not an object") << QByteArray("[true, false]");
        QTest::newRow("not UTF-8 text") << QByteArray("\xff\xfe\x00garbage", 10);
        // clang-format on
    }
    void unparsableDocumentIsKeptAside()
    {
        QFETCH(QByteArray, bytes);
        TempPreferences prefs(false);
        prefs.writeRaw(bytes);
        StdoutCapture out;
        prefs.store()->open();
        waitReady(prefs.store());

        QVERIFY(prefs.store()->error().isEmpty());
        QVERIFY(!prefs.store()->value("isProtectionEnabled"));
        const QStringList lines = out.lines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains("kept aside as"), qPrintable(lines.first()));

        const QDir dir = QFileInfo(prefs.filePath()).dir();
        const QStringList aside = dir.entryList({"preferences.json.unreadable-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QFile kept(dir.filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), bytes);

        // The store goes on working with a fresh document.
        QVERIFY(write(prefs.store(), "isProtectionEnabled", true));
        QCOMPARE(prefs.readDocument().value("rovuder.isProtectionEnabled"), QJsonValue(true));
    }

    void changesFromOutsideAreReadAndKept()
    {
        TempPreferences prefs;
        waitReady(prefs.store());
        QVERIFY(write(prefs.store(), "isProtectionEnabled", true));

        // Another program adds a reminder list and a legacy token (its own modification time).
        prefs.writeRaw(R"({"rovuder.isProtectionEnabled": true, "rovuder.walkapi_data": "[]", "rovuder.token": "t"})");
        {
            QFile written(prefs.filePath());
            QVERIFY(written.open(QIODevice::ReadWrite));
            QVERIFY(written.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
        }
        QCOMPARE(prefs.store()->value("walkapi_data")->toString(), QStringLiteral("[]"));

        QVERIFY(write(prefs.store(), "isProtectionEnabled", false));
        const QJsonObject doc = prefs.readDocument();
        QCOMPARE(doc.value("rovuder.isProtectionEnabled"), QJsonValue(false));
        QCOMPARE(doc.value("rovuder.walkapi_data"), QJsonValue("[]"));
        QCOMPARE(doc.value("rovuder.token"), QJsonValue("t"));

        // Removing a key leaves the others.
        bool removed = false;
        prefs.store()->remove("token", nullptr, [&](bool ok, const QString &) { removed = ok; });
        QTRY_VERIFY(removed);
        QVERIFY(!prefs.readDocument().contains("rovuder.token"));
        QVERIFY(prefs.readDocument().contains("rovuder.walkapi_data"));
    }

    // A rewrite in place that keeps the size and the modification time is still noticed.
    void aRewriteOfTheSameSizeAndTimeIsNoticed()
    {
        TempPreferences prefs;
        waitReady(prefs.store());
        const QDateTime stamp = QDateTime::currentDateTime().addSecs(-60);
        auto rewrite = [&](const QByteArray &bytes) {
            QFile f(prefs.filePath());
            QVERIFY(f.open(QIODevice::ReadWrite));
            QCOMPARE(f.write(bytes), bytes.size());
            QVERIFY(f.flush());
            QVERIFY(f.setFileTime(stamp, QFileDevice::FileModificationTime));
        };
        prefs.writeRaw(R"({"rovuder.api_data": "[1]"})");
        rewrite(R"({"rovuder.api_data": "[1]"})");
        QCOMPARE(prefs.store()->value("api_data")->toString(), QStringLiteral("[1]"));
        rewrite(R"({"rovuder.api_data": "[2]"})");
        QCOMPARE(QFileInfo(prefs.filePath()).lastModified(), stamp);
        QCOMPARE(prefs.store()->value("api_data")->toString(), QStringLiteral("[2]"));
    }

    // Another program caught midway through writing the document: it is read again, not set aside.
    void aDocumentCaughtHalfWrittenIsReadAgain()
    {
        TempPreferences prefs(false);
        const QByteArray full = R"({"rovuder.api_data": "[]", "rovuder.isProtectionEnabled": false})";
        prefs.writeRaw(full.left(21));
        const int watch = inotify_init1(IN_CLOEXEC);
        QVERIFY(watch >= 0);
        QVERIFY(inotify_add_watch(watch, QFile::encodeName(prefs.filePath()).constData(), IN_CLOSE_NOWRITE) >= 0);
        // The writer finishes as soon as the store has read the first half.
        std::atomic<bool> finished = false;
        std::thread writer([&] {
            pollfd pfd{watch, POLLIN, 0};
            char events[4096];
            if (poll(&pfd, 1, 10000) == 1 && read(watch, events, sizeof events) > 0) {
                QFile f(prefs.filePath());
                if (f.open(QIODevice::WriteOnly | QIODevice::Append))
                    f.write(full.mid(21));
                finished = true;
            }
        });
        prefs.store()->open();
        waitReady(prefs.store());
        writer.join();
        close(watch);
        QVERIFY(finished);
        QCOMPARE(*prefs.store()->value("isProtectionEnabled"), QJsonValue(false));
        QCOMPARE(QFileInfo(prefs.filePath()).dir().entryList(QDir::Files).size(), 1);
    }

    // A write waits while another writer holds the lock, then builds on what that writer wrote.
    void aWriteWaitsForTheLockHolder()
    {
        TempPreferences prefs;
        QVERIFY(write(prefs.store(), "isProtectionEnabled", true));
        QLockFile held(rovuder::preferencesfile::lockPath(prefs.filePath()));
        QVERIFY(held.tryLock(0));
        const QJsonObject before = prefs.readDocument();
        bool ok = false;
        prefs.store()->setValue("isProtectionEnabled", false, nullptr,
                                [&](bool success, const QString &) { ok = success; });
        // A write that did not wait would have landed by then.
        QVERIFY(spinTurns(10));
        QVERIFY(!ok);
        QJsonObject changed = before;
        changed.insert("rovuder.walkapi_data", "[]");
        prefs.writeRaw(QJsonDocument(changed).toJson());
        held.unlock();
        QTRY_VERIFY(ok);
        const QJsonObject doc = prefs.readDocument();
        QCOMPARE(doc.value("rovuder.isProtectionEnabled"), QJsonValue(false));
        QCOMPARE(doc.value("rovuder.walkapi_data"), QJsonValue("[]"));
    }

    // A writer killed between creating the lock file (or Qt's removal lock beside it) and writing
    // its id into it leaves an empty lock: once it is a few seconds old, the next writer takes it over.
    void anEmptyLockLeftByAKilledWriterIsTakenOver()
    {
        TempPreferences prefs;
        QVERIFY(write(prefs.store(), "isProtectionEnabled", true));
        // Qt takes "<lock>.rmlock" to remove a stale lock; a killed writer can leave that empty too.
        for (const QString &name : {rovuder::preferencesfile::lockPath(prefs.filePath()),
                                    rovuder::preferencesfile::lockPath(prefs.filePath()) + ".rmlock"}) {
            QFile lock(name);
            QVERIFY(lock.open(QIODevice::WriteOnly));
            QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addSecs(-10), QFileDevice::FileModificationTime));
        }
        // A lock that is not taken over makes the write give up with an error: no clock needed.
        QVERIFY(write(prefs.store(), "isProtectionEnabled", false));
        QCOMPARE(prefs.readDocument().value("rovuder.isProtectionEnabled"), QJsonValue(false));
    }

    void writesReachTheDiskInOrder()
    {
        TempPreferences prefs;
        waitReady(prefs.store());
        int done = 0;
        for (bool v : {false, true, false, true})
            prefs.store()->setValue("isProtectionEnabled", v, nullptr, [&](bool ok, const QString &) { done += ok; });
        QTRY_COMPARE(done, 4);
        QCOMPARE(prefs.readDocument().value("rovuder.isProtectionEnabled"), QJsonValue(true));
        // No temporary files are left beside the document.
        QCOMPARE(QFileInfo(prefs.filePath()).dir().entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    void aWriteBeforeTheStoreIsReadyWaitsForIt()
    {
        TempPreferences prefs(false);
        prefs.writeRaw(R"({"rovuder.api_data": "[1]"})");
        bool ok = false;
        prefs.store()->whenReady(nullptr, [&] {
            prefs.store()->setValue("isProtectionEnabled", false, nullptr,
                                    [&](bool success, const QString &) { ok = success; });
        });
        // A write that did not wait would have landed by then.
        QVERIFY(spinTurns(10));
        QVERIFY(!ok);
        prefs.store()->open();
        QTRY_VERIFY(ok);
        const QJsonObject doc = prefs.readDocument();
        QCOMPARE(doc.value("rovuder.api_data"), QJsonValue("[1]"));
        QCOMPARE(doc.value("rovuder.isProtectionEnabled"), QJsonValue(false));
    }

    void defaultLocationFollowsXdg()
    {
        const QByteArray old = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", "/somewhere/config");
        QCOMPARE(PreferencesStore::defaultFilePath(), QStringLiteral("/somewhere/config/rovuder/preferences.json"));
        qputenv("XDG_CONFIG_HOME", "relative/is/ignored");
        QCOMPARE(PreferencesStore::defaultFilePath(), QDir::homePath() + "/.config/rovuder/preferences.json");
        qputenv("XDG_CONFIG_HOME", old);
    }
};

QTEST_GUILESS_MAIN(TestPreferencesStore)
#include "tst_preferencesstore.moc"
