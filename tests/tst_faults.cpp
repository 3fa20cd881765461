// Writers of the preferences document killed with SIGKILL at random moments: what is left on disk
// is always a whole document, the one before a write or the one after it.
#include "core/reminderlist.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <limits>

class TestFaults : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QRandomGenerator m_random{20261215};

    // How many kills a test makes: at least ROVUDER_FAULT_MIN_RUNS, then more until
    // ROVUDER_FAULT_RUNS or until ROVUDER_FAULT_SECONDS have passed, so that a loaded machine
    // makes fewer kills instead of running into the test's time-out.
    class Budget
    {
    public:
        Budget()
            : m_max(setting("ROVUDER_FAULT_RUNS", 1000)), m_min(std::min(m_max, setting("ROVUDER_FAULT_MIN_RUNS", 50))),
              m_seconds(setting("ROVUDER_FAULT_SECONDS", 600))
        {
            m_clock.start();
        }
        bool more(int done) const { return done < m_max && (done < m_min || m_clock.elapsed() < m_seconds * 1000); }
        void report(const char *what, int done, int changed) const
        {
            qInfo("%s: %d kills in %.0f s (at least %d, at most %d, %d s budget); %d had written", what, done,
                  m_clock.elapsed() / 1000.0, m_min, m_max, m_seconds, changed);
        }

    private:
        static int setting(const char *name, int fallback)
        {
            const int wanted = qEnvironmentVariableIntValue(name);
            return wanted > 0 ? wanted : fallback;
        }
        int m_max;
        int m_min;
        int m_seconds;
        QElapsedTimer m_clock;
    };
    QString documentPath() const { return m_dir.filePath("rovuder/preferences.json"); }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", m_dir.path());
        return env;
    }
    // The document as it is on disk; fails the test when it is not a whole JSON object.
    static bool readDocument(const QString &path, QJsonObject *doc)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        QJsonParseError error;
        const QJsonDocument parsed = QJsonDocument::fromJson(f.readAll(), &error);
        if (error.error != QJsonParseError::NoError || !parsed.isObject())
            return false;
        *doc = parsed.object();
        return true;
    }
    // Kills the process a random moment after it started, within about its own run time.
    void killAtRandom(QProcess &p, int spanUs)
    {
        QThread::usleep(m_random.bounded(spanUs));
        p.kill();
        p.waitForFinished(10000);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The application's store: every write sets a counter and a payload that only the counter
    // determines, so a torn or mixed document shows.
    void theApplicationKilledWhileWriting()
    {
        int last = 0, advanced = 0, run = 0;
        const Budget budget;
        for (; budget.more(run); ++run) {
            QProcess writer;
            writer.setProcessEnvironment(environment());
            writer.start(QStringLiteral(PREFS_WRITER_BINARY));
            QVERIFY(writer.waitForStarted(10000));
            QVERIFY2(
                QTest::qWaitFor([&] { return writer.canReadLine() || writer.state() == QProcess::NotRunning; }, 20000),
                "the writer did not open the store");
            QCOMPARE(writer.readLine().trimmed(), QByteArray("ready"));
            killAtRandom(writer, 200000);
            if (last == 0 && !QFile::exists(documentPath()))
                continue; // killed before its first write: still the old (no) document
            QJsonObject doc;
            QVERIFY2(readDocument(documentPath(), &doc), qPrintable(QStringLiteral("run %1").arg(run)));
            const int counter = doc.value("rovuder.counter").toInt();
            QVERIFY(counter >= last);
            QCOMPARE(doc.value("rovuder.payload").toString(), QString(counter % 2000, QChar(u'a' + counter % 26)));
            advanced += counter > last;
            last = counter;
        }
        budget.report("application", run, advanced);
        // Whatever the kills left behind (a lock file among them), the next writer gets on.
        QProcess writer;
        writer.setProcessEnvironment(environment());
        writer.start(QStringLiteral(PREFS_WRITER_BINARY));
        QVERIFY(QTest::qWaitFor([&] { return writer.canReadLine(); }, 20000));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         QJsonObject doc;
                         return readDocument(documentPath(), &doc) && doc.value("rovuder.counter").toInt() > last;
                     },
                     20000),
                 "the writer after the kills did not get to write");
        writer.kill();
        writer.waitForFinished();
    }

    // The reminders tool: the list has the time added or not, and nothing else changes.
    void theToolKilledWhileWriting()
    {
        QFile::remove(documentPath());
        QJsonObject start{{"rovuder.isProtectionEnabled", false}, {"rovuder.walkapi_data", "[]"}};
        QDir().mkpath(m_dir.filePath("rovuder"));
        QFile seed(documentPath());
        QVERIFY(seed.open(QIODevice::WriteOnly));
        seed.write(QJsonDocument(start).toJson());
        seed.close();

        // How long one whole run takes: the kills fall within it.
        // The tool's run time, the fastest of three: a first start from a cold disk can take
        // seconds, and every run below would then wait that long.
        qint64 fastestUs = std::numeric_limits<qint64>::max();
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer clock;
            clock.start();
            QProcess timing;
            timing.setProcessEnvironment(environment());
            timing.start(QStringLiteral(REMINDERS_BINARY), {"add", "exercise", "00:00"});
            QVERIFY(timing.waitForFinished(20000));
            fastestUs = std::min(fastestUs, clock.nsecsElapsed() / 1000);
        }
        const int spanUs = int(std::max<qint64>(fastestUs * 3 / 2, 1000));

        QStringList expected;
        int added = 0, run = 0;
        const Budget budget;
        for (; budget.more(run); ++run) {
            const QString time = QStringLiteral("%1:%2")
                                     .arg(run / 60 % 24, 2, 10, QLatin1Char('0'))
                                     .arg(run % 60, 2, 10, QLatin1Char('0'));
            QProcess tool;
            tool.setProcessEnvironment(environment());
            tool.start(QStringLiteral(REMINDERS_BINARY), {"add", "walk", time});
            QVERIFY(tool.waitForStarted(10000));
            killAtRandom(tool, spanUs);
            QJsonObject doc;
            QVERIFY2(readDocument(documentPath(), &doc), qPrintable(QStringLiteral("run %1").arg(run)));
            QCOMPARE(doc.value("rovuder.isProtectionEnabled"), QJsonValue(false));
            const auto list = rovuder::reminderlist::parse(doc.value("rovuder.walkapi_data"), "walkapi_data");
            QVERIFY2(list.error.isEmpty(), qPrintable(list.error));
            if (list.times.size() == expected.size() + 1) {
                expected << time;
                ++added;
            }
            QCOMPARE(list.times, expected);
        }
        budget.report("reminders tool", run, added);
        // And the next run, left alone, adds its time.
        QProcess tool;
        tool.setProcessEnvironment(environment());
        tool.start(QStringLiteral(REMINDERS_BINARY), {"add", "water", "12:34"});
        QVERIFY(tool.waitForFinished(30000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    }
};

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
