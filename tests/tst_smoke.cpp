#include "app/startup/windowlimits.h"
#include "core/lognotifier.h"
#include "fakeservice.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// The real program in the virtual display, seen from outside as a user would see it.
class TestSmoke : public QObject
{
    Q_OBJECT

    static QImage grabScreen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

    // The dashboard: mostly white page, the blue logo, the green switch, many shades.
    static bool looksLikeTheDashboard(const QImage &shot, QString *why)
    {
        const QRect area(QPoint(0, 0), rovuder::WindowLimits::smallest);
        if (shot.width() < area.width() || shot.height() < area.height()) {
            *why = QStringLiteral("screen too small");
            return false;
        }
        QSet<QRgb> colours;
        int white = 0, blue = 0, green = 0, total = 0;
        for (int y = 0; y < area.height(); y += 2) {
            for (int x = 0; x < area.width(); x += 2) {
                const QColor c = shot.pixelColor(x, y);
                colours.insert(c.rgb());
                ++total;
                if (c.red() > 245 && c.green() > 245 && c.blue() > 245)
                    ++white;
                else if (c.blue() > 150 && c.red() < 80)
                    ++blue;
                else if (c.green() > 150 && c.red() < 120 && c.blue() < 120)
                    ++green;
            }
        }
        *why = QStringLiteral("colours %1, white %2/%3, blue %4, green %5")
                   .arg(colours.size())
                   .arg(white)
                   .arg(total)
                   .arg(blue)
                   .arg(green);
        return colours.size() > 40 && white > total / 2 && white < total * 97 / 100 && blue > 500 && green > 20;
    }

    // What the program needs from outside: a configuration folder and a service of the test's
    // own (a test build takes its address from the environment) for the dialling codes and the
    // profile summary.
    struct Surroundings {
        QTemporaryDir config;
        FakeService service;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

        explicit Surroundings(bool holdReplies = false)
        {
            FakeService::Response codes =
                jsonReply(200, R"({"success":"1","data":[{"country_code":"GB","isd_code":"44"}]})");
            codes.held = holdReplies;
            service.on("/api/list-country-codes", codes);
            FakeService::Response profile = jsonReply(200, R"({"success":"1","data":{"customer_name":"Sam Example"}})");
            profile.held = holdReplies;
            service.on("/api/get-profile", profile);
            // A service that lets this version in: a start that logs nothing of its own.
            service.on("/api/check-version", jsonReply(200, "{\"success\":\"1\"}"));
            env.insert("XDG_CONFIG_HOME", config.path());
            env.insert("ROVUDER_TEST_SERVICE_URL", service.baseUrl().toString());
            env.insert("ROVUDER_TEST_SERVICE_CA", service.caFile());
            env.insert("ROVUDER_TEST_PROBE_TARGETS", QStringLiteral("127.0.0.1:%1").arg(service.serverPort()));
            env.remove("ROVUDER_TEST_REPORT_FIRST_FRAME");
        }
    };

    static bool waitForTheDashboard()
    {
        QString why;
        if (QTest::qWaitFor([&] { return looksLikeTheDashboard(grabScreen(), &why); }, 30000))
            return true;
        grabScreen().save(QDir::temp().filePath("rovuder-smoke-failure.png"));
        qWarning() << "not the dashboard:" << why;
        return false;
    }

private Q_SLOTS:
    void theDashboardShows()
    {
        Surroundings around;
        QVERIFY(around.service.isValid());
        QSignalSpy sent(&around.service, &FakeService::replySent);
        QProcess app;
        app.setProcessEnvironment(around.env);
        app.start(QStringLiteral(ROVUDER_BINARY), {});
        QVERIFY(app.waitForStarted());

        QVERIFY(waitForTheDashboard());
        // It asked the test's service, not the build's, for the codes and read the reply.
        const auto answered = [&](const QByteArray &path) {
            return std::any_of(sent.cbegin(), sent.cend(), [&](const QList<QVariant> &s) { return s.first() == path; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(answered("/api/list-country-codes"), 30000);
        QVERIFY(waitForTheDashboard());
        QCOMPARE(app.state(), QProcess::Running);
        app.terminate();
        app.waitForFinished(5000);
        // The start-up benchmark's report of frames is asked for; unasked, nothing of it.
        QVERIFY(!QString::fromUtf8(app.readAllStandardError()).contains(QStringLiteral("dashboard")));
    }

    void reportsTheDashboardsFirstFramesWhenAsked()
    {
        Surroundings around;
        QVERIFY(around.service.isValid());
        around.env.insert("ROVUDER_TEST_REPORT_FIRST_FRAME", "1");
        QProcess app;
        app.setProcessEnvironment(around.env);
        const qint64 launchedNs = QDateTime::currentMSecsSinceEpoch() * 1'000'000;
        app.start(QStringLiteral(ROVUDER_BINARY), {});
        QVERIFY(app.waitForStarted());

        QString err;
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += QString::fromUtf8(app.readAllStandardError())).contains("rovuder: dashboard settled"), 30000);
        const qint64 nowNs = (QDateTime::currentMSecsSinceEpoch() + 1) * 1'000'000;
        static const QRegularExpression first(
            QStringLiteral("^rovuder: first dashboard frame (\\d+) (software|opengl)$"),
            QRegularExpression::MultilineOption);
        static const QRegularExpression settled(QStringLiteral("^rovuder: dashboard settled (\\d+) (software|opengl)$"),
                                                QRegularExpression::MultilineOption);
        const auto f = first.match(err);
        const auto s = settled.match(err);
        QVERIFY2(f.hasMatch() && s.hasMatch(), qPrintable(err));
        // One line each, in order, between the launch and now; the page transition lies between.
        QCOMPARE(err.count(QStringLiteral("first dashboard frame")), 1);
        QCOMPARE(err.count(QStringLiteral("dashboard settled")), 1);
        const qint64 firstNs = f.captured(1).toLongLong();
        const qint64 settledNs = s.captured(1).toLongLong();
        QVERIFY2(launchedNs < firstNs && firstNs < settledNs && settledNs <= nowNs, qPrintable(err));
        QCOMPARE(f.captured(2), s.captured(2));
        QVERIFY(waitForTheDashboard());
        QCOMPARE(app.state(), QProcess::Running);
        app.terminate();
        QVERIFY(app.waitForFinished(10000));
    }

    void startsWithoutASessionBus()
    {
        // The replies are held: nothing the program does after asking for them can race the end.
        Surroundings around(true);
        QVERIFY(around.service.isValid());
        around.env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + around.config.path() + "/no-bus");
        QProcess app;
        app.setProcessEnvironment(around.env);
        app.start(QStringLiteral(ROVUDER_BINARY), {});
        QVERIFY(app.waitForStarted());

        QVERIFY(waitForTheDashboard());
        QTRY_COMPARE_WITH_TIMEOUT(around.service.heldReplies("/api/list-country-codes"), 1, 30000);
        QCOMPARE(app.state(), QProcess::Running);
        app.terminate();
        QVERIFY(app.waitForFinished(10000));
        // Everything it wrote, from start-up until the dashboard showed and asked for its data.
#ifdef ROVUDER_LINUX_BACKENDS
        const QString notifications = QStringLiteral("Desktop notifications are unavailable: no session bus");
#else
        const QString notifications = QString::fromLatin1(rovuder::LogNotifier::unavailableLine);
#endif
        QCOMPARE(QString::fromUtf8(app.readAllStandardOutput()), notifications + QLatin1Char('\n'));
    }
};

QTEST_MAIN(TestSmoke)
#include "tst_smoke.moc"
