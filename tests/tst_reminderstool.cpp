/*
 * Runs the reminders program as a separate process on a temporary preferences file and checks its
 * exit status, its output and the document it leaves behind. Starting a process and collecting its
 * result are separate steps, so a test can act while the program is still running; the plain cases
 * do both at once. The same document is also written and read through the store the application
 * uses, which reports a write by callback, so the tests wait with the event loop running. One test
 * holds the lock file itself to make both writers queue before it lets them go.
 */
#include "core/preferencesfile.h"
#include "core/preferencesstore.h"
#include "core/reminderscheduler.h"
#include "stdoutcapture.h"
#include "temppreferences.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

// rovuder-reminders against the application's own preferences store, in a folder of the test's own.
class TestRemindersTool : public QObject
{
    Q_OBJECT

    struct Run {
        // Stays -1 after a timeout or a crash, which matches none of the statuses 0, 1 and 2 the
        // tests expect.
        int status = -1;
        QString out;
        QString err;
    };

    // The caller owns the process and hands it to finish(), which deletes it.
    static QProcess *startTool(const QStringList &args)
    {
        auto *p = new QProcess;
        p->start(QStringLiteral(REMINDERS_BINARY), args);
        return p;
    }

    // Blocks for up to 30 seconds, without running the test's event loop. The pointer is dead
    // afterwards, and anything the test has already read from a channel is missing from the
    // result.
    static Run finish(QProcess *p)
    {
        Run run;
        if (p->waitForFinished(30000) && p->exitStatus() == QProcess::NormalExit)
            run.status = p->exitCode();
        // Trimming drops the final line break, so expected texts are written without one; breaks
        // between lines stay.
        run.out = QString::fromUtf8(p->readAllStandardOutput()).trimmed();
        run.err = QString::fromUtf8(p->readAllStandardError()).trimmed();
        delete p;
        return run;
    }

    static Run tool(const QStringList &args) { return finish(startTool(args)); }

