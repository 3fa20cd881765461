/*
 * Plays the video strip through the mpv library and checks its playback, its independence from
 * dashboard redraws, its geometry, its controls and its hold on the display. Tests either load
 * bare panels into a small window or find the panel inside the running dashboard, then reach the
 * player through the panel's state object. The library has to be loaded before the first panel is
 * made, and the asset root is shared by all tests, so it is reset after each one. Playback and bus
 * calls progress in the event loop, which is why most checks poll.
 */
#include "app/items/videodisplay.h"
#include "app/screens/dashboardscreenstate.h"
#include "app/screens/onetimevideoplayerstate.h"
#include "app/startup/windowlimits.h"
#include "core/buildconfig.h"
#include "media/assetstream.h"
#include "media/mpvlibrary.h"
#include "media/mpvplayer.h"
#include "qmlharness.h"
#include "stdoutcapture.h"
#include "temppreferences.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#ifdef ROVUDER_LINUX_BACKENDS
#include <QDBusConnection>
#endif

using rovuder::OneTimeVideoPlayerState;
using rovuder::WindowLimits;

#ifdef ROVUDER_LINUX_BACKENDS
// A screen saver on the session bus (its own connection) that records holds.
class ScreenSaverRecorder : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    // The connection has its own name, so the recorder is a separate client on the bus from
    // whatever connection the application uses.
    ScreenSaverRecorder() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection()))
    {
        // The object is registered before the service name, so nobody can find the name while
        // there is nothing behind it to answer.
        registered =
            m_bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), this, QDBusConnection::ExportAllSlots)
            && m_bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
    }
    ~ScreenSaverRecorder() override
    {
        // Undone in reverse order: first the name, then the object. Qt closes the connection
        // itself only when the last copy of it, here m_bus, is gone.
        m_bus.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver"));
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
        QDBusConnection::disconnectFromBus(connection());
    }
    static QString connection() { return QStringLiteral("screen-saver-recorder"); }
    bool registered = false;
    // Cookies given out and not yet handed back, so its size is the number of holds in force at
    // this moment.
    QSet<uint> held;
    int inhibits = 0;
    QStringList applications;

public Q_SLOTS:
    // Counting up before use makes the first cookie 1 and gives each later hold a new one. After a
    // pause and a resume the second hold has cookie 2, and held still has a single entry because
    // cookie 1 was removed.
    uint Inhibit(const QString &application, const QString &)
    {
        applications << application;
        held.insert(++inhibits);
        return uint(inhibits);
    }
    void UnInhibit(uint cookie) { held.remove(cookie); }

private:
    QDBusConnection m_bus;
};
#endif

class TestVideo : public QObject
{
    Q_OBJECT

    // Panels of the given strip widths, in a window of their own.
    static QQuickWindow *panels(QmlHarness &ui, const QList<qreal> &widths)
    {
        // Each width becomes one 50-pixel-high panel in a column, written as QML source and loaded
        // from memory. The result is null when the source does not load or the window is not
        // exposed in time, so callers check it first.
        QString items;
        for (qreal w : widths)
            items += QStringLiteral("OneTimeVideoPlayer { width: %1; height: 50 }\n").arg(w);
        ui.engine().loadData(QStringLiteral("import QtQuick\nimport Rovuder\nWindow { width: 800; height: 400; "
                                            "visible: true\nColumn { spacing: 10\n%1 } }")
                                 .arg(items)
                                 .toUtf8());
        if (ui.engine().rootObjects().isEmpty())
            return nullptr;
        // The engine owns this window, so it lives no longer than the harness passed in.
        auto *window = qobject_cast<QQuickWindow *>(ui.engine().rootObjects().constLast());
        return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
    }
    static QList<QQuickItem *> panelsIn(QQuickItem *root)
    {
        QList<QQuickItem *> out;
        for (QQuickItem *item : QmlHarness::allItems(root))
            if (item->objectName() == QLatin1String("videoPanel"))
                out << item;
        return out;
    }
    static OneTimeVideoPlayerState *state(QQuickItem *panel)
    {
        return panel->property("stateObject").value<OneTimeVideoPlayerState *>();
    }
    static QImage grab(QQuickItem *item)
    {
        // Whole pixels inside the item: its edges may fall between pixels.
        const QRect area = item->mapRectToScene(item->boundingRect()).adjusted(1, 1, -1, -1).toRect();
        // The whole window is grabbed and then cut to the item, so anything drawn over the item is
        // in the picture too.
        return item->window()->grabWindow().copy(area);
    }
    // The share of pixels brighter than near-black.
    static double litShare(const QImage &image)
    {
        // A pixel counts as lit when its grey value is above 24 of 255. With 4,800 such pixels
        // among 16,000 the share is 0.3. A null image gives 0 instead of dividing by zero, so a
        // caller that expects darkness has to rule out a null image itself.
        int lit = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                lit += qGray(image.pixel(x, y)) > 24;
        return image.isNull() ? 0 : double(lit) / (image.width() * image.height());
    }

private Q_SLOTS:
    void initTestCase()
    {
        initTestApplication();
        // Runs once before the tests, since each panel they create needs the library for its
        // player.
        QVERIFY(rovuder::MpvLibrary::load(QString::fromUtf8(rovuder::build::mpvLibrary)).ok);
    }
    // Runs after each test, even a failed one, so the empty folder set by the missing-file test
    // cannot leak into the next.
    void cleanup() { rovuder::AssetStream::setRoot(QStringLiteral(":/")); }

