// Not a test: walks the screens against the fake service and saves a picture of each, for
// looking at them as a user would. Run inside scripts/test-session; pictures go to argv[1].
#include "app/pictures/imagenetworkfactory.h"
#include "app/screens/startscreenstate.h"
#include "qmlharness.h"
#include "servicefixture.h"

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickItem>
#include <QRadialGradient>
#include <QTest>

using namespace rovuder;

namespace {
// Looked up afresh for each use, because a click may have put another screen on the stack since
// the last call.
QQuickItem *top(QmlHarness &ui)
{
    return QmlHarness::findItem(ui.window()->contentItem(), "mainStack")->property("currentItem").value<QQuickItem *>();
}
// Waits ms, then until the harness reports the stacks settled, then 200 ms more. A picture after
// settle(ui, 1200) is thus taken at least 1.4 seconds after the action before it.
void settle(QmlHarness &ui, int ms = 700)
{
    QTest::qWait(ms);
    QmlHarness::waitFor([&] { return QmlHarness::stacksSettled(ui.window()->contentItem()); });
    QTest::qWait(200);
}
// The name becomes the file name, so a picture left by an earlier run in the same directory is
// overwritten.
void shot(QmlHarness &ui, const QString &dir, const QString &name)
{
    ui.window()->grabWindow().save(QDir(dir).filePath(name + ".png"));
}
// A made-up portrait: a soft disc with initials, as PNG.
QByteArray portrait()
{
    QImage image(480, 480, QImage::Format_RGB32);
    QPainter p(&image);
    QRadialGradient g(QPointF(200, 170), 420);
    g.setColorAt(0, QColor("#FFD59E"));
    g.setColorAt(1, QColor("#E0765A"));
    p.fillRect(image.rect(), g);
    p.setPen(Qt::white);
    QFont font;
    font.setPixelSize(190);
    font.setBold(true);
    p.setFont(font);
    p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("BS"));
    // The painter is ended before the image is encoded, so that the drawing is complete and the
    // image no longer in use.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
// The click comes first because the keys go to the window, and so to whichever item has the focus.
// The old text is cleared so that a second entry replaces the first: "7700900123" does not follow
// "0770 0900".
void type(QmlHarness &ui, QQuickItem *card, const QString &text)
{
    QQuickItem *field = QmlHarness::findItem(card, "inputField");
    ui.click(field);
    field->setProperty("text", QString());
    ui.typeText(text);
}
} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    initTestApplication();
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    QDir().mkpath(dir);
    ServiceFixture fixture;
    FakeService &service = fixture.service;
    FakeService::Response codes = jsonReply(
        200,
        R"({"success":"1","data":[{"country_code":"GB","isd_code":"44"},{"country_code":"US","isd_code":"1"},{"country_code":"IN","isd_code":"91"}]})");
    // Holds the country codes back long enough for picture 1, taken about 300 ms after start-up,
    // to show them loading. The further wait of 2000 ms carries picture 2 past the delay.
    codes.delayMs = 1500;
    service.on("/api/list-country-codes", codes);
    service.on(
        "/api/check-phone-number",
        jsonReply(
            200,
            R"({"success":"1","prepared_data":{"name":"Zoë Ørsted","numberType":"mobile","carrier":"Northwind Mobile","dialingCode":"+44","type":"personal","spamType":false,"spamScore":12.5,"badges":["verified","business","2 reports"],"addresses":[{"address":"1 High Street, Bristol BS1 4DJ","type":"home"},{"address":"22 Quay Road, Bristol","type":"work"},{"type":"billing"}]}})"));

    service.on("/api/number-vote", jsonReply(200, R"({"success":"1","data":{"vote":null}})"));
    service.on(
        "/api/spam-categories",
        jsonReply(
            200,
            R"({"success":"1","data":[{"id":"telemarketing","name":"Telemarketing"},{"id":"scam","name":"Scam"},{"id":"robocall","name":"Robocall"},{"id":"debt_collection","name":"Debt collection"},{"id":"survey","name":"Survey"},{"id":"other","name":"Other"}]})"));
    fixture.tokens.outcome = ScriptedTokenStore::Outcome::Found;
    fixture.tokens.value = QStringLiteral("tour-token");
    FakeService::Response picture;
    picture.headers = {{"Content-Type", "image/png"}};
    picture.body = portrait();
    service.on("/media/tour-portrait.png", picture);
    // The picture's address contains the running service's base URL, so this JSON is put together
    // here instead of being one fixed text.
    const QByteArray profile = R"({"success":"1","data":{"customer_name":"Blue Sky","profile_image":")"
        + service.baseUrl().toString().toUtf8() + R"(/media/tour-portrait.png"}})";
    service.on("/api/get-profile", jsonReply(200, profile));

    QmlHarness ui(fixture.services());
    // Goes in before startApp(), so that pictures requested by the very first screen already pass
    // through this factory with the fixture's TLS settings.
    installImageNetwork(&ui.engine(), fixture.client.tlsConfiguration());
    if (!ui.startApp())
        return 1;
    QTest::qWait(300);
    shot(ui, dir, "1-dashboard-loading-codes");
    QQuickItem *email = QmlHarness::findItem(ui.dashboard(), "emailCard");
    QQuickItem *phone = QmlHarness::findItem(ui.dashboard(), "phoneCard");
    QTest::qWait(2000);
    shot(ui, dir, "2-dashboard-idle");
    // Both entries are incomplete, the address lacking a top-level domain and the number being too
    // short, so that one picture shows the two cards' errors together.
    type(ui, email, "john@example");
    ui.click(QmlHarness::findItem(email, "submitButton"));
    type(ui, phone, "0770 0900");
    ui.click(QmlHarness::findItem(phone, "submitButton"));
    QTest::qWait(200);
    shot(ui, dir, "3-dashboard-errors");
    ui.click(QmlHarness::findItem(phone, "dialCodes"));
    QTest::qWait(500);
    shot(ui, dir, "4-dial-codes-open");
    // The list of dial codes has to be closed before the phone field is clicked again.
    QTest::keyClick(ui.window(), Qt::Key_Escape);
    QTest::qWait(400);

    type(ui, phone, "7700900123");
    ui.click(QmlHarness::findItem(phone, "submitButton"));
    settle(ui, 1200);
    shot(ui, dir, "5-phone-report");
    ui.click(QmlHarness::findItem(top(ui), "reportSpamButton"));
    settle(ui, 600);
    shot(ui, dir, "5b-spam-report-dialog");
    QTest::keyClick(ui.window(), Qt::Key_Escape);
    settle(ui, 400);
    service.on("/api/report-number",
               jsonReply(200, R"({"success":"1","data":{"vote":{"category":"scam","name":"Scam"}}})"));
    ui.click(QmlHarness::findItem(top(ui), "notSpamButton"));
    settle(ui, 600);
    // Only this picture is taken at the larger size. The window goes back to 1354 by 740 before
    // the walk continues, since the later pictures count on the smaller size.
    ui.resizeWindow(1524, 908);
    settle(ui, 600);
    shot(ui, dir, "5c-phone-report-reported-largest");
    ui.resizeWindow(1354, 740);
    settle(ui, 400);
    // The cards found on the dashboard at the start are used again after this, which relies on the
    // dashboard staying alive beneath the screens pushed over it.
    ui.click(QmlHarness::findAccessible(top(ui), "Back"));
    settle(ui);

    // This path is given three replies in turn: valid, invalid, then a 503. Each has to be in
    // place before the submit it is meant for.
    service.on(
        "/api/check-email",
        jsonReply(
            200,
            R"({"success":"1","data":{"status":"valid","result":"deliverable","mx_records":["mx1.example.com","mx2.example.com"],"smtp_server":"mx1.example.com","smtp_check":"true"}})"));
    type(ui, email, "john@example.com");
    QTest::keyClick(ui.window(), Qt::Key_Return);
    settle(ui, 1500);
    shot(ui, dir, "6-email-valid");
    ui.click(QmlHarness::findAccessible(top(ui), "Back"));
    settle(ui);

    service.on(
        "/api/check-email",
        jsonReply(
            200,
            R"({"success":"1","data":{"status":"invalid","result":"undeliverable","mx_records":[],"smtp_server":null,"smtp_check":"false"}})"));
    ui.click(QmlHarness::findItem(email, "submitButton"));
    settle(ui, 1500);
    shot(ui, dir, "7-email-invalid");
    ui.click(QmlHarness::findAccessible(top(ui), "Back"));
    settle(ui);

    service.on("/api/check-email", jsonReply(503, "{}"));
    ui.click(QmlHarness::findItem(email, "submitButton"));
    settle(ui, 1200);
    shot(ui, dir, "8-email-error");
    ui.click(QmlHarness::findAccessible(top(ui), "Back"));
    settle(ui);

    // The profile: the summary on the dashboard, the screen at both window limits, its dialogs.
    shot(ui, dir, "9-dashboard-profile-summary");
    QQuickItem *right = QmlHarness::findItem(ui.dashboard(), "rightColumn");
    // The column's rectangle is mapped to scene coordinates, which are then used as the crop
    // within the grabbed window.
    ui.window()
        ->grabWindow()
        .copy(right->mapRectToScene(QRectF(0, 0, right->width(), right->height())).toRect())
        .save(QDir(dir).filePath("9b-right-column.png"));
    ui.click(QmlHarness::findItem(ui.dashboard(), "profileNameRow"));
    settle(ui, 1500);
    shot(ui, dir, "10-profile-smallest");
    ui.resizeWindow(1524, 908);
    settle(ui, 1500);
    shot(ui, dir, "11-profile-largest");
    ui.resizeWindow(1354, 740);
    settle(ui, 1500);
    ui.click(QmlHarness::findItem(top(ui), "editNameButton"));
    settle(ui, 500);
    shot(ui, dir, "12-name-dialog");
    // Searched from the window's content item instead of the top screen, as the version dialog and
    // the retry button are further down.
    QQuickItem *field = QmlHarness::findAccessible(ui.window()->contentItem(), "Enter Your Name");
    ui.click(field);
    settle(ui, 300);
    shot(ui, dir, "13-name-dialog-focused");
    QTest::keyClick(ui.window(), Qt::Key_Escape);
    settle(ui, 500);
    ui.click(QmlHarness::findItem(top(ui), "disclaimerButton"));
    settle(ui, 500);
    shot(ui, dir, "14-disclaimer-dialog");
    QTest::keyClick(ui.window(), Qt::Key_Escape);
    settle(ui, 500);

    // The version gate refusing this version, over the dashboard drawn beneath it.
    {
        // The refusal has to be in place before the second application starts, because the check
        // is part of start-up. The block's end destroys that application before the next one is
        // made.
        service.on("/api/check-version",
                   jsonReply(200, R"({"success":"0","message":"Please install Rovuder 2.0 to go on."})"));
        QmlHarness gated(fixture.services());
        installImageNetwork(&gated.engine(), fixture.client.tlsConfiguration());
        if (!gated.startApp())
            return 1;
        // The dialog may not exist yet or may exist unseen, so both are tested on each poll.
        QmlHarness::waitFor([&] {
            QQuickItem *dialog = QmlHarness::findItem(gated.window()->contentItem(), "versionDialog");
            return dialog && dialog->isVisible();
        });
        settle(gated, 2000);
        shot(gated, dir, "15-version-dialog");
    }
    // No connection: the probes are refused, and start-up shows the connectivity dialog.
    {
        // Takes back the refusal above, so that the version dialog cannot stand in for the
        // connectivity dialog. The network goes down before the harness is made, so start-up never
        // sees a connection.
        service.on("/api/check-version", jsonReply(200, R"({"success":"1"})"));
        goOffline();
        QmlHarness offline(fixture.services());
        installImageNetwork(&offline.engine(), fixture.client.tlsConfiguration());
        // The result is not tested here, unlike for the other two applications: what counts is
        // that the retry button appears.
        offline.startApp();
        QmlHarness::waitFor(
            [&] { return QmlHarness::findItem(offline.window()->contentItem(), "retryButton") != nullptr; });
        settle(offline, 1000);
        shot(offline, dir, "16-connectivity-dialog");
    }
    return 0;
}
