#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

// The real program in the virtual display, seen from outside as a user would see it.
class TestSmoke : public QObject
{
    Q_OBJECT

    static QImage grabScreen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

    // The dashboard: mostly white page, the blue logo, the green switch, many shades.
    static bool looksLikeTheDashboard(const QImage &shot, QString *why)
    {
        const QRect area(0, 0, 1354, 740);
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
                   .arg(colours.size()).arg(white).arg(total).arg(blue).arg(green);
        return colours.size() > 40 && white > total / 2 && white < total * 97 / 100 && blue > 500 && green > 20;
    }

private slots:
    void theDashboardShows()
    {
        QTemporaryDir config;
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config.path());
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(ROVUDER_BINARY), {});
        QVERIFY(app.waitForStarted());

        QString why;
        const bool shown = QTest::qWaitFor([&] { return looksLikeTheDashboard(grabScreen(), &why); }, 30000);
        const QImage last = grabScreen();
        app.terminate();
        app.waitForFinished(5000);
        if (!shown)
            last.save(QDir::temp().filePath("rovuder-smoke-failure.png"));
        QVERIFY2(shown, qPrintable(why));
    }

    void startsWithoutASessionBus()
    {
        QTemporaryDir config;
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config.path());
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + config.path() + "/no-bus");
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(ROVUDER_BINARY), {});
        QVERIFY(app.waitForStarted());
        QString out;
        (void)QTest::qWaitFor([&] {
            out += QString::fromUtf8(app.readAllStandardOutput());
            return out.contains('\n');
        }, 20000);
        QString why;
        const bool shown = QTest::qWaitFor([&] { return looksLikeTheDashboard(grabScreen(), &why); }, 30000);
        QCOMPARE(app.state(), QProcess::Running);
        app.terminate();
        app.waitForFinished(5000);
        QCOMPARE(out.trimmed(), QStringLiteral("Desktop notifications are unavailable: no session bus"));
        QVERIFY2(shown, qPrintable(why));
    }
};

QTEST_MAIN(TestSmoke)
#include "tst_smoke.moc"
