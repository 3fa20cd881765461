#include "entrysequence.h"
#include "notificationrecorder.h"
#include "notifier.h"
#include "qmlharness.h"
#include "temppreferences.h"

#include <QProcess>
#include <QQuickWindow>
#include <QTest>

using rovuder::EntrySequence;

class TestEntrySequence : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { initTestApplication(); }

    void stepsRunInOrderAndTheWindowKeepsItsLimits()
    {
        TempPreferences prefs;
        NotificationRecorder recorder;
        QStringList steps;
        rovuder::StartupOptions options;
        options.trace = [&](const QString &step) { steps << step; };
        EntrySequence sequence(options);
        QVERIFY(sequence.run());
        QCOMPARE(steps, (QStringList{"media engine", "minimum size", "maximum size", "notifications",
                                     "reminder loaders", "show"}));
        QVERIFY(rovuder::Notifier::shared());

        QQuickWindow *window = sequence.window();
        QVERIFY(window);
        // The size requests are not waited for: they land on a later turn.
        QTRY_COMPARE(window->minimumSize(), QSize(1354, 740));
        QTRY_COMPARE(window->maximumSize(), QSize(1524, 908));
        QVERIFY(QTest::qWaitForWindowExposed(window));

        // What the window manager is told, and so what limits the user's resizing.
        QProcess xprop;
        xprop.start("xprop", {"-id", QString::number(window->winId()), "WM_NORMAL_HINTS"});
        QVERIFY(xprop.waitForFinished(10000));
        const QString hints = QString::fromUtf8(xprop.readAllStandardOutput());
        QVERIFY2(hints.contains("program specified minimum size: 1354 by 740"), qPrintable(hints));
        QVERIFY2(hints.contains("program specified maximum size: 1524 by 908"), qPrintable(hints));

        // The dashboard is reached without any user action.
        QTRY_VERIFY(QmlHarness::findItem(window->contentItem(), "dashboard"));
    }

    void missingMediaEngineStopsStartUp()
    {
        TempPreferences prefs;
        QProcess app;
        app.start(QStringLiteral(NOMPV_BINARY), {});
        QVERIFY(app.waitForFinished(30000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QVERIFY(app.exitCode() != 0);

        const QStringList lines = QString::fromUtf8(app.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        const QString rule(80, '-');
        QVERIFY(lines.size() >= 3);
        QCOMPARE(lines.first(), rule);
        QCOMPARE(lines.last(), rule);
        const QString text = lines.mid(1, lines.size() - 2).join('\n');
        QVERIFY2(text.contains("required libraries were not found"), qPrintable(text));
        QVERIFY2(text.contains("/nonexistent/rovuder-test/libmpv.so.2"), qPrintable(text));
        // Nothing after the block: no notification set-up, no window.
        QVERIFY(!text.contains("notifications"));
    }
};

QTEST_MAIN(TestEntrySequence)
#include "tst_entrysequence.moc"
