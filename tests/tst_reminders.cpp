#include "core/freedesktopnotifier.h"
#include "core/reminderscheduler.h"
#include "notificationrecorder.h"
#include "stdoutcapture.h"
#include "temppreferences.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

using rovuder::ReminderScheduler;

// The scheduler against a real preferences file and a notification server on the private bus,
// with a clock of the test's own and a short period.
class TestReminders : public QObject
{
    Q_OBJECT

    static constexpr int period = 60;

    struct Setup {
        TempPreferences prefs{false};
        NotificationRecorder recorder;
        rovuder::FreedesktopNotifier notifier{QStringLiteral("Rovuder")};
        QTime now{7, 59};
        // The clock reads `now` this many times, then a minute no list names: one round only.
        int roundCalls = 1 << 30;
        ReminderScheduler scheduler{prefs.store(), &notifier, nullptr, period,
                                    [this] { return roundCalls-- > 0 ? now : QTime(3, 33); }};
        QSignalSpy loaded{&scheduler, &ReminderScheduler::loaded};

        // The document holds each given key's value as is (a list in a text, or another type).
        explicit Setup(const QJsonObject &values)
        {
            QJsonObject doc;
            for (auto it = values.begin(); it != values.end(); ++it)
                doc.insert(QStringLiteral("rovuder.") + it.key(), it.value());
            prefs.writeRaw(QJsonDocument(doc).toJson());
            prefs.store()->open();
            notifier.setUp();
        }
        bool loadAll()
        {
            scheduler.retrieveMedicineReminders();
            scheduler.retrieveWaterReminders();
            scheduler.retrieveExerciseReminders();
            scheduler.retrieveWalkReminders();
            return QTest::qWaitFor([this] { return loaded.count() == 4; });
        }
    };

    static QJsonObject medicine(const QByteArray &list) { return {{"api_data", QString::fromUtf8(list)}}; }

private Q_SLOTS:
    void initTestCase() { QVERIFY(NotificationRecorder().isRegistered()); }

