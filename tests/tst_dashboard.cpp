#include "app/items/loopingimage.h"
#include "app/screens/dashboardscreenstate.h"
#include "app/screens/searchbarcardstate.h"
#include "app/startup/windowlimits.h"
#include "core/backgroundtask.h"
#include "core/serviceclient.h"
#include "fakeservice.h"
#include "qmlharness.h"
#include "scriptedtokenstore.h"
#include "stdoutcapture.h"
#include "temppreferences.h"

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScopeGuard>
#include <QTest>
#include <QThreadPool>

#include <chrono>
#include <future>
#include <memory>

using rovuder::DashboardscreenState;
using rovuder::WindowLimits;

// The dashboard asks for the dialling codes and the profile as it shows: a service of the test's
// own answers. The token store has preferences of its own; the dashboard's are each test's.
struct DashboardService {
    TempPreferences tokenPrefs;
    FakeService service;
    ScriptedTokenStore tokens{tokenPrefs.store()};
    rovuder::ServiceClient client{{service.baseUrl(), service.caFile()}, &tokens};

    DashboardService()
    {
        service.on("/api/list-country-codes",
                   jsonReply(200, R"({"success":"1","data":[{"country_code":"GB","isd_code":"44"}]})"));
        service.on("/api/get-profile", jsonReply(200, R"({"success":"1","data":{"customer_name":"Sam Example"}})"));
        service.on("/api/check-version", jsonReply(200, R"({"success":"1"})"));
    }
};

class TestDashboard : public QObject
{
    Q_OBJECT

    static QQuickItem *protectionSwitch(QmlHarness &ui)
    {
        return QmlHarness::findAccessible(ui.dashboard(), QStringLiteral("Protection"));
    }
    // The screens use the test's preferences and the test's service.
    rovuder::AppServices services(const TempPreferences &prefs) { return {prefs.store(), &m_service->client}; }
    static bool switchOn(QmlHarness &ui) { return protectionSwitch(ui)->property("checked").toBool(); }
    static DashboardscreenState *state(QmlHarness &ui)
    {
        return ui.dashboard()->property("stateObject").value<DashboardscreenState *>();
    }
    static QColor colourOf(QmlHarness &ui, const char *name)
    {
        return QmlHarness::findItem(protectionSwitch(ui), name)->property("color").value<QColor>();
    }
    // The store runs ready callbacks and writes on later turns, each queued behind the last. Two
    // callbacks queued in turn through the store run after whatever it had queued and after the
    // writes that queues: what the load set off has reached the disk, or never will.
    static bool storeSettled(rovuder::PreferencesStore *store)
    {
        auto settled = std::make_shared<bool>(false);
        store->whenReady(store, [store, settled] { store->whenReady(store, [settled] { *settled = true; }); });
        return QTest::qWaitFor([settled] { return *settled; });
    }

    std::unique_ptr<DashboardService> m_service;

private Q_SLOTS:
    void initTestCase() { initTestApplication(); }
    void init()
    {
        m_service = std::make_unique<DashboardService>();
        QVERIFY2(m_service->service.isValid(), "the fake service could not start (openssl?)");
    }
    void cleanup() { m_service.reset(); }

    void firstRunIsOnAndWritesNothing()
    {
        TempPreferences prefs;
        QmlHarness ui(services(prefs));
        QVERIFY(ui.startApp());
        QTRY_VERIFY(state(ui)->isLoaded());
        QVERIFY(switchOn(ui));
        QCOMPARE(colourOf(ui, "switchThumb"), QColor("#4CAF50"));
        QVERIFY(storeSettled(prefs.store()));
        QVERIFY(!QFile::exists(prefs.filePath()));

        QAccessibleInterface *iface = QmlHarness::accessible(protectionSwitch(ui));
        QCOMPARE(iface->role(), QAccessible::CheckBox);
        QVERIFY(iface->state().checked);
    }

    void storedFalseTurnsTheSwitchOffAfterLoad()
    {
        TempPreferences prefs(false);
        prefs.writeRaw(R"({"rovuder.isProtectionEnabled": false})");
        QmlHarness ui(services(prefs));
        QVERIFY(ui.startApp());
        QVERIFY(switchOn(ui)); // drawn on until the store has answered
        const int draws = state(ui)->drawCount();
        prefs.store()->open();
        QTRY_VERIFY(!switchOn(ui));
        QCOMPARE(state(ui)->drawCount(), draws + 1);
        QCOMPARE(colourOf(ui, "switchThumb"), QColor("#F44336"));
        QCOMPARE(colourOf(ui, "switchTrack"), QColor("#9E9E9E"));
    }

