/*
 * Runs the application against a local service whose version reply each test picks, and checks
 * what the gate lets the user see. A run ties temporary preferences, service, token store, client
 * and interface together; the test then starts the app and waits for the dialog or for the gate's
 * state to report that it has finished. A refused version must cover the window for good, while
 * the other replies and transport failures must leave no dialog.
 */
#include "app/screens/startscreenstate.h"
#include "core/serviceclient.h"
#include "fakeservice.h"
#include "qmlharness.h"
#include "scriptedtokenstore.h"
#include "stdoutcapture.h"
#include "temppreferences.h"

#include <QQuickItem>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

// The version gate at start-up against a service of the test's own.
class TestVersionGate : public QObject
{
    Q_OBJECT

    struct Run {
        // Members are built in this order and destroyed in reverse: the token store needs the
        // preferences, the client needs the service's address and the token store, and the
        // interface needs the client.
        TempPreferences prefs;
        FakeService service;
        ScriptedTokenStore tokens{prefs.store()};
        rovuder::ServiceClient client;
        QmlHarness ui;
        explicit Run(const FakeService::Response &reply,
                     std::chrono::milliseconds limit = rovuder::ServiceClient::defaultInactivityLimit)
            : client({service.baseUrl(), service.caFile(), limit}, &tokens), ui({prefs.store(), &client})
        {
            // The country list and the profile get the same good replies in each run, so only the
            // version reply varies. All three are set before the test calls startApp().
            service.on("/api/list-country-codes", jsonReply(200, R"({"success":"1","data":[]})"));
            service.on("/api/get-profile", jsonReply(200, R"({"success":"1","data":{"customer_name":"Sam"}})"));
            service.on("/api/check-version", reply);
        }
        QQuickItem *rootStack() const { return QmlHarness::findItem(ui.window()->contentItem(), "rootStack"); }
        QQuickItem *dialog() const { return QmlHarness::findItem(rootStack(), "versionDialog"); }
    };

    // The gate has ended: its answer (or failure) has been handled, whatever it showed.
    static bool answered(Run &run)
    {
        QQuickItem *start = QmlHarness::findItem(run.ui.window()->contentItem(), "startScreen");
        auto *state = start ? start->property("stateObject").value<rovuder::StartScreenState *>() : nullptr;
        // A missing dialog means something only once the gate has finished, so the tests that
        // expect none wait here first, for up to 5 s. Without a start screen the result is false
        // at once.
        return state && QTest::qWaitFor([state] { return state->isVersionChecked(); }, 5000);
    }

    // The dashboard is drawn beneath the barrier, in place: its blue card shows through, darker,
    // unlike the dimmed white page beside it.
    static bool dashboardShowsThrough(Run &run)
    {
        QQuickItem *card = QmlHarness::findItem(run.ui.dashboard(), "emailCard");
        const QPoint inCard = card->mapToScene(QPointF(8, card->height() / 2)).toPoint();
        if (!QRect(QPoint(0, 0), run.ui.window()->size()).contains(inCard))
            return false;
        // The blue card has little red in it, so the red channel tells it from the page: with 130
        // near the window's corner, the card must be below 70. Polled, because drawing may lag
        // behind a resize.
        return QTest::qWaitFor([&] {
            const QImage shot = run.ui.window()->grabWindow();
            return shot.pixelColor(inCard).red() < shot.pixelColor(QPoint(5, 5)).red() - 60;
        });
    }

private Q_SLOTS:
    void initTestCase() { initTestApplication(); }

