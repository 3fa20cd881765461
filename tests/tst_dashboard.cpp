#include "dashboardscreenstate.h"
#include "qmlharness.h"
#include "stdoutcapture.h"
#include "temppreferences.h"

#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

using rovuder::DashboardscreenState;

class TestDashboard : public QObject
{
    Q_OBJECT

    static QQuickItem *protectionSwitch(QmlHarness &ui)
    {
        return QmlHarness::findAccessible(ui.dashboard(), QStringLiteral("Protection"));
    }
    static bool switchOn(QmlHarness &ui) { return protectionSwitch(ui)->property("checked").toBool(); }
    static DashboardscreenState *state(QmlHarness &ui)
    {
        return ui.dashboard()->property("state").value<DashboardscreenState *>();
    }
    static QColor colourOf(QmlHarness &ui, const char *name)
    {
        return QmlHarness::findItem(protectionSwitch(ui), name)->property("color").value<QColor>();
    }

private slots:
    void initTestCase() { initTestApplication(); }

    void firstRunIsOnAndWritesNothing()
    {
        TempPreferences prefs;
        QmlHarness ui;
        QVERIFY(ui.startApp());
        QTRY_VERIFY(state(ui)->isLoaded());
        QVERIFY(switchOn(ui));
        QCOMPARE(colourOf(ui, "switchThumb"), QColor("#4CAF50"));
        QTest::qWait(50);
        QVERIFY(!QFile::exists(prefs.filePath()));

        QAccessibleInterface *iface = QmlHarness::accessible(protectionSwitch(ui));
        QCOMPARE(iface->role(), QAccessible::CheckBox);
        QVERIFY(iface->state().checked);
    }

    void storedFalseTurnsTheSwitchOffAfterLoad()
    {
        TempPreferences prefs(false);
        prefs.writeRaw(R"({"rovuder.isProtectionEnabled": false})");
        QmlHarness ui;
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
        QmlHarness ui;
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
        QmlHarness ui;
        QVERIFY(ui.startApp());
        ui.click(protectionSwitch(ui)); // the store has not answered yet
        QVERIFY(!switchOn(ui));
        prefs.store()->open();
        QTRY_VERIFY(state(ui)->isLoaded());
        QTRY_COMPARE(prefs.readDocument().value("rovuder.isProtectionEnabled"), QJsonValue(false));
        QTest::qWait(50);
        QVERIFY(!switchOn(ui));
    }

    void theValueSurvivesARestart()
    {
        TempPreferences prefs;
        {
            QmlHarness ui;
            QVERIFY(ui.startApp());
            QTRY_VERIFY(state(ui)->isLoaded());
            ui.click(protectionSwitch(ui));
            QTRY_COMPARE(prefs.readDocument().value("rovuder.isProtectionEnabled"), QJsonValue(false));
        }
        prefs.restart();
        QmlHarness ui;
        QVERIFY(ui.startApp());
        QTRY_VERIFY(state(ui)->isLoaded());
        QVERIFY(!switchOn(ui));
    }

    void aValueOfAnotherTypeLeavesTheSwitchOn()
    {
        TempPreferences prefs;
        prefs.writeRaw(R"({"rovuder.isProtectionEnabled": "false"})");
        StdoutCapture out;
        QmlHarness ui;
        QVERIFY(ui.startApp());
        QTRY_VERIFY(state(ui)->isLoaded());
        QTest::qWait(50);
        QVERIFY(switchOn(ui));
        QCOMPARE(out.lines().filter("not a boolean").size(), 1);
        // The stored text is left as it was.
        QCOMPARE(prefs.readDocument().value("rovuder.isProtectionEnabled"), QJsonValue("false"));
    }

    void layoutFollowsTheWindow_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest") << QSize(1354, 740);
        QTest::newRow("largest") << QSize(1524, 908);
    }
    void layoutFollowsTheWindow()
    {
        QFETCH(QSize, size);
        TempPreferences prefs;
        QmlHarness ui;
        QVERIFY(ui.startApp());
        QTRY_VERIFY(state(ui)->isLoaded());
        const int draws = state(ui)->drawCount();
        ui.resizeWindow(size.width(), size.height());
        if (size != QSize(1354, 740))
            QVERIFY(state(ui)->drawCount() > draws);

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
        const QRectF inner = groups->mapRectToItem(item("rightColumn"), QRectF(0, 0, groups->width(), groups->height()));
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
        QmlHarness ui;
        QVERIFY(ui.startApp());
        int controls = 0;
        for (QQuickItem *item : QmlHarness::allItems(ui.window()->contentItem())) {
            if (!item->isVisible() || !(item->inherits("QQuickAbstractButton") || item->inherits("QQuickComboBox")
                                        || item->inherits("QQuickTextField")))
                continue;
            ++controls;
            QAccessibleInterface *iface = QmlHarness::accessible(item);
            QVERIFY2(iface && !iface->text(QAccessible::Name).isEmpty(), item->metaObject()->className());
            QVERIFY(iface->role() != QAccessible::NoRole);
        }
        QVERIFY(controls >= 5); // switch, two fields, two buttons
    }

    // A blocking dialog on the root stack leaves the main window on show behind it; a page pushed
    // above the dialog covers both.
    void dialogsOnTheRootStackShowWhatLiesBeneath()
    {
        TempPreferences prefs;
        QmlHarness ui;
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
        QVERIFY(!QmlHarness::findItem(rootStack, "startScreen")->isVisible());

        QVERIFY(QMetaObject::invokeMethod(rootStack, "pushPage", Q_RETURN_ARG(QVariant, pushed),
                                          Q_ARG(QVariant, QVariant::fromValue(&page)), Q_ARG(QVariant, QVariant())));
        QTRY_VERIFY(QmlHarness::stacksSettled(rootStack));
        QTRY_VERIFY(!mainPage->isVisible());
        QVERIFY(!QmlHarness::findItem(rootStack, "dialog")->isVisible());
    }

    void drawsOnCreationLoadAndFlip()
    {
        TempPreferences prefs;
        QmlHarness ui;
        QVERIFY(ui.startApp());
        QTRY_VERIFY(state(ui)->isLoaded());
        QCOMPARE(state(ui)->drawCount(), 2); // creation, then the load
        ui.click(protectionSwitch(ui));
        QCOMPARE(state(ui)->drawCount(), 3);
    }
};

QTEST_MAIN(TestDashboard)
#include "tst_dashboard.moc"