    void twoFlipsLogTwiceAndLeaveTrue()
    {
        TempPreferences prefs;
        QmlHarness ui(services(prefs));
        QVERIFY(ui.startApp());
        QTRY_VERIFY(state(ui)->isLoaded());
        StdoutCapture out;
        ui.click(protectionSwitch(ui));
        QTRY_VERIFY(!switchOn(ui));
        ui.click(protectionSwitch(ui));
        QTRY_VERIFY(switchOn(ui));
        QCOMPARE(out.lines(), (QStringList{"Protection is now: false", "Protection is now: true"}));
        QTRY_COMPARE(prefs.readDocument().value("rovuder.isProtectionEnabled"), QJsonValue(true));
    }

    void aFlipBeforeTheLoadWins()
    {
        TempPreferences prefs(false);
        prefs.writeRaw(R"({"rovuder.isProtectionEnabled": true})");
        QmlHarness ui(services(prefs));
        QVERIFY(ui.startApp());
        ui.click(protectionSwitch(ui)); // the store has not answered yet
        QVERIFY(!switchOn(ui));
        prefs.store()->open();
        QTRY_VERIFY(state(ui)->isLoaded());
        QTRY_COMPARE(prefs.readDocument().value("rovuder.isProtectionEnabled"), QJsonValue(false));
        QVERIFY(storeSettled(prefs.store()));
        QVERIFY(!switchOn(ui));
        QCOMPARE(prefs.readDocument().value("rovuder.isProtectionEnabled"), QJsonValue(false));
    }

    void theValueSurvivesARestart()
    {
        TempPreferences prefs;
        {
            QmlHarness ui(services(prefs));
            QVERIFY(ui.startApp());
            QTRY_VERIFY(state(ui)->isLoaded());
            ui.click(protectionSwitch(ui));
            QTRY_COMPARE(prefs.readDocument().value("rovuder.isProtectionEnabled"), QJsonValue(false));
        }
        prefs.restart();
        QmlHarness ui(services(prefs));
        QVERIFY(ui.startApp());
        QTRY_VERIFY(state(ui)->isLoaded());
        QVERIFY(!switchOn(ui));
    }

    void aValueOfAnotherTypeLeavesTheSwitchOn()
    {
        TempPreferences prefs;
        prefs.writeRaw(R"({"rovuder.isProtectionEnabled": "false"})");
        StdoutCapture out;
        QmlHarness ui(services(prefs));
        QVERIFY(ui.startApp());
        QTRY_VERIFY(state(ui)->isLoaded());
        QVERIFY(storeSettled(prefs.store()));
        QVERIFY(switchOn(ui));
        QCOMPARE(out.lines().filter("not a boolean").size(), 1);
        // The stored text is left as it was.
        QCOMPARE(prefs.readDocument().value("rovuder.isProtectionEnabled"), QJsonValue("false"));
    }

    void layoutFollowsTheWindow_data()
    {
        // clang-format off
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest") << WindowLimits::smallest;
        QTest::newRow("largest") << WindowLimits::largest;
        // clang-format on
    }
    void layoutFollowsTheWindow()
    {
        QFETCH(QSize, size);
        TempPreferences prefs;
        QmlHarness ui(services(prefs));
        QVERIFY(ui.startApp());
        QTRY_VERIFY(state(ui)->isLoaded());
        const int draws = state(ui)->drawCount();
        QVERIFY(ui.resizeWindow(size.width(), size.height()));
        if (size != WindowLimits::smallest)
            QTRY_COMPARE(state(ui)->drawCount(), draws + 1);

        QQuickItem *d = ui.dashboard();
        auto item = [&](const char *name) { return QmlHarness::findItem(d, name); };
        const qreal w = size.width(), h = size.height();
        QCOMPARE(item("leftColumn")->width(), 0.7 * w);
        QCOMPARE(item("leftColumn")->height(), h);
        QCOMPARE(item("rightColumn")->width(), w - 0.7 * w);
        QCOMPARE(item("banner")->width(), 0.4 * w);
        QVERIFY(item("banner")->height() > 0);
        QCOMPARE(item("logo")->width(), 170.0);
        QCOMPARE(item("logo")->height(), 170.0);

        // Right column: margins 40 at the sides and bottom, 80 at the top.
        QQuickItem *groups = item("rightGroups");
        const QRectF inner =
            groups->mapRectToItem(item("rightColumn"), QRectF(0, 0, groups->width(), groups->height()));
        QCOMPARE(inner, QRectF(40, 80, 0.3 * w - 80, h - 120));
        // The logo is centred; the first group at the top, the last at the bottom.
        const QRectF logo = item("logo")->mapRectToItem(groups, QRectF(0, 0, 170, 170));
        // (items snap to whole pixels)
        QVERIFY(qAbs(logo.center().x() - groups->width() / 2) <= 0.5);
        const QRectF video = item("videoRegion")->mapRectToItem(groups, QRectF(0, 0, 1, item("videoRegion")->height()));
        QCOMPARE(video.bottom(), groups->height());
        QCOMPARE(logo.bottom() + 30, video.top());
        QCOMPARE(item("profileSummaryRegion")->mapToItem(groups, QPointF()).y(), 0.0);
        // The switch shows, centred in its row.
        QQuickItem *row = item("protectionRow");
        QVERIFY(qAbs(row->mapToItem(groups, QPointF(row->width() / 2, 0)).x() - groups->width() / 2) <= 0.5);
    }