    void refusedVersionShowsTheMessageForGood_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");
        QTest::newRow("message") << QByteArray(R"({"success":"0","message":"Please install Rovuder 2.0"})")
                                 << "Please install Rovuder 2.0";
        QTest::newRow("no message") << QByteArray(R"({"success":"0"})") << "null";
        // A message that is not text is shown in a map notation without quotes round the key, and
        // 2.0 keeps its decimal.
        QTest::newRow("message not a text") << QByteArray(R"({"success":"0","message":{"min":2.0}})") << "{min: 2.0}";
        // clang-format on
    }
    void refusedVersionShowsTheMessageForGood()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);
        Run run(jsonReply(200, body));
        QVERIFY(run.ui.startApp());
        QTRY_VERIFY(run.dialog() && run.dialog()->isVisible());
        QCOMPARE(QmlHarness::findItem(run.dialog(), "versionMessage")->property("text").toString(), shown);
        const auto &request = *std::find_if(run.service.requests.cbegin(), run.service.requests.cend(),
                                            [](const auto &r) { return r.path == "/api/check-version"; });
        QCOMPARE(request.body, QByteArray("version=1.1"));

        // It covers the whole window, the main window shows dimmed beneath, and nothing closes it.
        QCOMPARE(run.dialog()->size(), QSizeF(run.ui.window()->size()));
        QQuickItem *box = QmlHarness::findItem(run.dialog(), "dialogBox");
        QCOMPARE(box->width(), 0.3 * run.ui.window()->width());
        QCOMPARE(box->height(), 0.3 * run.ui.window()->height());
        QVERIFY(QmlHarness::findItem(run.rootStack(), "mainWindowPage")->isVisible());
        QVERIFY(dashboardShowsThrough(run));
        QTest::mouseClick(run.ui.window(), Qt::LeftButton, {}, QPoint(10, 10));
        QTest::keyClick(run.ui.window(), Qt::Key_Escape);
        QVERIFY(run.ui.resizeWindow(1524, 908));
        QVERIFY(run.dialog()->isVisible());
        // The box found before the resize is still the one on show and follows the new width: 0.3
        // × 1524 = 457.2.
        QCOMPARE(box->width(), 0.3 * 1524);
        QVERIFY(dashboardShowsThrough(run));
    }

    void otherAnswersShowNothing_data()
    {
        // clang-format off
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<bool>("uncaught");
        QTest::newRow("accepted") << 200 << QByteArray(R"({"success":"1","message":"ok"})") << "" << false;
        // Refusing takes the text "0"; the number 0 lets the version through.
        QTest::newRow("number 0") << 200 << QByteArray(R"({"success":0,"message":"old"})") << "" << false;
        QTest::newRow("no success") << 200 << QByteArray(R"({"message":"old"})") << "" << false;
        // The body alone would refuse, but the status wins: the failure is logged and no dialog
        // appears.
        QTest::newRow("status 503") << 503 << QByteArray(R"({"success":"0"})") << "Failed to load data. Status code: 503"
                                    << false;
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << "" << true;
        QTest::newRow("not an object") << 200 << QByteArray(R"(["0"])") << "" << true;
        // clang-format on
    }
    void otherAnswersShowNothing()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        QFETCH(bool, uncaught);
        // Set before the start because the warning comes during it; Qt Test also fails the row if
        // the expected warning never arrives.
        if (uncaught)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Uncaught error in the version check: "));
        QStringList lines;
        {
            // This scope ends the capture before the comparison below, so only the filtered lines
            // are carried out of it.
            Run run(jsonReply(status, body));
            StdoutCapture log;
            QVERIFY(run.ui.startApp());
            QVERIFY(answered(run));
            QVERIFY(!run.dialog());
            lines = log.lines().filter(QStringLiteral("Status code"));
        }
        QCOMPARE(lines, logged.isEmpty() ? QStringList() : QStringList{logged});
    }

    // No answer at all (the connection drops, or the service says nothing past the time limit):
    // nothing shown, the error goes to the uncaught handler.
    void aTransportFailureShowsNothing_data()
    {
        // clang-format off
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("error");
        QTest::newRow("connection dropped") << false << "";
        QTest::newRow("no answer within the limit") << true << "The request timed out: nothing was sent or received";
        // clang-format on
    }
    void aTransportFailureShowsNothing()
    {
        QFETCH(bool, silent);
        QFETCH(QString, error);
        // This reply would refuse the version if it got through, so a dialog would reveal that it
        // had reached the gate.
        FakeService::Response reply = jsonReply(200, R"({"success":"0","message":"x"})");
        if (silent)
            reply.held = true;
        else
            reply.dropAfterBytes = 0;
        // The silent row times out after 300 ms, well inside the 5 s that answered() waits. With
        // 45 s in the other row, the time limit cannot be what ends the gate, so the dropped
        // connection must.
        Run run(reply, std::chrono::milliseconds(silent ? 300 : 45'000));
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("^Uncaught error in the version check: " + QRegularExpression::escape(error)));
        QVERIFY(run.ui.startApp());
        QVERIFY(answered(run));
        QVERIFY(!run.dialog());
        // The client gave up on the connection: no late answer can reach the gate.
        if (silent)
            QTRY_COMPARE(run.service.heldReplies("/api/check-version"), 0);
    }
};

QTEST_MAIN(TestVersionGate)
#include "tst_versiongate.moc"
