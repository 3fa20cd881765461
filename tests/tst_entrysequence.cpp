#include "app/startup/entrysequence.h"
#include "app/startup/librarywarmup.h"
#include "app/startup/rendererchoice.h"
#include "core/notifier.h"
#include "loopwatch.h"
#include "media/mpvlibrary.h"
#include "qmlharness.h"
#include "servicefixture.h"
#include "temppreferences.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#ifdef ROVUDER_LINUX_BACKENDS
#include "notificationrecorder.h"
#endif

using rovuder::EntrySequence;
using rovuder::LibraryWarmup;

class TestEntrySequence : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The program's own style, as its main sets it: start-up loads what that style needs.
        rovuder::registerPlatformIntegrationsEarly();
        initTestApplication();
    }

    // First in the process, before anything has loaded libmpv. The screens are made while the
    // media engine's libraries load, and the UI thread goes on turning its event loop: nothing
    // on its way may wait for the dynamic loader (a new thread, a library's thread-local storage
    // or destructor registration, a plugin).
    void theScreensAreMadeWhileTheMediaEngineLoads()
    {
#ifndef SLOW_MPV
        QSKIP("no slow stand-in for libmpv on this processor");
#else
        if (rovuder::MpvLibrary::isLoaded())
            QSKIP("libmpv is loaded in this process already: run this test first");
        ServiceFixture fixture;
        QVERIFY(fixture.service.isValid());
        fixture.serveTheProgram();
        rovuder::StartupOptions options;
        options.mpvLibrary = QStringLiteral(SLOW_MPV);
        QElapsedTimer clock;
        // Watched from the load's start; what comes before it waits for nothing.
        std::unique_ptr<LoopWatch> watch;
        options.trace = [&](const QString &step) {
            if (step == QLatin1String("media engine")) {
                watch = std::make_unique<LoopWatch>();
                watch->phase(QStringLiteral("the media engine's load"));
            }
        };
        EntrySequence sequence(options);
        QSignalSpy started(&sequence, &EntrySequence::started);
        clock.start();
        QVERIFY(sequence.run());
        QVERIFY(watch);
        QQuickWindow *window = sequence.window();
        QVERIFY(window);
        QTRY_VERIFY_WITH_TIMEOUT(QmlHarness::findItem(window->contentItem(), "dashboard"), 30000);
        const qint64 made = clock.elapsed();
        QVERIFY2(
            !rovuder::MpvLibrary::isLoaded(),
            qPrintable(QStringLiteral("the dashboard was made only once the load had ended, after %1 ms").arg(made)));
        QVERIFY(!window->isVisible());
        QVERIFY(started.wait(30000));
        const double longestMs = watch->longestMs();
        QCOMPARE(started.first().first().toBool(), true);
        QVERIFY(window->isVisible());
        QVERIFY2(clock.elapsed() >= SLOW_MPV_SECONDS * 1000, "the library's load was not the slow one");
        // Making the screens takes one long turn; a wait for the loader lasts the rest of the load.
        qInfo("during the load: %s", qPrintable(watch->report()));
        QVERIFY2(longestMs < SLOW_MPV_SECONDS * 1000 / 2, qPrintable(watch->report()));
#endif
    }

    void stepsRunInOrderAndTheWindowKeepsItsLimits()
    {
        ServiceFixture fixture; // the dashboard's lookup card asks it for the dialling codes
        QVERIFY(fixture.service.isValid());
        fixture.service.on("/api/list-country-codes",
                           jsonReply(200, R"({"success":"1","data":[{"country_code":"GB","isd_code":"44"}]})"));
#ifdef ROVUDER_LINUX_BACKENDS
        NotificationRecorder recorder;
#endif
        fixture.serveTheProgram(); // start-up's own client and probes reach it
        QStringList steps;
        rovuder::StartupOptions options;
        options.trace = [&](const QString &step) { steps << step; };
        EntrySequence sequence(options);
        QSignalSpy started(&sequence, &EntrySequence::started);
        QVERIFY(sequence.run());
        // The window is made at once, and shown only once the media engine has loaded.
        QVERIFY(sequence.window());
        QVERIFY(!sequence.window()->isVisible());
        QVERIFY(started.wait(20000));
        QCOMPARE(started.first().first().toBool(), true);
        QVERIFY(sequence.window()->isVisible());
        QCOMPARE(
            steps,
            (QStringList{"media engine", "minimum size", "maximum size", "notifications", "reminder loaders", "show"}));
        QVERIFY(sequence.notifier());

#ifdef ROVUDER_LINUX_BACKENDS
        // Notifications name the installed desktop entry, so the desktop shows them with the
        // application's icon.
        QSignalSpy notified(&recorder, &NotificationRecorder::notified);
        sequence.notifier()->show(QStringLiteral("Walk"), QStringLiteral("Time for a walk"));
        // Returns as the notification arrives; the bound is far above a busy bus.
        QVERIFY(notified.wait(20000));
        const QString entry = recorder.received.last().hints.value(QStringLiteral("desktop-entry")).toString();
        QVERIFY2(!entry.isEmpty() && QFile::exists(QStringLiteral(DESKTOP_ENTRY_DIR "/") + entry + ".desktop"),
                 qPrintable(entry));
#endif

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

        // The dashboard is reached without any user action, and its lookup card asked start-up's
        // client for the dialling codes.
        QTRY_VERIFY(QmlHarness::findItem(window->contentItem(), "dashboard"));
        QTRY_VERIFY(std::any_of(fixture.service.requests.cbegin(), fixture.service.requests.cend(),
                                [](const FakeService::Request &r) { return r.path == "/api/list-country-codes"; }));
    }

    void theRendererFollowsTheDisplay_data()
    {
        // clang-format off
        QTest::addColumn<bool>("userChose");
        QTest::addColumn<bool>("forced");
        QTest::addColumn<bool>("renderNode");
        QTest::addColumn<bool>("x11");
        QTest::addColumn<bool>("direct");
        QTest::addColumn<bool>("software");
        QTest::newRow("a GPU, X11 with DRI") << false << false << true << true << true << false;
        QTest::newRow("a GPU, Wayland") << false << false << true << false << true << false;
        QTest::newRow("no GPU") << false << false << false << false << true << true;
        QTest::newRow("X11 without direct rendering") << false << false << true << true << false << true;
        QTest::newRow("software OpenGL asked for") << false << true << true << true << true << true;
        QTest::newRow("the user's own choice") << true << true << false << true << false << false;
        // clang-format on
    }
    void theRendererFollowsTheDisplay()
    {
        QFETCH(bool, userChose);
        QFETCH(bool, forced);
        QFETCH(bool, renderNode);
        QFETCH(bool, x11);
        QFETCH(bool, direct);
        QFETCH(bool, software);
        rovuder::DisplayFacts facts;
        facts.backendChosenByUser = userChose;
        facts.softwareGlForced = forced;
        facts.gpuRenderNode = renderNode;
        facts.x11 = x11;
        facts.x11DirectRendering = direct;
        QCOMPARE(rovuder::prefersSoftwareRenderer(facts), software);
    }

    // The virtual display of the tests renders nothing directly.
    void theTestDisplayIsSeenAsSoftwareOnly()
    {
        if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
            QSKIP("a renderer is set for the run");
        const rovuder::DisplayFacts facts = rovuder::probeDisplay();
        QVERIFY(facts.x11);
        QVERIFY(!facts.x11DirectRendering);
        QVERIFY(rovuder::prefersSoftwareRenderer(facts));
        QVERIFY(rovuder::x11HasExtension("RANDR")); // the query itself answers
    }

    // The plugins loaded ahead of the media engine: those of the modules the screens import and
    // of what those import or depend on, the style's fallback included, no other style.
    void theWarmupFindsThePluginsTheScreensNeed()
    {
        QTemporaryDir root;
        const auto module = [&](const QString &path, const QString &qmldir, const QStringList &libraries) {
            QVERIFY(QDir().mkpath(root.filePath(path)));
            QFile file(root.filePath(path + "/qmldir"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(qmldir.toUtf8());
            for (const QString &library : libraries) {
                QVERIFY(QDir().mkpath(QFileInfo(root.filePath(path + "/" + library)).path()));
                QFile lib(root.filePath(path + "/" + library));
                QVERIFY(lib.open(QIODevice::WriteOnly));
            }
        };
        module("A", "module A\nplugin aplugin\nimport B auto\noptional import Other auto\ndefault import C auto\n",
               {"libaplugin.so"});
        module("B", "module B\noptional plugin bplugin\ndepends A\n", {"libbplugin.so"});
        module("C", "module C\nplugin cplugin impl\n", {"impl/libcplugin.so"});
        module("Other", "module Other\nplugin otherplugin\n", {"libotherplugin.so"});
        module("D", "module D\nplugin missingplugin\n", {}); // named but not there: left out
        QStringList found = LibraryWarmup::qmlPluginFiles(root.path(), {"A", "D", "NotInstalled"});
        found.sort();
        QCOMPARE(found,
                 (QStringList{root.filePath("A/libaplugin.so"), root.filePath("B/libbplugin.so"),
                              root.filePath("C/impl/libcplugin.so")}));

        // This Qt's own modules: the style's plugin is among them, and every file is there.
        const QStringList real = LibraryWarmup::qmlPluginFiles(QLibraryInfo::path(QLibraryInfo::QmlImportsPath),
                                                               LibraryWarmup::screenModules());
        QVERIFY2(
            std::any_of(real.cbegin(), real.cend(), [](const QString &f) { return f.contains("materialstyleplugin"); }),
            qPrintable(real.join(' ')));
        for (const QString &file : real)
            QVERIFY2(QFileInfo::exists(file), qPrintable(file));
    }

    void missingMediaEngineStopsStartUp()
    {
        TempPreferences prefs;
        FakeService service; // never asked: the program stops before anything talks to it
        QVERIFY(service.isValid());
        QTemporaryDir noBus;
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ROVUDER_TEST_SERVICE_URL", service.baseUrl().toString());
        env.insert("ROVUDER_TEST_SERVICE_CA", service.caFile());
        // Without a session bus the notification step, had it run, would say so on the output.
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + noBus.filePath("no-bus"));
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(NOMPV_BINARY), {});
        QVERIFY(app.waitForFinished(30000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 1);

        const QString out = QString::fromUtf8(app.readAllStandardOutput());
        const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
        const QString rule(80, '-');
        QVERIFY(lines.size() >= 3);
        QCOMPARE(lines.first(), rule);
        QCOMPARE(lines.last(), rule);
        const QString text = lines.mid(1, lines.size() - 2).join('\n');
        QVERIFY2(text.contains("required libraries were not found"), qPrintable(text));
        QVERIFY2(text.contains("/nonexistent/rovuder-test/libmpv.so.2"), qPrintable(text));
        // Nothing after the block: no notification set-up, no window.
        QVERIFY2(!out.contains("notifications"), qPrintable(out));
    }
};

QTEST_MAIN(TestEntrySequence)
#include "tst_entrysequence.moc"