    void everyControlHasAnAccessibleNameAndRole()
    {
        TempPreferences prefs;
        QmlHarness ui(services(prefs));
        QVERIFY(ui.startApp());
        // Once the codes are in, the phone card shows its drop-down and field too.
        auto *phone = QmlHarness::findItem(ui.dashboard(), "phoneCard")
                          ->property("stateObject")
                          .value<rovuder::SearchbarCardState *>();
        QTRY_VERIFY(!phone->loadingCodes());
        QCOMPARE(phone->dialCodes().size(), 1);
        int controls = 0;
        for (QQuickItem *item : QmlHarness::allItems(ui.window()->contentItem())) {
            if (!item->isVisible()
                || !(item->inherits("QQuickAbstractButton") || item->inherits("QQuickComboBox")
                     || item->inherits("QQuickTextField")))
                continue;
            ++controls;
            QAccessibleInterface *iface = QmlHarness::accessible(item);
            QVERIFY2(iface && !iface->text(QAccessible::Name).isEmpty(), item->metaObject()->className());
            QVERIFY(iface->role() != QAccessible::NoRole);
        }
        QVERIFY(controls >= 6); // switch, two fields, two buttons, the drop-down
        // "Verify" and "Submit" as written, not in the style's capitals.
        QCOMPARE(QmlHarness::recasedButtonLabels(ui.window()->contentItem()), QStringList());
    }

    // A blocking dialog on the root stack leaves the main window on show behind it; a page pushed
    // above the dialog covers both.
    void dialogsOnTheRootStackShowWhatLiesBeneath()
    {
        TempPreferences prefs;
        QmlHarness ui(services(prefs));
        QVERIFY(ui.startApp());
        QQuickItem *rootStack = QmlHarness::findItem(ui.window()->contentItem(), "rootStack");
        QQmlComponent dialog(&ui.engine());
        dialog.setData("import QtQuick\nItem { property bool seeThrough: true; objectName: \"dialog\" }", QUrl());
        QQmlComponent page(&ui.engine());
        page.setData("import QtQuick\nItem { objectName: \"cover\" }", QUrl());
        QVariant pushed;
        QVERIFY(QMetaObject::invokeMethod(rootStack, "pushOverlay", Q_RETURN_ARG(QVariant, pushed),
                                          Q_ARG(QVariant, QVariant::fromValue(&dialog)), Q_ARG(QVariant, QVariant())));
        QQuickItem *mainPage = QmlHarness::findItem(rootStack, "mainWindowPage");
        QTRY_VERIFY(QmlHarness::stacksSettled(rootStack));
        QVERIFY(QmlHarness::findItem(rootStack, "dialog")->isVisible());
        QVERIFY(mainPage->isVisible());
        // In place, not where the stack put it on its way out.
        QCOMPARE(mainPage->position(), QPointF(0, 0));
        QCOMPARE(mainPage->opacity(), 1.0);
        QVERIFY(!QmlHarness::findItem(rootStack, "startScreen")->isVisible());

        QVERIFY(QMetaObject::invokeMethod(rootStack, "pushPage", Q_RETURN_ARG(QVariant, pushed),
                                          Q_ARG(QVariant, QVariant::fromValue(&page)), Q_ARG(QVariant, QVariant())));
        QTRY_VERIFY(QmlHarness::stacksSettled(rootStack));
        QTRY_VERIFY(!mainPage->isVisible());
        QVERIFY(!QmlHarness::findItem(rootStack, "dialog")->isVisible());
    }