    // Speed 0.3, played once: at the end it stops on its last frame, which stays on show.
    void playsOnceSlowlyAndStopsOnTheLastFrame()
    {
        QmlHarness ui;
        QQuickWindow *window = panels(ui, {326.2});
        QVERIFY(window);
        QQuickItem *panel = panelsIn(window->contentItem()).value(0);
        OneTimeVideoPlayerState *video = state(panel);
        QTRY_COMPARE(video->speed(), 0.3);
        QTRY_VERIFY(video->isPlaying());
        QCOMPARE(video->volume(), 100.0);
        QVERIFY(!video->isMuted());
        // The duration is known only after the file has been opened, and the seek further down is
        // calculated from it.
        QTRY_VERIFY(video->duration() > 1);
        QTRY_VERIFY(litShare(grab(panel)) > 0.3);

        // Slowed down: a second of wall time moves the video about 0.3 s.
        const double from = video->position();
        QElapsedTimer clock;
        clock.start();
        // At speed 0.3, moving 0.6 s takes about 2 s of wall time. The floor of 1500 ms leaves
        // room for jitter, yet normal speed would get there in about 600 ms and fail.
        QTRY_VERIFY(video->position() > from + 0.6);
        QVERIFY2(clock.elapsed() > 1500, qPrintable(QString::number(clock.elapsed())));

        // The last 0.3 s take about one second at this speed; the longer timeout leaves room for
        // the seek and slow decoding.
        video->seek(video->duration() - 0.3);
        QTRY_VERIFY_WITH_TIMEOUT(video->hasEnded(), 15000);
        QVERIFY(!video->isPlaying());
        QVERIFY(video->isPaused());
        // Kept for the comparison after the wait. The position may stop a little short of the
        // duration, but by less than half a second.
        const double end = video->position();
        QVERIFY(end > video->duration() - 0.5);
        // The last frame stays; nothing starts the video again.
        QVERIFY(litShare(grab(panel)) > 0.3);
        // Still: the position does not move again.
        QVERIFY(!QSignalSpy(video, &OneTimeVideoPlayerState::positionChanged).wait(1500));
        QVERIFY(video->hasEnded());
        QCOMPARE(video->position(), end);
        QVERIFY(litShare(grab(panel)) > 0.3);
    }

    void aRedrawOfTheDashboardDoesNotRestartTheVideo()
    {
        TempPreferences prefs;
        QmlHarness ui;
        QVERIFY(ui.startApp());
        QQuickItem *panel = panelsIn(ui.dashboard()).value(0);
        QVERIFY(panel);
        OneTimeVideoPlayerState *video = state(panel);
        QTRY_VERIFY(video->position() > 0.2);
        const double before = video->position();
        auto *dashboard = ui.dashboard()->property("stateObject").value<rovuder::DashboardscreenState *>();
        // Taken before the two changes that follow, so that exactly their drawings are counted.
        const int draws = dashboard->drawCount();
        ui.click(QmlHarness::findAccessible(ui.dashboard(), QStringLiteral("Protection")));
        QVERIFY(ui.resizeWindow(WindowLimits::largest.width(), WindowLimits::largest.height()));
        QTRY_COMPARE(dashboard->drawCount(), draws + 2); // the flip's drawing, then the new size's
        // The same item and the same state object after both redraws mean that the panel was kept
        // and not built anew, which would have started the video over.
        QCOMPARE(panelsIn(ui.dashboard()).value(0), panel);
        QCOMPARE(state(panel), video);
        QTRY_VERIFY(video->position() > before + 0.1);
    }