    // One round of checks at a given minute: the lines written and the notifications shown.
    void oneRound_data()
    {
        // clang-format off
        QTest::addColumn<QJsonObject>("values");
        QTest::addColumn<QTime>("at");
        QTest::addColumn<int>("checks");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("shown");
        const QString notYet = "Not yet take medicine", hello = "Hello, World!";
        QTest::newRow("no value") << QJsonObject() << QTime(8, 0) << 0 << QStringList() << QStringList();
        QTest::newRow("empty array") << medicine("[]") << QTime(8, 0) << 0 << QStringList() << QStringList();
        QTest::newRow("08:00 and 20:30, at 07:59")
            << medicine(R"([{"scheduled_time":"08:00"},{"scheduled_time":"20:30"}])") << QTime(7, 59) << 2
            << QStringList{notYet, notYet} << QStringList();
        QTest::newRow("08:00 and 20:30, at 08:00")
            << medicine(R"([{"scheduled_time":"08:00"},{"scheduled_time":"20:30"}])") << QTime(8, 0, 42) << 2
            << QStringList{hello, notYet} << QStringList{"Medicine Reminder"};
        QTest::newRow("the same time twice")
            << medicine(R"([{"scheduled_time":"20:30","note":"x"},{"scheduled_time":"20:30"}])") << QTime(20, 30) << 2
            << QStringList{hello, hello} << QStringList{"Medicine Reminder", "Medicine Reminder"};
        QTest::newRow("7:45 never matches")
            << medicine(R"([{"scheduled_time":"7:45"}])") << QTime(7, 45) << 1 << QStringList{notYet} << QStringList();
        QTest::newRow("every kind")
            << QJsonObject{{"api_data", R"([{"scheduled_time":"09:05"}])"},
                           {"waterapi_data", R"([{"scheduled_time":"09:05"}])"},
                           {"exerciseapi_data", R"([{"scheduled_time":"21:30"}])"},
                           {"walkapi_data", R"([{"scheduled_time":"09:05"}])"}}
            << QTime(9, 5) << 4 << QStringList{hello, hello, hello, "Not yet drink Exercise"}
            << QStringList{"Medicine Reminder", "Walk Reminder", "Water Reminder"};
        // clang-format on
    }
    void oneRound()
    {
        QFETCH(QJsonObject, values);
        QFETCH(QTime, at);
        QFETCH(int, checks);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, shown);
        StdoutCapture log;
        Setup setup(values);
        setup.now = at;
        setup.roundCalls = checks;
        QVERIFY(setup.loadAll());
        QCOMPARE(setup.scheduler.checkCount(), checks);
        // With no check started nothing can run later: what is written is written now.
        if (checks > 0)
            QVERIFY(QTest::qWaitFor([&] { return log.lines().size() >= lines.size(); }));
        QTRY_COMPARE(setup.recorder.received.size(), shown.size());
        QStringList written = log.lines().mid(0, lines.size());
        written.sort();
        QStringList expected = lines;
        expected.sort();
        QCOMPARE(written, expected);
        QStringList titles;
        QSet<QUuid> ids;
        for (const auto &n : setup.recorder.received) {
            QCOMPARE(n.appName, QStringLiteral("Rovuder"));
            titles << n.summary;
            // Each carries a fresh random identifier, even two of the same kind and time.
            const QUuid id(n.hints.value(rovuder::FreedesktopNotifier::idHint).toString());
            QCOMPARE(id.version(), QUuid::Random);
            ids.insert(id);
        }
        QCOMPARE(ids.size(), setup.recorder.received.size());
        titles.sort();
        QCOMPARE(titles, shown);
    }

    // A failing loader writes one line; the checks it started before the failure run on.
    void failuresEndTheLoaderWithOneLine_data()
    {
        // clang-format off
        QTest::addColumn<QJsonObject>("values");
        QTest::addColumn<int>("checks");
        QTest::newRow("third element without a time")
            << medicine(R"([{"scheduled_time":"08:00"},{"scheduled_time":"09:00"},{"time":"10:00"},{"scheduled_time":"11:00"}])")
            << 2;
        QTest::newRow("time not a text") << medicine(R"([{"scheduled_time":800}])") << 0;
        QTest::newRow("element not an object") << medicine(R"(["08:00"])") << 0;
        QTest::newRow("not an array") << medicine(R"({"scheduled_time":"08:00"})") << 0;
        QTest::newRow("not JSON") << medicine("[{") << 0;
        QTest::newRow("not a text") << QJsonObject{{"api_data", QJsonArray{QJsonObject{{"scheduled_time", "08:00"}}}}} << 0;
        // clang-format on
    }
    void failuresEndTheLoaderWithOneLine()
    {
        QFETCH(QJsonObject, values);
        QFETCH(int, checks);
        StdoutCapture log;
        Setup setup(values);
        QVERIFY(setup.loadAll());
        const QStringList failures = log.lines().filter(QString::fromLatin1(ReminderScheduler::failurePrefix));
        QCOMPARE(failures.size(), 1);
        QCOMPARE(setup.scheduler.checkCount(), checks);
    }

    // The first run comes one period after the loader, never at once.
    void theFirstRunComesAfterOnePeriod()
    {
        StdoutCapture log;
        Setup setup(medicine(R"([{"scheduled_time":"08:00"}])"));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(setup.loadAll());
        QVERIFY(log.lines().isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return !log.lines().isEmpty(); }));
        QVERIFY(clock.elapsed() >= period - 5);
        // And every period after that.
        QVERIFY(QTest::qWaitFor([&] { return log.lines().size() >= 3; }));
        QVERIFY(clock.elapsed() >= 3 * period - 15);
    }
};

QTEST_MAIN(TestReminders)
#include "tst_reminders.moc"