    // The banner loops from frames decoded once at the width it is shown at, draws them, stops
    // while covered, and decodes again when the window grows.
    void bannerLoopsFromFramesMadeOnce()
    {
        TempPreferences prefs;
        QmlHarness ui(services(prefs));
        QVERIFY(ui.startApp());
        auto *banner = qobject_cast<rovuder::LoopingImage *>(QmlHarness::findItem(ui.dashboard(), "banner"));
        QVERIFY(banner);
        const qreal ratio = ui.window()->effectiveDevicePixelRatio();
        QTRY_COMPARE(banner->frameCount(), 16);
        QCOMPARE(banner->decodedWidth(), qCeil(banner->width() * ratio));
        QTRY_VERIFY(banner->isRunning());

        // Two different frames reach the window, and neither is blank.
        const QRect area = banner->mapRectToScene(banner->boundingRect()).toRect();
        QImage first;
        QTRY_VERIFY((first = ui.window()->grabWindow().copy(area)).pixelColor(area.width() / 10, area.height() / 10)
                    != QColor(Qt::white));
        const int shown = banner->currentFrame();
        QTRY_VERIFY(banner->currentFrame() != shown);
        QTRY_VERIFY(ui.window()->grabWindow().copy(area) != first);

        ui.dashboard()->setVisible(false);
        QVERIFY(!banner->isRunning());
        ui.dashboard()->setVisible(true);
        QVERIFY(banner->isRunning());

        QVERIFY(ui.resizeWindow(WindowLimits::largest.width(), WindowLimits::largest.height()));
        QTRY_COMPARE(banner->decodedWidth(), qCeil(0.4 * WindowLimits::largest.width() * ratio));
        QCOMPARE(banner->frameCount(), 16);
    }

    // Qt (before 6.6) splits image scaling and conversion across its global pool while the
    // calling thread waits: the trust list's reading and the banner's decoding, both long, run on
    // a pool of their own, or the UI thread would wait for them to end (its first frame did).
    void longWorkLeavesQtsPoolToTheUi()
    {
        QThreadPool *qtPool = QThreadPool::globalInstance();
        QVERIFY(qtPool->waitForDone(20000));
        const int threads = qtPool->maxThreadCount();
        qtPool->setMaxThreadCount(1);
        const auto restore = qScopeGuard([&] { qtPool->setMaxThreadCount(threads); });
        QImage big(800, 800, QImage::Format_ARGB32_Premultiplied);
        big.fill(Qt::red);
        const auto scaleOnTheUiThread = [&] {
            return big.scaled(400, 400, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).size() == QSize(400, 400);
        };

        rovuder::ServiceClient withCa({m_service->service.baseUrl(), m_service->service.caFile()}, &m_service->tokens);
        QVERIFY(scaleOnTheUiThread());
        QVERIFY2(withCa.tlsConfiguration().wait_for(std::chrono::seconds(0)) != std::future_status::ready,
                 "the UI thread's scaling waited for the trust list");
        QVERIFY(withCa.tlsConfiguration().get().caCertificates().size() > 1);

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import Rovuder\nLoopingImage { width: 1200; source: \"qrc:/assets/images/2.gif\" }", QUrl());
        std::unique_ptr<QObject> made(component.create());
        QVERIFY2(made, qPrintable(component.errorString()));
        auto *banner = qobject_cast<rovuder::LoopingImage *>(made.get());
        QVERIFY(banner);
        QVERIFY(scaleOnTheUiThread());
        QVERIFY2(rovuder::backgroundPool()->activeThreadCount() > 0, "the UI thread's scaling waited for the banner");
        QTRY_COMPARE_WITH_TIMEOUT(banner->frameCount(), 16, 20000);
    }

    void drawsOnCreationLoadAndFlip()
    {
        TempPreferences prefs;
        QmlHarness ui(services(prefs));
        QVERIFY(ui.startApp());
        QTRY_VERIFY(state(ui)->isLoaded());
        QCOMPARE(state(ui)->drawCount(), 2); // creation, then the load
        ui.click(protectionSwitch(ui));
        QCOMPARE(state(ui)->drawCount(), 3);
    }
};

QTEST_MAIN(TestDashboard)
#include "tst_dashboard.moc"