    void twoPanelsKeepTheirOwnPositions()
    {
        QmlHarness ui;
        QQuickWindow *window = panels(ui, {326.2, 326.2});
        QVERIFY(window);
        const auto both = panelsIn(window->contentItem());
        QCOMPARE(both.size(), 2);
        OneTimeVideoPlayerState *first = state(both[0]), *second = state(both[1]);
        // Separate players are what keeps a seek in one panel from moving the other.
        QVERIFY(first->player() != second->player());
        QTRY_VERIFY(first->duration() > 4 && second->isPlaying());
        // The wait above ensures that the video is longer than 4 s, so this target lies inside it.
        first->seek(4);
        QTRY_VERIFY(first->position() >= 4);
        // The second panel has only played on from the start; at speed 0.3 it would need over 6 s
        // to reach 2.
        QVERIFY(second->position() < 2);
        QTRY_VERIFY(second->position() > 0.5);
        QVERIFY(first->position() > second->position() + 2);
    }

    void aMissingFileLeavesABlackStripAndNoLogLine()
    {
        QTemporaryDir empty;
        // Set before the panel exists, because the panel starts loading its file as it is created.
        rovuder::AssetStream::setRoot(empty.path());
        QmlHarness ui;
        QStringList logged;
        // The starting values are those of a failing test: if no window appears, nothing below
        // changes them and the checks after the capture fail.
        bool failed = false, playing = true;
        QImage strip;
        {
            // The test's own verdicts go to standard output too: checked once the capture ends.
            StdoutCapture log;
            QQuickWindow *window = panels(ui, {326.2});
            if (window) {
                QQuickItem *panel = panelsIn(window->contentItem()).value(0);
                QSignalSpy failures(state(panel)->player(), &rovuder::MpvPlayer::failed);
                failed = failures.wait(10000);
                playing = state(panel)->isPlaying();
                strip = grab(panel);
            }
            logged = log.lines();
        }
        QVERIFY(failed);
        QVERIFY(!playing);
        // Checked before the share of lit pixels, which is 0 for a null image as well as for a
        // black one.
        QVERIFY(!strip.isNull());
        QCOMPARE(litShare(strip), 0.0);
        QVERIFY2(logged.isEmpty(), qPrintable(logged.join('\n')));
    }

    void assetAddressesStayInsideTheAssets_data()
    {
        // clang-format off
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("file");
        QTest::newRow("asset") << "asset://assets/images/slider.mp4" << ":/assets/images/slider.mp4";
        // Dot segments are resolved first and the result is judged: x/.. cancels out and the path
        // stays under the assets.
        QTest::newRow("dot segments inside") << "asset://assets/x/../images/slider.mp4" << ":/assets/images/slider.mp4";
        QTest::newRow("climbs out") << "asset://../etc/passwd" << "";
        // The first ".." returns to the root and the second would leave it, so a harmless first
        // segment does not help.
        QTest::newRow("climbs out later") << "asset://assets/../../etc/passwd" << "";
        // The third slash makes the path itself absolute instead of relative to the asset root.
        QTest::newRow("absolute") << "asset:///etc/passwd" << "";
        QTest::newRow("other scheme") << "file:///etc/passwd" << "";
        QTest::newRow("empty") << "asset://" << "";
        // clang-format on
    }
    void assetAddressesStayInsideTheAssets()
    {
        QFETCH(QString, address);
        QFETCH(QString, file);
        QCOMPARE(rovuder::AssetStream::resolve(address), file);
    }