    // A file that cannot be opened gives the same empty result as an empty file.
    static QByteArray fileBytes(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Turns the callback of setValue() into a plain result: true only if the callback came within
    // 15 seconds and reported success.
    static bool write(rovuder::PreferencesStore *store, const QString &key, const QJsonValue &value)
    {
        bool finished = false, ok = false;
        store->setValue(key, value, nullptr, [&](bool success, const QString &) {
            finished = true;
            ok = success;
        });
        return QTest::qWaitFor([&] { return finished; }, 15000) && ok;
    }

private Q_SLOTS:
    // What the tool writes, the application reads and schedules; what the application wrote stays.
    void roundTripWithTheApplicationsStore()
    {
        TempPreferences prefs;
        QVERIFY(write(prefs.store(), "isProtectionEnabled", false));
        // A list written by someone else, with members the tool does not know, in their own order.
        QVERIFY(write(prefs.store(), "api_data",
                      R"([{"scheduled_time":"06:00","zeta":1,"alpha":[true,null],"big":12345678901234567}])"));

        QCOMPARE(tool({"add", "medicine", "08:00"}).status, 0);
        QCOMPARE(tool({"add", "medicine", "20:30"}).status, 0);
        QCOMPARE(tool({"add", "water", "00:00"}).status, 0);
        QCOMPARE(tool({"add", "walk", "23:59"}).status, 0);
        // Adding a time twice counts as success, yet the list compared below holds 08:00 once.
        const Run again = tool({"add", "medicine", "08:00"});
        QCOMPARE(again.status, 0);
        QCOMPARE(again.out, QStringLiteral("08:00 is already in the medicine list."));

        // New entries go to the end and the old one comes back character for character.
        // QJsonObject would sort alpha before zeta, and a double would turn 12345678901234567,
        // which is above 2^53, into 12345678901234568.
        const QString medicineList = QString::fromUtf8(
            R"([{"scheduled_time":"06:00","zeta":1,"alpha":[true,null],"big":12345678901234567},{"scheduled_time":"08:00"},{"scheduled_time":"20:30"}])");
        // The store has not been restarted yet, so its answer must include what the separate
        // processes wrote in the meantime.
        QCOMPARE(prefs.store()->value("api_data")->toString(), medicineList);
        QCOMPARE(prefs.store()->value("waterapi_data")->toString(),
                 QString::fromUtf8(R"([{"scheduled_time":"00:00"}])"));
        QCOMPARE(*prefs.store()->value("isProtectionEnabled"), QJsonValue(false));
        // The exercise list was never written, and a missing list is printed as none.
        QCOMPARE(tool({"list"}).out,
                 QStringLiteral("medicine: 06:00 08:00 20:30\nwater: 00:00\nexercise: none\n"
                                "walk: 23:59"));
        QCOMPARE(tool({"list", "walk"}).out, QStringLiteral("walk: 23:59"));

        // The application at its next start schedules every entry.
        prefs.restart();
        // No notifier is needed, as only the number of started checks matters here.
        rovuder::ReminderScheduler scheduler(prefs.store(), nullptr);
        QSignalSpy loaded(&scheduler, &rovuder::ReminderScheduler::loaded);
        scheduler.retrieveMedicineReminders();
        scheduler.retrieveWaterReminders();
        scheduler.retrieveExerciseReminders();
        scheduler.retrieveWalkReminders();
        QTRY_COMPARE(loaded.count(), 4);
        // Three medicine times, one water and one walk; the exercise loader still reports loaded,
        // with nothing to add.
        QCOMPARE(scheduler.checkCount(), 5);

        // Remove takes every entry of the time; the list stays a list when it empties.
        QCOMPARE(tool({"remove", "water", "00:00"}).status, 0);
        QCOMPARE(prefs.store()->value("waterapi_data")->toString(), QStringLiteral("[]"));
        const Run absent = tool({"remove", "water", "00:00"});
        // Unlike a repeated add, removing a time that is not there is a failure.
        QCOMPARE(absent.status, 1);
        QCOMPARE(absent.err, QStringLiteral("00:00 is not in the water list."));
        QCOMPARE(tool({"remove", "medicine", "06:00"}).status, 0);
        QCOMPARE(prefs.store()->value("api_data")->toString(),
                 QString::fromUtf8(R"([{"scheduled_time":"08:00"},{"scheduled_time":"20:30"}])"));
        // The mask leaves only the two read bits, and both must be off: rewriting the file must
        // not open it to the group or to others.
        QCOMPARE(QFile(prefs.filePath()).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());
    }

    // Bad input and broken lists leave the document exactly as it was.
    void refusalsChangeNothing_data()
    {
        // clang-format off
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("document");
        // 2 stands for arguments the tool refuses, 1 for stored data it cannot work with.
        QTest::addColumn<int>("status");
        // A sound document, so in the rows that use it the refusal can only come from the
        // arguments.
        const QByteArray good = "{\"rovuder.api_data\": \"[{\\\"scheduled_time\\\":\\\"08:00\\\"}]\"}";
        QTest::newRow("24:00") << QStringList{"add", "medicine", "24:00"} << good << 2;
        QTest::newRow("7:45") << QStringList{"add", "medicine", "7:45"} << good << 2;
        QTest::newRow("text") << QStringList{"add", "medicine", "noon"} << good << 2;
        QTest::newRow("12:60") << QStringList{"add", "medicine", "12:60"} << good << 2;
        // Arabic-Indic digits spelling 08:00, which a check for Unicode digits in general would
        // let through.
        QTest::newRow("other digits") << QStringList{"add", "medicine", "\u0660\u0668:\u0660\u0660"} << good << 2;
        // The list does hold 08:00, so a match on the first five characters would remove it.
        QTest::newRow("seconds") << QStringList{"remove", "medicine", "08:00:00"} << good << 2;
        QTest::newRow("unknown kind") << QStringList{"add", "tea", "08:00"} << good << 2;
        QTest::newRow("missing time") << QStringList{"add", "medicine"} << good << 2;
        QTest::newRow("list not JSON") << QStringList{"add", "medicine", "09:00"}
                                       << QByteArray("{\"rovuder.api_data\": \"[{\"}") << 1;
        QTest::newRow("list not a text") << QStringList{"add", "medicine", "09:00"}
                                         << QByteArray(R"({"rovuder.api_data": []})") << 1;
        // The first entry matches, but the second has no scheduled_time; the list is refused as a
        // whole instead of being edited in part.
        QTest::newRow("element without a time")
            << QStringList{"remove", "medicine", "08:00"}
            << QByteArray("{\"rovuder.api_data\": \"[{\\\"scheduled_time\\\":\\\"08:00\\\"},{\\\"time\\\":\\\"9\\\"}]\"}") << 1;
        QTest::newRow("document not JSON") << QStringList{"add", "water", "09:00"} << QByteArray("{\"rovuder.") << 1;
        // clang-format on
    }
    void refusalsChangeNothing()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, document);
        QFETCH(int, status);
        TempPreferences prefs(false);
        prefs.writeRaw(document);
        const Run run = tool(args);
        QCOMPARE(run.status, status);
        QVERIFY(!run.err.isEmpty());
        // Comparing bytes also catches a rewrite with equal content but other spacing.
        QCOMPARE(fileBytes(prefs.filePath()), document);
        // The lock must be gone after a refusal too.
        QVERIFY(!QFile::exists(rovuder::preferencesfile::lockPath(prefs.filePath())));
    }

    // A switch flip while the tool adds a time: both reach the document, whoever writes first.
    void aFlipDuringAnAddLosesNeither()
    {
        TempPreferences prefs;
        QVERIFY(write(prefs.store(), "isProtectionEnabled", true));
        {
            // Both writers meet at the lock: each must read what the other wrote.
            QLockFile held(rovuder::preferencesfile::lockPath(prefs.filePath()));
            QVERIFY(held.tryLock(0));
            // Started with the lock already taken, so the tool has to wait and says so on its
            // error channel.
            QProcess *adding = startTool({"add", "exercise", "18:15"});
            adding->setReadChannel(QProcess::StandardError);
            // Also ends when the process stops, so an early exit fails at the next comparison
            // instead of using up the time limit.
            QVERIFY(QTest::qWaitFor([&] { return adding->canReadLine() || adding->state() == QProcess::NotRunning; },
                                    15000));
            QCOMPARE(adding->readLine().trimmed(),
                     QByteArray("Waiting for another program to finish with the preferences file…"));
            bool flipped = false;
            prefs.store()->setValue("isProtectionEnabled", false, nullptr,
                                    [&](bool ok, const QString &) { flipped = ok; });
            // The holder writes too before it lets go; neither waiting writer may lose it.
            QJsonObject heldDoc = prefs.readDocument();
            // A third change, made under the lock. A writer that had read the document before
            // waiting would write it back without this key.
            heldDoc.insert("rovuder.other", "kept");
            prefs.writeRaw(QJsonDocument(heldDoc).toJson());
            held.unlock();
            // Either waiting writer may get the lock first; the order of these two waits does not
            // decide it.
            QCOMPARE(finish(adding).status, 0);
            QTRY_VERIFY_WITH_TIMEOUT(flipped, 15000);
        }
        // One key from each of the three writers: the store, the tool and the holder of the lock.
        QJsonObject doc = prefs.readDocument();
        QCOMPARE(doc.value("rovuder.isProtectionEnabled"), QJsonValue(false));
        QCOMPARE(doc.value("rovuder.exerciseapi_data"), QJsonValue(R"([{"scheduled_time":"18:15"}])"));
        QCOMPARE(doc.value("rovuder.other"), QJsonValue("kept"));

        // And with no one holding the lock: many adds against many flips.
        QList<QProcess *> adds;
        QStringList times;
        int flips = 0;
        for (int i = 0; i < 12; ++i) {
            // The tool takes two-digit minutes only, so 7 is padded to 10:07.
            times << QStringLiteral("10:%1").arg(i, 2, 10, QLatin1Char('0'));
            adds << startTool({"add", "walk", times.last()});
            // Each write has a key of its own, so a lost one shows up by name below; flips grows
            // by one per reported success.
            prefs.store()->setValue(QStringLiteral("flip%1").arg(i), i, nullptr,
                                    [&](bool ok, const QString &) { flips += ok; });
            QVERIFY(adds.last()->waitForStarted());
        }
        for (QProcess *p : adds)
            QCOMPARE(finish(p).status, 0);
        QTRY_COMPARE_WITH_TIMEOUT(flips, 12, 15000);
        doc = prefs.readDocument();
        for (int i = 0; i < 12; ++i)
            QCOMPARE(doc.value(QStringLiteral("rovuder.flip%1").arg(i)), QJsonValue(i));
        // The value from the first half must have survived the 24 writes since.
        QCOMPARE(doc.value("rovuder.isProtectionEnabled"), QJsonValue(false));
        // The output is "walk:" followed by the times, 13 pieces when split, and mid(1) drops the
        // label. Only the number is checked, because the processes may finish in any order.
        QCOMPARE(tool({"list", "walk"}).out.split(' ').mid(1).size(), 12);
    }
};

QTEST_MAIN(TestRemindersTool)
#include "tst_reminderstool.moc"
