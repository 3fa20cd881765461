/*
 * Exercises the desktop notifier over a session bus, once with a recorder acting as the server and
 * once with nobody there. The second test needs a bus without a notification server, so the
 * recorder is local to the first and ends with it. Stdout is captured before setUp in both,
 * because setUp prints there when it finds no server and must print nothing when it does.
 */
#include "core/freedesktopnotifier.h"
#include "notificationrecorder.h"
#include "stdoutcapture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using rovuder::FreedesktopNotifier;

class TestNotifier : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void notificationsCarryTheApplicationName()
    {
        NotificationRecorder recorder;
        QVERIFY2(recorder.isRegistered(), "no private session bus: run the tests through ./test");
        FreedesktopNotifier notifier(QStringLiteral("Rovuder"));
        StdoutCapture out;
        QVERIFY(notifier.setUp());
        QVERIFY(out.lines().isEmpty());

        // Attached before show, since a spy made later would miss a signal already emitted and the
        // wait would run out.
        QSignalSpy spy(&recorder, &NotificationRecorder::notified);
        notifier.show(QStringLiteral("Water"), QStringLiteral("Time for a glass of water"));
        // Returns as the notification arrives; the bound is far above a busy bus.
        QVERIFY(spy.wait(20000));
        QCOMPARE(recorder.received.size(), 1);
        QCOMPARE(recorder.received.first().appName, QStringLiteral("Rovuder"));
        QCOMPARE(recorder.received.first().summary, QStringLiteral("Water"));
        QCOMPARE(recorder.received.first().body, QStringLiteral("Time for a glass of water"));
    }

    void noServerMeansOneLineAndNoWait()
    {
        FreedesktopNotifier notifier(QStringLiteral("Rovuder"));
        StdoutCapture out;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!notifier.setUp());
        // Finishing under the limit shows that a missing server is noticed without waiting the
        // timeout out.
        QVERIFY(timer.elapsed() < FreedesktopNotifier::setUpTimeoutMs);
        QCOMPARE(out.lines(),
                 QStringList{"Desktop notifications are unavailable: no notification server on the session bus"});
        notifier.show(QStringLiteral("Walk"), QStringLiteral("nobody listens")); // must not block or crash
    }
};

QTEST_GUILESS_MAIN(TestNotifier)
#include "tst_notifier.moc"