    // The strip takes the right column's inner width; the 800 × 120 box covers it.
    void theBoxCoversTheStrip_data()
    {
        // clang-format off
        QTest::addColumn<QSize>("window");
        QTest::addColumn<qreal>("strip");
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<QRectF>("box");
        // The scale is the larger of strip width / 800 and 50 / 120. Here 326.2 / 800 = 0.408 is
        // below 0.417, so the height decides: the box becomes 333.3 wide and sticks out about 3.6
        // on each side.
        QTest::newRow("smallest") << WindowLimits::smallest << 326.2 << 50.0 / 120
                                  << QRectF((326.2 - 800 * 50.0 / 120) / 2, 0, 800 * 50.0 / 120, 50);
        // Here 377.2 / 800 = 0.4715 is above 0.417, so the width decides: the box becomes 56.6
        // high and sticks out about 3.3 above and below.
        QTest::newRow("largest") << WindowLimits::largest << 377.2 << 377.2 / 800
                                 << QRectF(0, (50 - 120 * 377.2 / 800) / 2, 377.2, 120 * 377.2 / 800);
        // clang-format on
    }
    void theBoxCoversTheStrip()
    {
        QFETCH(QSize, window);
        QFETCH(qreal, strip);
        QFETCH(qreal, scale);
        QFETCH(QRectF, box);
        TempPreferences prefs;
        QmlHarness ui;
        QVERIFY(ui.startApp());
        QVERIFY(ui.resizeWindow(window.width(), window.height()));
        QQuickItem *panel = panelsIn(ui.dashboard()).value(0);
        QVERIFY2(qAbs(panel->width() - strip) < 0.01, qPrintable(QString::number(panel->width())));
        QCOMPARE(panel->height(), 50.0);
        // The covering box is larger than the strip in one direction, and clipping hides what
        // sticks out.
        QVERIFY(panel->clip());
        auto *boxItem = panel->property("box").value<QQuickItem *>();
        QVERIFY(qAbs(boxItem->scale() - scale) < 1e-6);
        // Mapping into the panel applies the box's scale and offset, so the result can be compared
        // with the expected rectangle directly.
        const QRectF placed = boxItem->mapRectToItem(panel, boxItem->boundingRect());
        QVERIFY2(qAbs(placed.x() - box.x()) < 0.01 && qAbs(placed.y() - box.y()) < 0.01
                     && qAbs(placed.width() - box.width()) < 0.01 && qAbs(placed.height() - box.height()) < 0.01,
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(placed.x())
                                .arg(placed.y())
                                .arg(placed.width())
                                .arg(placed.height())));
    }

    void theFrameCoversTheBox()
    {
        QRectF target, source;
        // A 960 × 144 frame in the 800 × 120 box: the same aspect, all of it shows.
        rovuder::VideoDisplay::place(rovuder::VideoDisplay::Cover, {960, 144}, {0, 0, 800, 120}, &target, &source);
        QCOMPARE(source, QRectF(0, 0, 960, 144));
        // A 4:3 frame: scaled by 800/640, its middle 96 rows show.
        rovuder::VideoDisplay::place(rovuder::VideoDisplay::Cover, {640, 480}, {0, 0, 800, 120}, &target, &source);
        QCOMPARE(target, QRectF(0, 0, 800, 120));
        // At a scale of 1.25 the 120-high box has room for 120 / 1.25 = 96 rows, and centring them
        // starts at (480 - 96) / 2 = 192.
        QCOMPARE(source, QRectF(0, 192, 640, 96));
        rovuder::VideoDisplay::place(rovuder::VideoDisplay::Fit, {640, 480}, {0, 0, 800, 120}, &target, &source);
        // Fit takes the smaller scale, 120 / 480 = 0.25, so the whole frame is 160 wide and
        // centred at (800 - 160) / 2 = 320.
        QCOMPARE(target, QRectF(320, 0, 160, 120));
    }

#ifdef ROVUDER_LINUX_BACKENDS
    // The display is held awake while the video plays: not while paused, after the end, or
    // once the panel is gone. Put away, the video pauses and stays paused.
    void holdsTheDisplayAwakeOnlyWhilePlaying()
    {
        // The recorder has to be on the bus before the panel starts to play, or the first request
        // for a hold would miss it.
        ScreenSaverRecorder saver;
        QVERIFY(saver.registered);
        QmlHarness ui;
        QQuickWindow *window = panels(ui, {326.2});
        QVERIFY(window);
        QQuickItem *panel = panelsIn(window->contentItem()).value(0);
        OneTimeVideoPlayerState *video = state(panel);
        QTRY_VERIFY(video->isPlaying());
        QTRY_COMPARE(saver.held.size(), 1);
        QCOMPARE(saver.applications.value(0), QStringLiteral("Rovuder"));

        video->togglePause();
        QTRY_VERIFY(saver.held.isEmpty());
        video->togglePause();
        QTRY_COMPARE(saver.held.size(), 1);

        // The signal is emitted by hand to stand for the system putting the application away; the
        // real state does not change.
        Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationSuspended);
        QTRY_VERIFY(video->isPaused());
        QTRY_VERIFY(saver.held.isEmpty());
        Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        // Coming back must not resume playback, so 300 ms without a change of the paused state is
        // the expected outcome.
        QVERIFY(!QSignalSpy(video, &OneTimeVideoPlayerState::pausedChanged).wait(300));
        QVERIFY(video->isPaused());

        video->togglePause();
        QTRY_COMPARE(saver.held.size(), 1);
        video->seek(video->duration() - 0.2);
        QTRY_VERIFY_WITH_TIMEOUT(video->hasEnded(), 15000);
        QTRY_VERIFY(saver.held.isEmpty());
        // Played again from the start by the user, then the panel goes away while it plays.
        video->togglePause();
        // Toggling after the end starts over, and a position below 2 tells this from staying on
        // the last frame.
        QTRY_VERIFY(video->isPlaying() && video->position() < 2);
        QTRY_COMPARE(saver.held.size(), 1);
        // Deleting the window destroys the panel in mid-play, which has to release the hold.
        // Neither panel nor video may be used after this.
        delete window;
        QTRY_VERIFY(saver.held.isEmpty());
    }
#else
    // Without a backend to hold the display, the hold is still asked for exactly while the video
    // plays; put away, the video pauses.
    void asksForTheHoldOnlyWhilePlaying()
    {
        QmlHarness ui;
        QQuickWindow *window = panels(ui, {326.2});
        QVERIFY(window);
        OneTimeVideoPlayerState *video = state(panelsIn(window->contentItem()).value(0));
        QVERIFY(video);
        QTRY_VERIFY(video->isPlaying());
        // No bus is involved here: the state object itself tells whether it wants the hold, and it
        // must agree with isPlaying().
        QVERIFY(video->holdsDisplayAwake());
        video->togglePause();
        QTRY_VERIFY(!video->isPlaying());
        QVERIFY(!video->holdsDisplayAwake());
        video->togglePause();
        QTRY_VERIFY(video->holdsDisplayAwake());
        Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationSuspended);
        QTRY_VERIFY(video->isPaused());
        QVERIFY(!video->holdsDisplayAwake());
    }
#endif

    // The overlay shows under the pointer; its buttons pause and play, the speed stays.
    void theControlsPauseAndPlayAndKeepTheSpeed()
    {
        QmlHarness ui;
        QQuickWindow *window = panels(ui, {326.2});
        QVERIFY(window);
        QQuickItem *panel = panelsIn(window->contentItem()).value(0);
        OneTimeVideoPlayerState *video = state(panel);
        QTRY_VERIFY(video->isPlaying());
        // Before the pointer arrives the button may not exist yet or may just be hidden; both are
        // accepted.
        QQuickItem *button = QmlHarness::findItem(panel, QStringLiteral("playPauseButton"));
        QVERIFY(!button || !button->isVisible());
        const QPoint centre = panel->mapToScene(QPointF(panel->width() / 2, panel->height() / 2)).toPoint();
        QTest::mouseMove(window, centre);
        // The lookup is repeated inside the condition, so a button created only on hover is picked
        // up and kept for the clicks below.
        QTRY_VERIFY((button = QmlHarness::findItem(panel, QStringLiteral("playPauseButton"))) && button->isVisible());
        ui.click(button);
        QTRY_VERIFY(video->isPaused());
        // The button is found by its accessible name this time, which also shows that it offers
        // "Play" while the video is paused.
        ui.click(QmlHarness::findAccessible(panel, QStringLiteral("Play")));
        QTRY_VERIFY(video->isPlaying());
        QCOMPARE(video->speed(), 0.3);

        // Full screen in a window of its own; Escape leaves it.
        ui.click(QmlHarness::findAccessible(panel, QStringLiteral("Full screen")));
        QWindow *full = nullptr;
        // The lambda runs again on each retry until the window appears. The cast gives both return
        // statements the same type, which the deduced return type requires.
        QTRY_VERIFY((full = [] {
            for (QWindow *w : QGuiApplication::topLevelWindows())
                if (w->objectName() == QLatin1String("videoFullScreen") && w->isVisible())
                    return w;
            return static_cast<QWindow *>(nullptr);
        }()));
        QCOMPARE(full->visibility(), QWindow::FullScreen);
        QVERIFY(QTest::qWaitForWindowExposed(full));
        // Escape is sent only once the window is active, so that the key press has a focused
        // window to act in.
        QVERIFY(QTest::qWaitForWindowActive(full));
        QTest::keyClick(full, Qt::Key_Escape);
        QTRY_VERIFY(!panel->property("fullScreen").toBool());

        // The window's far corner, (795, 395) at its initial size, lies outside the strip, so the
        // overlay has to hide again.
        QTest::mouseMove(window, QPoint(window->width() - 5, window->height() - 5));
        QTRY_VERIFY(!button->isVisible());
    }
};

QTEST_MAIN(TestVideo)
#include "tst_video.moc"
