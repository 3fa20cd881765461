/*
 * Drives the dashboard's profile summary and the profile screen against a fake service, and checks
 * what is drawn, what is requested and what is printed. Qt Test calls init(), and so prepare(),
 * before a test, which gives it a new service, a token, default replies and a file picker;
 * cleanup() takes them down. The default profile reply is built from m_name and m_picture when a
 * request arrives, and the default rename handler writes m_name, so a change shows only once a
 * screen fetches again. Tests swap handlers, hold replies to choose the order of events, and use
 * afterALaterCall() before asserting that something did not happen.
 */
#include "app/pictures/imagenetworkfactory.h"
#include "app/screens/dashboardscreenstate.h"
#include "app/screens/profilescreenstate.h"
#include "app/screens/profilesummarystate.h"
#include "app/startup/entrysequence.h"
#include "chosenfile.h"
#include "core/buildconfig.h"
#include "qmlharness.h"
#include "servicefixture.h"
#include "stdoutcapture.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace rovuder;
using Outcome = ScriptedTokenStore::Outcome;

namespace {

// The picture is encoded in memory, with no file involved. The buffer writes straight into bytes,
// which is declared first and so outlives it. One plain colour is enough, because the tests tell
// pictures apart by address, or by the encoded bytes in an upload.
QByteArray pngOf(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Reads one field of a URL-encoded form body. The first pair with that name wins, and a missing
// field gives a null string, which compares equal to an empty one.
QString formValue(const QByteArray &body, const QByteArray &name)
{
    for (const QByteArray &pair : body.split('&')) {
        // The '=' is part of the prefix, so a longer field name that merely begins the same does
        // not match. A plus becomes a space before the percent decoding: "Blue+Sky%21" gives "Blue
        // Sky!", while an encoded plus, %2B, is decoded afterwards and stays a plus.
        if (pair.startsWith(name + '='))
            return QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(name.size() + 1).replace('+', ' ')));
    }
    return {};
}

// Receives what the link launcher would open.
class LinkCatcher : public QObject
{
    Q_OBJECT
public:
    // Addresses in the order they were opened, so a test can check both how many there were and
    // which came last.
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices calls this by the name given to setUrlHandler(), so it must stay a slot
    // called "open" that takes one QUrl.
    void open(const QUrl &url) { opened << url; }
};

} // namespace

class TestProfile : public ServiceTest
{
    Q_OBJECT

    // What the fake service keeps of the profile.
    QString m_name;
    // Sent as profile_image exactly as it stands. It holds the address as text, so a test changes
    // the served picture by assigning another address here before the next fetch.
    QJsonValue m_picture;
    // Not reset by prepare(): the number goes on rising through the whole run, so two pictures
    // never share a path, even across tests.
    int m_pictures = 0;
    // Owns the picker. The inherited picker pointer only refers to it, which is why cleanup()
    // clears that pointer before it destroys this object.
    std::unique_ptr<ChosenFile> m_picker;

    // Registers a picture with the current service and returns its full address. It needs a
    // started service, and the address serves nothing once prepare() has replaced that service. It
    // does not touch m_picture; the caller assigns the address when the profile is to use it.
    QUrl servePicture(QColor colour)
    {
        // The counter is raised first, so the first picture of a run is /media/profile-1.png and
        // the next /media/profile-2.png.
        const QByteArray path = "/media/profile-" + QByteArray::number(++m_pictures) + ".png";
        FakeService::Response r;
        r.headers = {{"Content-Type", "image/png"}};
        r.body = pngOf(QSize(160, 160), colour);
        service->on(path, r);
        QUrl url = service->baseUrl();
        url.setPath(QString::fromLatin1(path));
        return url;
    }

    // Takes the members as they are at the moment of the call. Called inside a handler it follows
    // later renames; stored in a Response it is a snapshot that stays the same.
    QByteArray profileReply() const
    {
        QJsonObject data{{"customer_name", m_name}, {"profile_image", m_picture}};
        return QJsonDocument(QJsonObject{{"success", "1"}, {"data", data}}).toJson(QJsonDocument::Compact);
    }

    // Counts from the start of the service, so a number in a test includes the start-up traffic.
    // The dashboard alone accounts for two profile requests, which is why tests compare with 2 and
    // then 3, or take the count first and compare with the difference.
    int count(const QByteArray &path) const
    {
        return int(std::count_if(service->requests.cbegin(), service->requests.cend(),
                                 [&](const FakeService::Request &r) { return r.path == path; }));
    }
    // Lists the names of the rename requests in the order the service received them. A request
    // whose reply is being held is listed as well, so this shows what the client has sent and not
    // what has been answered.
    QStringList sentNames() const
    {
        QStringList names;
        for (const FakeService::Request &r : service->requests) {
            if (r.path == "/api/update-customer-name")
                names << formValue(r.body, "customer_name");
        }
        return names;
    }

    // The engine gets its image network, with the client's TLS settings, before startApp() brings
    // up the screens, so even the first picture is fetched with that configuration.
    bool start(QmlHarness &ui)
    {
        installImageNetwork(&ui.engine(), client->tlsConfiguration());
        return ui.startApp();
    }
    // Looks up the stack's current item afresh on each call. The item can already be current while
    // the stack is still moving, so a caller that wants to click on it also waits for
    // stacksSettled().
    static QQuickItem *top(QmlHarness &ui)
    {
        return QmlHarness::findItem(ui.window()->contentItem(), "mainStack")
            ->property("currentItem")
            .value<QQuickItem *>();
    }
    static QQuickItem *item(QQuickItem *root, const char *name) { return QmlHarness::findItem(root, name); }
    // The named item must exist, as its property is read straight from the pointer that the search
    // returns.
    static QString text(QQuickItem *root, const char *name) { return item(root, name)->property("text").toString(); }
    // Searches from the dashboard that the harness knows. For another dashboard the state object
    // has to be read from that item, as aLaterDashboardBehavesLikeTheFirst() does.
    static ProfileSummaryState *summary(QmlHarness &ui)
    {
        return item(ui.dashboard(), "profileSummary")->property("stateObject").value<ProfileSummaryState *>();
    }
    static DashboardscreenState *dashboardState(QQuickItem *dashboard)
    {
        return dashboard->property("stateObject").value<DashboardscreenState *>();
    }
    static ProfileScreenState *profileState(QQuickItem *screen)
    {
        return screen->property("stateObject").value<ProfileScreenState *>();
    }
    static bool summaryShows(QmlHarness &ui, ProfileSummaryState::Status status)
    {
        return summary(ui)->status() == status;
    }

    // Taps the name on the dashboard and waits for the profile screen with its profile.
    QQuickItem *openProfile(QmlHarness &ui)
    {
        // The name row is visible only while the summary is shown, and each new drawing puts the
        // summary back to waiting. Clicking before this point could hit nothing.
        if (!QTest::qWaitFor([&] { return summaryShows(ui, ProfileSummaryState::Shown); }, 10000))
            return nullptr;
        ui.click(item(ui.dashboard(), "profileNameRow"));
        QQuickItem *screen = nullptr;
        // The top item is read again at each attempt, because the push replaces it. The checks run
        // in order: first that there is an item, then that it is the profile screen, and only then
        // is its state object read as a ProfileScreenState. The result is null after ten seconds
        // without a loaded profile, so callers check it.
        const bool open = QTest::qWaitFor(
            [&] {
                screen = top(ui);
                return screen && screen->objectName() == "profileScreen"
                    && QmlHarness::stacksSettled(ui.window()->contentItem()) && profileState(screen)->hasProfile();
            },
            10000);
        return open ? screen : nullptr;
    }
    // Two conditions must hold: the widget's status is 1, the value QML images use for Ready, and
    // the item that draws the picture is visible. A picture that has loaded but is hidden does not
    // count.
    bool pictureShown(QQuickItem *screen)
    {
        QQuickItem *widget = item(screen, "profilePicture");
        return widget->property("status").toInt() == 1
            && widget->property("pictureItem").value<QQuickItem *>()->isVisible();
    }

    // Opens the name dialog with the pencil and gives its field the focus; null when either fails.
    QQuickItem *focusNameField(QmlHarness &ui, QQuickItem *screen)
    {
        ui.click(item(screen, "editNameButton"));
        // The dialog is a popup and not an item among the screen's children, so it is reached
        // through a property, and its field is searched for from its content item. "opened" turns
        // true only when the opening transition has ended, so the click that follows meets the
        // field in its final place.
        QObject *dialog = screen->property("nameDialog").value<QObject *>();
        if (!QTest::qWaitFor([dialog] { return dialog->property("opened").toBool(); }))
            return nullptr;
        QQuickItem *field = item(dialog->property("contentItem").value<QQuickItem *>(), "nameField");
        ui.click(field);
        // Typed keys go to whatever has the focus in the window. Returning the field only once it
        // has the focus keeps a test from typing into something else.
        return QTest::qWaitFor([field] { return field->hasActiveFocus(); }) ? field : nullptr;
    }

    // A call made now and answered: whatever the client set off before has reached the service.
    bool afterALaterCall()
    {
        // The reply is set again here, so the call is answered at once even if a test has replaced
        // or held the version reply.
        service->on("/api/check-version", jsonReply(200, R"({"success":"1"})"));
        // The flag is shared with the callback. If the wait gives up first, the function returns
        // while the call is still open, and a late reply then writes to memory that the callback
        // still owns.
        auto done = std::make_shared<bool>(false);
        client->checkVersion("1.1", this, [done](const ServiceResponse &) { *done = true; });
        return QTest::qWaitFor([done] { return *done; }, 10000);
    }

    bool frameDrawn(QmlHarness &ui)
    {
        // The spy is made before the update is requested, so the swap cannot slip by unseen.
        // update() asks for a frame even when nothing has changed; without it an idle window might
        // not draw and the wait would run out.
        QSignalSpy swapped(ui.window(), &QQuickWindow::frameSwapped);
        ui.window()->update();
        return swapped.wait();
    }

    // A fresh service and client whose requests may move nothing for limit.
    void prepare(std::chrono::milliseconds limit = ServiceClient::defaultInactivityLimit)
    {
        // init() has already prepared the test when a test calls this itself to get a shorter
        // limit. The first service is then taken down before the second starts, so such a call
        // must come before services() is handed to a harness and before any reply is set.
        if (fixture)
            cleanup();
        // Comes first because the lines below fill in what it starts: the token store and the
        // service's table of replies.
        startService(limit);
        tokens->outcome = Outcome::Found;
        tokens->value = "profile-token";
        m_name = "Blue Sky";
        m_picture = servePicture(Qt::darkCyan).toString();
        // A fixed reply is enough here. The two profile handlers below are functions instead,
        // because their result depends on, or changes, the state of the test.
        service->on("/api/list-country-codes",
                    jsonReply(200, R"({"success":"1","data":[{"country_code":"GB","isd_code":"44"}]})"));
        // The version gate asks once per run of the screens.
        service->on("/api/check-version", jsonReply(200, R"({"success":"1"})"));
        // Built at each request and not once, so that a fetch made after a rename or an upload
        // returns the new values.
        service->on("/api/get-profile",
                    [this](const FakeService::Request &) { return jsonReply(200, profileReply()); });
        // The name is stored before the reply is made, so a profile request that arrives after
        // this reply finds the new name already in place.
        service->on("/api/update-customer-name", [this](const FakeService::Request &r) {
            m_name = formValue(r.body, "customer_name");
            return jsonReply(200, R"({"success":"1","message":"Name updated"})");
        });
        // The picker starts without a file chosen by the test; a test that clicks the badge sets
        // its path first.
        m_picker = std::make_unique<ChosenFile>();
        picker = m_picker.get();
    }

private Q_SLOTS:
    void initTestCase() { initTestApplication(); }

    void init() { prepare(); }
    // Runs after a test, also a failed one, and from prepare() when a test asks for a second
    // service. The plain pointer is cleared before its owner is reset, so it does not point at a
    // destroyed picker in between.
    void cleanup()
    {
        picker = nullptr;
        m_picker.reset();
        stopService();
    }

    // ---- The dashboard's profile summary ----

    void summaryValue_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown"); // empty: the error text
        // The expected texts begin with a space, because the value is drawn beside its label. That
        // leading space also separates an empty name, " ", which still shows the row, from "",
        // which stands for the error text.
        QTest::newRow("lower case") << QByteArray(R"({"data":{"customer_name":"Blue Sky"}})") << " BLUE SKY";
        // Upper-casing can change the length: the single ß becomes SS, so six letters turn into
        // seven. Converting letter by letter would leave the ß or lose an S.
        QTest::newRow("full case mapping") << QByteArray(R"({"data":{"customer_name":"straße"}})") << " STRASSE";
        // A number appears as the reply spells it. Formatting the parsed value would give 12 and
        // lose the ".0".
        QTest::newRow("a number") << QByteArray(R"({"data":{"customer_name":12.0}})") << " 12.0";
        QTest::newRow("success is not looked at") << QByteArray(R"({"success":"0","data":{"customer_name":"x"}})") << " X";
        QTest::newRow("null name: empty value") << QByteArray(R"({"data":{"customer_name":null}})") << " ";
        QTest::newRow("no name: empty value") << QByteArray(R"({"data":{}})") << " ";
        // Without a data object there is no place to look for a name, so this is an error, unlike
        // an object without a name in the row above.
        QTest::newRow("no data") << QByteArray(R"({"success":"1"})") << "";
        QTest::newRow("data a list") << QByteArray(R"({"data":["Blue"]})") << "";
        // clang-format on
    }
    void summaryValue()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);
        // Set before the screens start, so both start-up requests get this body.
        service->on("/api/get-profile", jsonReply(200, body));
        QmlHarness ui(services());
        QVERIFY(start(ui));
        // The dashboard asks twice while starting, and the first answer can settle the summary
        // before the second request goes out. Waiting for a result, then for the second request,
        // then for a result again makes the checks below look at the last drawing and not at a
        // passing state.
        QTRY_VERIFY(summary(ui)->status() != ProfileSummaryState::Awaiting);
        QVERIFY(QTest::qWaitFor([&] { return count("/api/get-profile") == 2; }));
        QTRY_VERIFY(summary(ui)->status() != ProfileSummaryState::Awaiting);
        QQuickItem *d = ui.dashboard();
        if (shown.isEmpty()) {
            QVERIFY(item(d, "profileSummaryError")->isVisible());
            QCOMPARE(text(d, "profileSummaryError"), QStringLiteral("Error loading profile"));
            QVERIFY(!item(d, "profileNameRow")->isVisible());
            return;
        }
        QVERIFY(item(d, "profileNameRow")->isVisible());
        QVERIFY(!item(d, "profileSummaryError")->isVisible());
        QVERIFY(!item(d, "profileSummaryLoading")->isVisible());
        QCOMPARE(text(d, "profileNameValue"), shown);
        QVERIFY(item(d, "profileNameValue")->property("font").value<QFont>().bold());
        // Placed in the region above the right column's first divider.
        QCOMPARE(item(d, "profileSummary")->parentItem(), item(d, "profileSummaryRegion"));
    }

    void summaryFailures_data()
    {
        // clang-format off
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Copied to the reply's dropAfterBytes. The row that cuts the connection uses 0; the rows
        // that let the reply through use -1.
        QTest::addColumn<int>("dropAfter");
        QTest::addColumn<bool>("silent");
        QTest::newRow("401") << 401 << QByteArray(R"({"detail":"Invalid token."})") << -1 << false;
        QTest::newRow("500") << 500 << QByteArray("{}") << -1 << false;
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << -1 << false;
        QTest::newRow("a JSON list") << 200 << QByteArray("[]") << -1 << false;
        QTest::newRow("connection cut") << 200 << QByteArray("{}") << 0 << false;
        // The body is a good one on purpose, so this row can fail only because no answer arrives
        // in time.
        QTest::newRow("no answer within the limit") << 200 << QByteArray(profileReply()) << -1 << true;
        // clang-format on
    }
    void summaryFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, dropAfter);
        QFETCH(bool, silent);
        // The limit set by init() is replaced by 1.5 seconds, which fits within the default five
        // seconds of the waiting macros. The reply is registered after this, since the earlier
        // service is gone.
        if (silent)
            prepare(std::chrono::milliseconds(1500));
        FakeService::Response r = jsonReply(status, body);
        r.dropAfterBytes = dropAfter;
        r.held = silent;
        service->on("/api/get-profile", r);
        QmlHarness ui(services());
        QStringList logged;
        {
            // The capture ends with this block, so the lines are copied out first. Only start-up
            // and the first failures are captured, not the click further down.
            StdoutCapture out;
            QVERIFY(start(ui));
            QTRY_VERIFY(dashboardState(ui.dashboard())->isLoaded());
            QTRY_VERIFY(summaryShows(ui, ProfileSummaryState::Failed));
            logged = out.lines();
        }
        QVERIFY(item(ui.dashboard(), "profileSummaryError")->isVisible());
        QVERIFY(!item(ui.dashboard(), "profileNameRow")->isVisible());
        QVERIFY(!item(ui.dashboard(), "profileSummaryLoading")->isVisible());
        // The failure's own message is neither shown nor logged.
        QCOMPARE(logged, QStringList());
        // No retry of its own; the switch still works and its flip asks again.
        const int asked = dashboardState(ui.dashboard())->drawCount();
        // Two drawings belong to the start: the first one and the one after the preferences have
        // loaded. A retry started by the failure itself would raise the number.
        QCOMPARE(asked, 2);
        ui.click(QmlHarness::findAccessible(ui.dashboard(), "Protection"));
        // Compared without waiting: the flip draws again within the click, so the count is 3 and
        // the indicator is up by the time click() returns.
        QCOMPARE(dashboardState(ui.dashboard())->drawCount(), 3);
        QVERIFY(item(ui.dashboard(), "profileSummaryLoading")->isVisible());
        QTRY_VERIFY(summaryShows(ui, ProfileSummaryState::Failed));
        // Given up, not left open: no late reply can arrive.
        if (silent)
            QTRY_COMPARE(service->heldReplies("/api/get-profile"), 0);
    }

    void aFlipBringsTheIndicatorThenTheName()
    {
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QTRY_VERIFY(dashboardState(ui.dashboard())->isLoaded());
        // Both start-up requests must be in before the reply is exchanged. Otherwise the second of
        // them would be held too, and the counts below would not belong to the flip.
        QTRY_COMPARE(count("/api/get-profile"), 2);
        QTRY_VERIFY(summaryShows(ui, ProfileSummaryState::Shown));
        FakeService::Response held = jsonReply(200, R"({"data":{"customer_name":"After Flip"}})");
        held.held = true;
        service->on("/api/get-profile", held);
        ui.click(QmlHarness::findAccessible(ui.dashboard(), "Protection"));
        QVERIFY(item(ui.dashboard(), "profileSummaryLoading")->isVisible());
        QVERIFY(!item(ui.dashboard(), "profileNameRow")->isVisible());
        // One held reply and three requests in all: two from the start and one from the flip. With
        // the reply held, the indicator could be checked without racing the answer.
        QTRY_COMPARE(service->heldReplies("/api/get-profile"), 1);
        QCOMPARE(count("/api/get-profile"), 3);
        service->release("/api/get-profile");
        QTRY_VERIFY(summaryShows(ui, ProfileSummaryState::Shown));
        QCOMPARE(text(ui.dashboard(), "profileNameValue"), QStringLiteral(" AFTER FLIP"));
    }

    void theNewestOfTwoOverlappingRequestsWins()
    {
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QTRY_VERIFY(dashboardState(ui.dashboard())->isLoaded());
        QTRY_VERIFY(summaryShows(ui, ProfileSummaryState::Shown));
        // The older request's reply comes last.
        int asked = 0;
        // The counter decides each reply as its request arrives: request 1 gets "older" and is
        // held, request 2 gets "newer" and goes out at once. The counter is captured by reference,
        // so it must outlive the requests of this test.
        service->on("/api/get-profile", [&](const FakeService::Request &) {
            FakeService::Response r = jsonReply(
                200, ++asked == 1 ? R"({"data":{"customer_name":"older"}})" : R"({"data":{"customer_name":"newer"}})");
            r.held = asked == 1;
            return r;
        });
        QQuickItem *flip = QmlHarness::findAccessible(ui.dashboard(), "Protection");
        ui.click(flip);
        // The second click waits until the service has the first request. Only then is it certain
        // which of the two is the older one.
        QTRY_COMPARE(service->heldReplies("/api/get-profile"), 1);
        ui.click(flip);
        QTRY_VERIFY(summaryShows(ui, ProfileSummaryState::Shown));
        QCOMPARE(text(ui.dashboard(), "profileNameValue"), QStringLiteral(" NEWER"));
        // The spy is in place before the release, so the late reply is sure to be seen leaving.
        // The later call then gives the client time to receive it, and only after that does an
        // unchanged name prove that the older reply was ignored.
        QSignalSpy sent(service, &FakeService::replySent);
        QCOMPARE(service->release("/api/get-profile"), 1);
        QVERIFY(sent.wait());
        QVERIFY(afterALaterCall());
        QCOMPARE(text(ui.dashboard(), "profileNameValue"), QStringLiteral(" NEWER"));
        QVERIFY(summaryShows(ui, ProfileSummaryState::Shown));
    }

    void everyResizeRequestsAgain_data()
    {
        // clang-format off
        QTest::addColumn<QSize>("size");
        // These sizes rely on the window starting at 1354 by 740: each of the first two rows
        // changes one side only, and the last changes both.
        QTest::newRow("width only") << QSize(1400, 740);
        QTest::newRow("height only") << QSize(1354, 800);
        QTest::newRow("largest") << QSize(1524, 908);
        // clang-format on
    }
    void everyResizeRequestsAgain()
    {
        QFETCH(QSize, size);
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QTRY_VERIFY(dashboardState(ui.dashboard())->isLoaded());
        QTRY_COMPARE(count("/api/get-profile"), 2);
        QTRY_VERIFY(summaryShows(ui, ProfileSummaryState::Shown));
        // Read only after both start-up requests and their answers, so that the difference belongs
        // to the resize alone.
        const int draws = dashboardState(ui.dashboard())->drawCount();
        QVERIFY(ui.resizeWindow(size.width(), size.height()));
        QTRY_COMPARE(count("/api/get-profile"), 3);
        QTRY_VERIFY(summaryShows(ui, ProfileSummaryState::Shown));
        // One drawing and one request for one new size, whichever sides changed.
        QVERIFY(afterALaterCall());
        // When both sides change, two change signals arrive for one new size. They must still end
        // in one drawing and one request: two start-up requests plus one makes three.
        QCOMPARE(dashboardState(ui.dashboard())->drawCount(), draws + 1);
        QCOMPARE(count("/api/get-profile"), 3);

        // The same on the profile screen, above the dashboard, which draws again too.
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        const int asked = count("/api/get-profile");
        const int screenDraws = profileState(screen)->drawCount();
        // Back to the starting size, which differs from the size in all three rows, so this is a
        // real change each time. The dashboard under the profile screen and the screen itself each
        // ask once, hence two more requests but one more drawing of the screen.
        QVERIFY(ui.resizeWindow(1354, 740));
        QTRY_VERIFY(profileState(screen)->hasProfile());
        QTRY_COMPARE(count("/api/get-profile"), asked + 2);
        QVERIFY(afterALaterCall());
        QCOMPARE(profileState(screen)->drawCount(), screenDraws + 1);
        QCOMPARE(count("/api/get-profile"), asked + 2);
    }

    // A dashboard made while the window is already up (the connectivity dialog's Retry makes one)
    // draws, sizes and requests like the first.
    void aLaterDashboardBehavesLikeTheFirst()
    {
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QTRY_VERIFY(dashboardState(ui.dashboard())->isLoaded());
        QTRY_COMPARE(count("/api/get-profile"), 2);
        // Made with its parent given (createObject(parent)): the window is known when its bindings
        // first run, so no change of size announces it. Then pushed onto the main window's stack.
        QQuickItem *stack = item(ui.window()->contentItem(), "mainStack");
        QQmlComponent component(&ui.engine());
        // The component is built from text with no base address; the import brings in the type.
        // The object name differs from the first dashboard's, so a search for that one does not
        // find this one.
        component.setData("import Rovuder\nDashboardscreen { objectName: 'laterDashboard' }", QUrl());
        QJSEngine &js = ui.engine();
        const QJSValue jsComponent = js.toScriptValue(&component);
        const QJSValue jsStack = js.toScriptValue(stack);
        // Goes through the JavaScript engine because the parent has to be given at creation, as in
        // component.createObject(stack). Creating the object in C++ and setting the parent
        // afterwards would let its bindings run before the window is known, which is another case
        // than the one tested.
        const QJSValue made = jsComponent.property("createObject").callWithInstance(jsComponent, {jsStack});
        auto *later = qobject_cast<QQuickItem *>(made.toQObject());
        QVERIFY(later);
        QVERIFY(!jsStack.property("push").callWithInstance(jsStack, {made}).isError());
        QTRY_VERIFY(QmlHarness::stacksSettled(ui.window()->contentItem()));
        QTRY_VERIFY(dashboardState(later)->isLoaded());
        QCOMPARE(dashboardState(later)->drawCount(), 2);
        // Four requests: two from the first dashboard's start and two from this one's, again one
        // for each of its two drawings.
        QTRY_COMPARE(count("/api/get-profile"), 4);
        QCOMPARE(item(later, "leftColumn")->width(), 0.7 * ui.window()->width());

        // A change of width alone redraws both dashboards, each with its request.
        const int first = dashboardState(ui.dashboard())->drawCount();
        // The height is passed unchanged, so a dashboard that watched the height alone would miss
        // this. Each dashboard adds one request, 4 + 2 = 6, and the left column follows the new
        // width: 0.7 * 1450 = 1015.
        QVERIFY(ui.resizeWindow(1450, ui.window()->height()));
        QTRY_COMPARE(dashboardState(later)->drawCount(), 3);
        QTRY_COMPARE(dashboardState(ui.dashboard())->drawCount(), first + 1);
        QTRY_COMPARE(count("/api/get-profile"), 6);
        QCOMPARE(item(later, "leftColumn")->width(), 0.7 * 1450);
        QTRY_VERIFY(item(later, "profileSummary")->property("stateObject").value<ProfileSummaryState *>()->status()
                    == ProfileSummaryState::Shown);
    }

    void theNameOpensTheProfileScreen()
    {
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QTRY_VERIFY(summaryShows(ui, ProfileSummaryState::Shown));
        QQuickItem *row = item(ui.dashboard(), "profileNameRow");
        QCOMPARE(QmlHarness::accessible(row)->text(QAccessible::Name), QStringLiteral("Name: BLUE SKY"));
        // The indicator and the error text open nothing.
        QVERIFY(!item(ui.dashboard(), "profileSummaryLoading")->inherits("QQuickAbstractButton"));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        // Two requests from the dashboard's start and one from the profile screen. Opening the
        // screen must not make the dashboard ask again.
        QCOMPARE(count("/api/get-profile"), 3);
        ui.click(QmlHarness::findAccessible(screen, "Back"));
        QTRY_COMPARE(top(ui)->objectName(), QStringLiteral("dashboard"));
    }

    // ---- The profile screen ----

    // The program's own engine (not the tests' harness) fetches pictures the way the client does.
    void theProgramShowsTheServicesPicture()
    {
        // This test has no harness: the program's own start sequence makes the engine and the
        // window, so the services are put in place through the fixture first.
        fixture->serveTheProgram();
        EntrySequence sequence;
        QVERIFY(sequence.run());
        QQuickWindow *window = sequence.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *dashboard = nullptr;
        // The assignment is meant: the macro repeats the search until it returns an item, and the
        // variable keeps that item for the lines below.
        QTRY_VERIFY((dashboard = item(window->contentItem(), "dashboard")));
        QTRY_VERIFY(QmlHarness::stacksSettled(window->contentItem()));
        // Made after the dashboard's first frame.
        QQuickItem *row = nullptr;
        QTRY_VERIFY((row = item(dashboard, "profileNameRow")) && row->isVisible());
        // The click is aimed by hand, as there is no harness here to do it: the middle of the row,
        // turned from the row's own coordinates into the window's.
        QTest::mouseClick(window, Qt::LeftButton, {},
                          row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
        QQuickItem *widget = nullptr;
        QTRY_VERIFY((widget = item(window->contentItem(), "profilePicture")));
        // The picture arrives by a request of its own after the profile, so it gets ten seconds
        // and not the default five.
        QTRY_VERIFY_WITH_TIMEOUT(widget->property("status").toInt() == 1, 10000);
        QCOMPARE(widget->property("imageUrl").toString(), m_picture.toString());
        QVERIFY(widget->property("pictureItem").value<QQuickItem *>()->isVisible());
    }

    void theReplyFillsTheScreen_data()
    {
        // clang-format off
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest window") << QSize(1354, 740);
        QTest::newRow("largest window") << QSize(1524, 908);
        // clang-format on
    }
    void theReplyFillsTheScreen()
    {
        QFETCH(QSize, size);
        // A picture of its own, served before the screens start, so that the address check below
        // cannot pass with the one from prepare().
        const QUrl picture = servePicture(Qt::darkGreen);
        m_picture = picture.toString();
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QVERIFY(ui.resizeWindow(size.width(), size.height()));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        QTRY_VERIFY(pictureShown(screen));
        QCOMPARE(item(screen, "profilePicture")->property("imageUrl").toUrl(), picture);
        const qreal W = size.width(), H = size.height();
        // Gives an item's rectangle in window coordinates. Items with different parents can then
        // be compared with one another and with the window's size.
        auto box = [&](const char *name) {
            QQuickItem *i = item(screen, name);
            return i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
        };
        QCOMPARE(box("topBar"), QRectF(0, 0, W, 56));
        QCOMPARE(box("band"), QRectF(0, 56, W, 180));
        // The page keeps 20 pixels free at the bottom. With H = 740 the area ends at 720 and,
        // starting under the bar and band at 56 + 180 = 236, is 484 high.
        const qreal areaBottom = H - 20;
        QCOMPARE(box("profileArea"), QRectF(0, 236, W, areaBottom - 236));
        // Centred items snap to whole pixels.
        const auto centred = [&](const QRectF &r) { return qAbs(r.center().x() - W / 2) <= 0.5; };
        QVERIFY(centred(box("identityCard")));
        // At 1354 by 740 this is 677 by 199.8. The card's bottom is at 720 - 444 = 276, so its top
        // is at 76.2, well up on the band, and its bottom edge meets the top of the white panel,
        // which is 444 high and ends at 720.
        QCOMPARE(box("identityCard").size(), QSizeF(0.5 * W, 0.27 * H));
        QCOMPARE(box("identityCard").bottom(), areaBottom - 0.6 * H);
        QVERIFY(centred(box("whitePanel")));
        QCOMPARE(box("whitePanel").size(), QSizeF(0.5 * W, 0.6 * H));
        QCOMPARE(box("whitePanel").bottom(), areaBottom);
        QCOMPARE(box("infoCard").size(), QSizeF(0.465 * W, 172));
        QCOMPARE(box("infoCard").top(), box("whitePanel").top());
        QCOMPARE(box("contactCard").size(), QSizeF(0.465 * W, 122));
        // Follows from the card above: at a height of 740 the info card runs from 276 to 448, so
        // the contact card starts at 458.
        QCOMPARE(box("contactCard").top(), box("infoCard").bottom() + 10);
        QCOMPARE(box("disclaimerButton").bottom(), areaBottom);
        QVERIFY(centred(box("disclaimerButton")));
        // The picture is centred in the identity card, the name row at its bottom.
        QVERIFY(centred(box("picture")));
        QCOMPARE(box("nameRow").bottom(), box("identityCard").bottom());
        QVERIFY(!item(screen, "profileLoading")->isVisible());

        QCOMPARE(text(screen, "nameText"), QStringLiteral("Name:  Blue Sky"));
        const QFont nameFont = item(screen, "nameText")->property("font").value<QFont>();
        QCOMPARE(nameFont.pixelSize(), 17);
        QCOMPARE(nameFont.weight(), QFont::DemiBold);
        QCOMPARE(text(screen, "supportEmailButton"), QString::fromUtf8(build::supportEmail));
        QCOMPARE(text(screen, "websiteButton"), QUrl(QString::fromUtf8(build::websiteUrl)).host());
        QCOMPARE(text(screen, "disclaimerButton"), QStringLiteral("Disclaimer"));
        // Collects the texts that are visible, so a text that exists but is hidden counts as
        // missing. The comparison below is with whole texts, which makes leading spaces and the
        // place of a colon matter.
        QStringList shown;
        for (QQuickItem *i : QmlHarness::allItems(screen)) {
            if (i->isVisible() && i->inherits("QQuickText"))
                shown << i->property("text").toString();
        }
        for (
            const QString &expected :
            {QStringLiteral(
                 "Lorem ipsum dolor sit amet consectetur adipisicing elit. Ab, non ullam. Nam voluptates natus quis eum molestias distinctio blanditiis doloremque perferendis earum commodi."),
             QStringLiteral(
                 "Lorem ipsum: dolor sit amet consectetur adipisicing elit. Ab, non ullam. Nam voluptates natus quis eum molestias distinctio blanditiis doloremque perferendis earum commodi."),
             QStringLiteral(
                 "Lorem ipsum :dolor sit amet consectetur adipisicing elit. Ab, non ullam. Nam voluptates natus quis eum molestias distinctio blanditiis doloremque perferendis earum commodi."),
             QStringLiteral("If you have any query please contact"), QStringLiteral("Secured by Rireriru"),
             QStringLiteral(
                 " Kindly access our comprehensive Terms & Conditions by clicking on the Disclaimer Tab below\U0001F447")})
            QVERIFY2(shown.contains(expected), qPrintable(expected));

        // Nothing drawn over anything else: the name row's pencil beside the picture's badge, the
        // terms line lifted by 20 where the line above leaves room, less where it does not.
        QVERIFY2(!box("editNameButton").intersects(box("editBadge")),
                 qPrintable(QStringLiteral("%1 at %2").arg(W).arg(H)));
        // Measures the text as drawn, since an item may be much larger than its text and would
        // then seem to overlap its neighbours. A control is measured through its content item.
        // Without a content size, the item's own size is used.
        const auto textBox = [&](const char *name) {
            QQuickItem *i = item(screen, name);
            QQuickItem *content = i->property("contentItem").value<QQuickItem *>();
            if (content)
                i = content;
            const QSizeF drawn(i->property("contentWidth").toReal(), i->property("contentHeight").toReal());
            return i->mapRectToScene(QRectF(QPointF(0, 0), drawn.isEmpty() ? i->size() : drawn));
        };
        QQuickItem *terms = item(screen, "termsLine");
        const QRectF termsBox = textBox("termsLine");
        for (const char *above : {"contactIntro", "securedBy"})
            QVERIFY2(!termsBox.intersects(textBox(above)), above);
        // The item's position is mapped through its parent, so it says where the layout put the
        // line, without a shift applied to the item itself. The drawn top includes that shift, and
        // the difference is the lift: 20 when the line is drawn 20 pixels higher than it was
        // placed.
        const qreal lift = terms->parentItem()->mapToScene(terms->position()).y() - termsBox.top();
        // The wide card has the whole first row on one line: the terms line goes up into the
        // buttons' lower padding. The narrow one wraps "Secured by Rireriru" onto a row of its own.
        QCOMPARE(qRound(lift), size.width() == 1524 ? 20 : 0);

        // The bar's gradient: the halfway blend at the left edge, the cyan at the right.
        QVERIFY(frameDrawn(ui));
        // Taken after frameDrawn(), so the picture holds the layout just measured. The samples lie
        // two pixels from the top and just inside the side edges, away from the bar's contents,
        // and a tolerance of three steps per channel allows for rounding in the blend.
        const QImage grab = ui.window()->grabWindow();
        const QColor left = grab.pixelColor(1, 2), right = grab.pixelColor(int(W) - 2, 2);
        QVERIFY2(qAbs(left.red() - 26) <= 3 && qAbs(left.green() - 153) <= 3 && left.blue() >= 250,
                 qPrintable(left.name()));
        QVERIFY2(right.red() <= 3 && qAbs(right.green() - 204) <= 3 && right.blue() >= 250, qPrintable(right.name()));
        // The pointing hand at the end of the terms line is drawn in colour, not as an empty box
        // in the text's black.
        const QRect hand = QRectF(termsBox.right() - 20, termsBox.top(), 20, termsBox.height()).toAlignedRect();
        // Counts yellowish pixels in the last 20 pixels of the text, where the hand stands. White
        // fails on its blue and black on its red, so neither the page nor ordinary text adds to
        // the count. Thirty are asked for, so that a few stray edge pixels are not enough.
        int coloured = 0;
        for (int y = hand.top(); y <= hand.bottom(); ++y)
            for (int x = hand.left(); x <= hand.right(); ++x) {
                const QColor c = grab.pixelColor(x, y);
                coloured += c.red() > 200 && c.green() > 140 && c.blue() < 110; // the hand's yellow
            }
        QVERIFY2(coloured >= 30, qPrintable(QString::number(coloured)));
    }

    void thePictureAddress_data()
    {
        // clang-format off
        QTest::addColumn<QJsonValue>("image");
        QTest::addColumn<QString>("shown");
        // A missing address and a null one both give the placeholder picture, while an empty text
        // is kept as it is and gives no picture at all.
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << QString::fromUtf8(build::placeholderImageUrl);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QString::fromUtf8(build::placeholderImageUrl);
        QTest::newRow("empty text: only the badge") << QJsonValue("") << "";
        QTest::newRow("an address") << QJsonValue("https://127.0.0.1:1/media/a.png") << "https://127.0.0.1:1/media/a.png";
        // clang-format on
    }
    void thePictureAddress()
    {
        QFETCH(QJsonValue, image);
        QFETCH(QString, shown);
        // The name is null in all rows, which also shows that the profile is accepted without one:
        // the row keeps its label and the two spaces after it.
        QJsonObject data{{"customer_name", QJsonValue::Null}};
        // An undefined value stands for the missing key, so the key is left out of the reply
        // altogether.
        if (!image.isUndefined())
            data.insert("profile_image", image);
        service->on("/api/get-profile", [&](const FakeService::Request &) {
            return jsonReply(200, QJsonDocument(QJsonObject{{"data", data}}).toJson());
        });
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        // Compares addresses only. Nothing here waits for a picture to load, so the rows need no
        // picture behind their addresses.
        QCOMPARE(item(screen, "profilePicture")->property("imageUrl").toUrl(), QUrl(shown));
        QCOMPARE(text(screen, "nameText"), QStringLiteral("Name:  "));
        // The badge must remain when there is no picture, because it is what starts the choice of
        // a new one.
        if (shown.isEmpty()) {
            QVERIFY(!item(screen, "picture")->isVisible());
            QVERIFY(item(screen, "editBadge")->isVisible());
        }
    }

    void aFailedFetchLeavesTheIndicator_data()
    {
        // clang-format off
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("500") << 500 << QByteArray(R"({"success":"0"})");
        QTest::newRow("401") << 401 << QByteArray("{}");
        QTest::newRow("not JSON") << 200 << QByteArray("Service Unavailable");
        // Well-formed, with a good status and a success flag, but the data is text. The screen
        // needs an object there, so this counts as a failed fetch like the others.
        QTest::newRow("no data object") << 200 << QByteArray(R"({"success":"1","data":"Blue"})");
        // clang-format on
    }
    void aFailedFetchLeavesTheIndicator()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QTRY_VERIFY(summaryShows(ui, ProfileSummaryState::Shown));
        // The dashboard draws again once its preferences are loaded: that summary's request too
        // is answered before the failing reply is set.
        QTRY_COMPARE(count("/api/get-profile"), 2);
        QVERIFY(afterALaterCall());
        service->on("/api/get-profile", jsonReply(status, body));
        QSignalSpy sent(service, &FakeService::replySent);
        // Clicks the row directly, because openProfile() waits for a loaded profile and would only
        // time out here.
        ui.click(item(ui.dashboard(), "profileNameRow"));
        QTRY_COMPARE(top(ui)->objectName(), QStringLiteral("profileScreen"));
        QQuickItem *screen = top(ui);
        QTRY_VERIFY(QmlHarness::stacksSettled(ui.window()->contentItem()));
        // The screen's own request; other replies (the summary's picture) may go out before it.
        const auto profileRepliesSent = [&] {
            // The first argument of the signal is the path of the request that was answered, so
            // the spy's records can be filtered by it.
            return std::count_if(sent.cbegin(), sent.cend(), [](const QList<QVariant> &args) {
                return args.value(0).toByteArray() == "/api/get-profile";
            });
        };
        QTRY_COMPARE(profileRepliesSent(), 1);
        // Still the third request, two from the start and one from this screen: a failed fetch is
        // not repeated by itself.
        QCOMPARE(count("/api/get-profile"), 3);
        QVERIFY(afterALaterCall());
        QVERIFY(item(screen, "profileLoading")->isVisible());
        QVERIFY(!item(screen, "profileContent")->isVisible());
        QVERIFY(item(screen, "topBar")->isVisible());
        // The next drawing tries again.
        service->on("/api/get-profile",
                    [this](const FakeService::Request &) { return jsonReply(200, profileReply()); });
        // A resize is the simplest way to make the screen draw again. The good reply has to be set
        // before it, as the request follows from the drawing.
        QVERIFY(ui.resizeWindow(1400, 760));
        QTRY_VERIFY(profileState(screen)->hasProfile());
        QVERIFY(!item(screen, "profileLoading")->isVisible());
    }

    void onlyTheNewestReplyShows()
    {
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        // Each resize redraws the dashboard beneath too: two requests a round. The first round's
        // replies come last.
        int asked = 0;
        // The first two requests, one round, get "older" and are held; those after them get
        // "newer" at once.
        service->on("/api/get-profile", [&](const FakeService::Request &) {
            const bool older = ++asked <= 2;
            FakeService::Response r = jsonReply(
                200, older ? R"({"data":{"customer_name":"older"}})" : R"({"data":{"customer_name":"newer"}})");
            r.held = older;
            return r;
        });
        QVERIFY(ui.resizeWindow(1400, 740));
        // Waits for both requests of the round. If the second resize came earlier, a request of
        // the new round could be counted among the older ones and be held.
        QTRY_COMPARE(service->heldReplies("/api/get-profile"), 2);
        QVERIFY(item(screen, "profileLoading")->isVisible());
        QVERIFY(!item(screen, "profileContent")->isVisible());
        // Counted from before the newer requests: every profile reply, held or not, goes out after it.
        QSignalSpy sent(service, &FakeService::replySent);
        const auto profileRepliesSent = [&] {
            int n = 0;
            for (const QList<QVariant> &args : sent)
                n += args.value(0).toByteArray() == "/api/get-profile";
            return n;
        };
        QVERIFY(ui.resizeWindow(1450, 740));
        QTRY_COMPARE(text(screen, "nameText"), QStringLiteral("Name:  newer"));
        QCOMPARE(service->release("/api/get-profile"), 2);
        // Four replies in all: the two held ones and the two newer ones. Only when all have gone
        // out, and a later call has been answered, does the unchanged name show that the older
        // replies were dropped.
        QTRY_COMPARE(profileRepliesSent(), asked);
        QVERIFY(afterALaterCall());
        QCOMPARE(text(screen, "nameText"), QStringLiteral("Name:  newer"));
        QVERIFY(profileState(screen)->hasProfile());
    }

    // Each change of the field is sent, one at a time in the order typed, each text logged
    // before its request; the service ends with the last text although the first reply is slowest.
    void typingSendsEachTextInOrder()
    {
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        int asked = 0;
        service->on("/api/update-customer-name", [&](const FakeService::Request &r) {
            m_name = formValue(r.body, "customer_name");
            FakeService::Response reply = jsonReply(200, R"({"success":"1","message":"Name updated"})");
            // Only the first rename is held. The handler has already stored its name, so the
            // service's final name depends on the order in which requests arrive and not on when
            // replies leave.
            reply.held = ++asked == 1;
            return reply;
        });
        ui.click(item(screen, "editNameButton"));
        QObject *dialog = screen->property("nameDialog").value<QObject *>();
        QTRY_VERIFY(dialog->property("opened").toBool());
        QQuickItem *field = item(dialog->property("contentItem").value<QQuickItem *>(), "nameField");
        QCOMPARE(field->property("text").toString(), QStringLiteral("Blue Sky"));
        QCOMPARE(count("/api/update-customer-name"), 0); // opening sends nothing

        // Starts after the dialog is open, so the captured lines come from typing and from the
        // replies to it.
        StdoutCapture out;
        ui.click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        // Selecting all and deleting is one change, to an empty text. It is sent as an empty name,
        // the first entry of sentNames() below, though the captured lines show no entry for it.
        QTest::keyClick(ui.window(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(ui.window(), Qt::Key_Backspace);
        ui.typeText("Sky");
        QCOMPARE(field->property("text").toString(), QStringLiteral("Sky"));
        QCOMPARE(out.lines(), (QStringList{"S", "Sk", "Sky"}));
        QTRY_COMPARE(service->heldReplies("/api/update-customer-name"), 1);
        QVERIFY(afterALaterCall());
        QCOMPARE(sentNames(), QStringList{""}); // the rest wait for the first reply

        // "Save" draws the screen again; its request waits for the updates on their way.
        ui.click(item(dialog->property("contentItem").value<QQuickItem *>(), "saveButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(item(screen, "profileLoading")->isVisible());
        // Taken after the click on "Save" and compared again after a later call: the redraw has
        // put up the indicator, but its request is still waiting behind the renames.
        const int fetches = count("/api/get-profile");
        QVERIFY(afterALaterCall());
        QCOMPARE(count("/api/get-profile"), fetches);

        // One release sets the whole chain going: each answer lets the next text out, and the
        // profile request follows the last. The profile request being the last one recorded proves
        // that order, and one fetch is enough to show "Sky".
        QCOMPARE(service->release("/api/update-customer-name"), 1);
        QTRY_COMPARE(sentNames(), (QStringList{"", "S", "Sk", "Sky"}));
        QTRY_COMPARE(text(screen, "nameText"), QStringLiteral("Name:  Sky"));
        QCOMPARE(count("/api/get-profile"), fetches + 1);
        QCOMPARE(service->requests.last().path, QByteArray("/api/get-profile"));
        const QStringList answered{"Response status code: 200",
                                   "Response body: {\"success\":\"1\",\"message\":\"Name updated\"}",
                                   "name updated successfully"};
        // Fifteen lines: the three texts that were typed, then three lines for each of the four
        // answered renames, the empty one included.
        QTRY_COMPARE(out.lines().size(), 3 + 4 * 3);
        QCOMPARE(out.lines(), QStringList({"S", "Sk", "Sky"}) + answered + answered + answered + answered);
        QCOMPARE(m_name, QStringLiteral("Sky"));
        // Deleting is a change too; the name row waits for the next drawing.
        ui.click(item(screen, "editNameButton"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(field->property("text").toString(), QStringLiteral("Sky"));
        ui.click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        // The click puts the cursor where it lands, so End comes first. Backspace then takes the
        // "y", and the service gets "Sk" while the row behind the dialog goes on showing "Sky".
        QTest::keyClick(ui.window(), Qt::Key_End);
        QTest::keyClick(ui.window(), Qt::Key_Backspace);
        QTRY_COMPARE(sentNames().last(), QStringLiteral("Sk"));
        QCOMPARE(service->requests.last().header("Authorization"), QByteArray("Token profile-token"));
        QCOMPARE(text(screen, "nameText"), QStringLiteral("Name:  Sky"));
    }

    void aRefusedNameUpdateIsOnlyLogged_data()
    {
        // clang-format off
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("dropAfter");
        QTest::addColumn<QStringList>("log");
        QTest::newRow("400") << 400 << -1 << QStringList{"Response status code: 400", "Response body: {\"success\":\"0\"}"};
        // Only the start of the line is given, because the rest is the network's own message and
        // can differ.
        QTest::newRow("connection cut") << 200 << 0 << QStringList{"Error: "};
        // clang-format on
    }
    void aRefusedNameUpdateIsOnlyLogged()
    {
        QFETCH(int, status);
        QFETCH(int, dropAfter);
        QFETCH(QStringList, log);
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        FakeService::Response r = jsonReply(status, R"({"success":"0"})");
        r.dropAfterBytes = dropAfter;
        service->on("/api/update-customer-name", r);
        QVERIFY(focusNameField(ui, screen));
        QObject *dialog = screen->property("nameDialog").value<QObject *>();
        StdoutCapture out;
        ui.typeText("!");
        // One line for the typed text plus those of the row. The number is checked again after a
        // later call, so an extra line that arrives late is noticed too.
        QTRY_COMPARE(out.lines().size(), 1 + log.size());
        QVERIFY(afterALaterCall());
        const QStringList lines = out.lines();
        QCOMPARE(lines.size(), 1 + log.size());
        QCOMPARE(lines.first(), QStringLiteral("Blue Sky!"));
        for (int i = 0; i < log.size(); ++i)
            QVERIFY2(lines[i + 1].startsWith(log[i]), qPrintable(lines[i + 1]));
        // A failed update leaves the dialog as it was, so the user can go on typing.
        QVERIFY(dialog->property("opened").toBool());
    }

    // Three renames, the first never answered: it fails past the time limit and logs so, the
    // other two follow in order, and "Save"'s redraw shows the last.
    void aSilentRenameHoldsUpNoOther()
    {
        // Must come before the harness, which works with the services of this preparation. The
        // short limit lets the first rename run out of time within the wait below.
        prepare(std::chrono::milliseconds(1500));
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        int asked = 0;
        service->on("/api/update-customer-name", [&](const FakeService::Request &r) {
            // The held rename is not stored either, as if the service had not handled it. The name
            // on the screen can then come only from the two renames that follow it.
            FakeService::Response reply = jsonReply(200, R"({"success":"1"})");
            reply.held = ++asked == 1;
            if (!reply.held)
                m_name = formValue(r.body, "customer_name");
            return reply;
        });
        QVERIFY(focusNameField(ui, screen));
        QObject *dialog = screen->property("nameDialog").value<QObject *>();
        QQuickItem *content = dialog->property("contentItem").value<QQuickItem *>();
        StdoutCapture out;
        ui.typeText("abc");
        ui.click(item(content, "saveButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(item(screen, "profileLoading")->isVisible());

        QTRY_COMPARE(text(screen, "nameText"), QStringLiteral("Name:  Blue Skyabc"));
        // Each request carries the whole text of the field and not just the added letter, so
        // losing the first one does no harm to the final name.
        QCOMPARE(sentNames(), (QStringList{"Blue Skya", "Blue Skyab", "Blue Skyabc"}));
        // The profile was asked for after the last update, not before.
        QCOMPARE(service->requests.last().path, QByteArray("/api/get-profile"));
        const QStringList answered{"Response status code: 200", "Response body: {\"success\":\"1\"}",
                                   "name updated successfully"};
        // The three texts come first, because typing ends before the limit has passed. Then comes
        // the first rename's error, and only after it the answers to the other two, which had to
        // wait for it.
        QCOMPARE(out.lines(),
                 QStringList({"Blue Skya", "Blue Skyab", "Blue Skyabc",
                              "Error: " + ServiceClient::inactivityError(std::chrono::milliseconds(1500))})
                     + answered + answered);
        // Giving up also ends the connection: the service no longer has a reply waiting for
        // anyone.
        QTRY_COMPARE(service->heldReplies("/api/update-customer-name"), 0);
    }

    void theNameDialog()
    {
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        QQuickItem *edit = item(screen, "editNameButton");
        QCOMPARE(QmlHarness::accessible(edit)->text(QAccessible::Name), QStringLiteral("Edit name"));
        ui.click(edit);
        auto *dialog = screen->property("nameDialog").value<QObject *>();
        QTRY_VERIFY(dialog->property("opened").toBool());
        const qreal W = ui.window()->width();
        QCOMPARE(dialog->property("width").toReal(), 0.2 * W);
        // The height too is taken from the window's width, not from its height: at a width of 1354
        // the dialog is 270.8 by 203.1.
        QCOMPARE(dialog->property("height").toReal(), 0.15 * W);
        for (const char *side : {"leftPadding", "rightPadding", "topPadding", "bottomPadding"})
            QCOMPARE(dialog->property(side).toReal(), 50.0);
        QQuickItem *content = dialog->property("contentItem").value<QQuickItem *>();
        // "Save", "Disclaimer" and the contact links as written.
        QVERIFY(item(content, "saveButton"));
        QCOMPARE(QmlHarness::recasedButtonLabels(content) + QmlHarness::recasedButtonLabels(screen), QStringList());
        QQuickItem *field = item(content, "nameField");
        QCOMPARE(field->property("font").value<QFont>().family(), QStringLiteral("PublicaSans"));
        QCOMPARE(text(content, "fieldLabel"), QStringLiteral("Enter Your Name"));
        QQuickItem *border = item(content, "fieldBorder");
        QCOMPARE(border->property("radius").toReal(), 5.0);
        QCOMPARE(border->property("border").value<QObject *>()->property("width").toReal(), 1.0);
        // Reads the colour anew at each call, so the same expression serves before and after the
        // field gets the focus. The border is a grouped property, an object of its own with width
        // and colour.
        const auto borderColour = [&] {
            return border->property("border").value<QObject *>()->property("color").value<QColor>();
        };
        QVERIFY(!field->hasActiveFocus());
        QCOMPARE(borderColour(), QColor("#949494"));
        ui.click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        QCOMPARE(borderColour(), QColor("#2196F3"));

        // "Save" without a change: nothing sent, the dialog closes, the profile is fetched again.
        const int fetches = count("/api/get-profile");
        ui.click(item(content, "saveButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        // "Save" closes the dialog and fetches once even when nothing was typed; the name itself
        // is sent by typing and not by this button.
        QTRY_COMPARE(count("/api/get-profile"), fetches + 1);
        QTRY_VERIFY(profileState(screen)->hasProfile());
        QVERIFY(afterALaterCall());
        QCOMPARE(count("/api/update-customer-name"), 0);

        // A click outside after typing: the dialog closes, the row keeps the old name until
        // the next drawing.
        ui.click(edit);
        QTRY_VERIFY(dialog->property("opened").toBool());
        ui.click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        QTest::keyClick(ui.window(), Qt::Key_End);
        ui.typeText("!");
        // m_name is written by the service's handler, so this waits until the rename has really
        // arrived before the dialog is dismissed.
        QTRY_COMPARE(m_name, QStringLiteral("Blue Sky!"));
        // A point near the lower left corner, well away from the dialog in the middle. Closing
        // this way must not fetch, which the unchanged count below confirms.
        QTest::mouseClick(ui.window(), Qt::LeftButton, {}, QPoint(20, ui.window()->height() - 20));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(afterALaterCall());
        QCOMPARE(count("/api/get-profile"), fetches + 1);
        QCOMPARE(text(screen, "nameText"), QStringLiteral("Name:  Blue Sky"));
        QVERIFY(ui.resizeWindow(1400, 740));
        QTRY_COMPARE(text(screen, "nameText"), QStringLiteral("Name:  Blue Sky!"));
    }

    // Run by CTest a second time with the software renderer, which draws no shader effects: the
    // raised parts must be drawn there too, shadows included.
    void theRaisedPartsAreDrawn()
    {
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QVERIFY(ui.resizeWindow(1354, 740));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        const auto box = [&](QQuickItem *i) {
            return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())).toAlignedRect();
        };
        // Wide bounds, so that the test accepts the shades of a gradient and small differences
        // between the two renderers.
        const auto blue = [](const QColor &c) { return c.blue() > 200 && c.red() < 120; };
        const auto white = [](const QColor &c) { return c.red() >= 250 && c.green() >= 250 && c.blue() >= 250; };
        QVERIFY(frameDrawn(ui));
        QImage grab = ui.window()->grabWindow();
        // The identity card stands on the blue band; its shadow falls on the white panel below it.
        const QRect card = box(item(screen, "identityCard"));
        // Thirty pixels in and fifteen down is inside the card but away from the picture, which
        // stands in the centre.
        const QColor onBand = grab.pixelColor(card.left() + 30, card.top() + 15);
        QVERIFY2(white(onBand), qPrintable(onBand.name()));
        // At this window size the card starts at about 76, so ten pixels higher, about 66, is on
        // the band, which runs from 56 to 236.
        const QColor above = grab.pixelColor(card.left() + 30, card.top() - 10);
        QVERIFY2(blue(above), qPrintable(above.name()));
        // Just below the card the page is white, with a lightness of 255. A value under 250
        // therefore means that a shadow was drawn there.
        const QColor underCard = grab.pixelColor(card.center().x(), card.bottom() + 2);
        QVERIFY2(underCard.lightness() < 250, qPrintable(underCard.name()));
        // The disclaimer button, with its shadow below it on the white page.
        const QRect button = box(item(screen, "disclaimerButton")->property("background").value<QQuickItem *>());
        // Four pixels from the left edge is on the button's face but clear of its label, whose
        // colour would spoil the sample.
        const QColor face = grab.pixelColor(button.left() + 4, button.center().y());
        QVERIFY2(blue(face), qPrintable(face.name()));
        const QColor underButton = grab.pixelColor(button.center().x(), button.bottom() + 2);
        QVERIFY2(underButton.lightness() < 250, qPrintable(underButton.name()));

        // The name dialog: its white box on the dimmed screen, a shadow beside it.
        ui.click(item(screen, "editNameButton"));
        auto *dialog = screen->property("nameDialog").value<QObject *>();
        QTRY_VERIFY(dialog->property("opened").toBool());
        QVERIFY(frameDrawn(ui));
        grab = ui.window()->grabWindow();
        QQuickItem *background = dialog->property("background").value<QQuickItem *>();
        const QRect panel = box(background);
        const QColor inside = grab.pixelColor(panel.left() + 5, panel.top() + 5);
        QVERIFY2(white(inside), qPrintable(inside.name()));
        // Its shadow's picture is there and laid around the box.
        QQuickItem *shadow = nullptr;
        // The shadow is found by its type among the background's children, since it is looked for
        // without a name. With none there, the pointer stays null and the check below fails before
        // it is used.
        for (QQuickItem *child : background->childItems())
            if (child->inherits("QQuickBorderImage"))
                shadow = child;
        QVERIFY(shadow && shadow->isVisible());
        QCOMPARE(shadow->property("status").toInt(), 1); // Ready
        QVERIFY(box(shadow).contains(panel));
        // The shadow has to reach more than eight pixels below the box. One that merely had the
        // box's size would be hidden behind it.
        QVERIFY(box(shadow).bottom() > panel.bottom() + 8);
    }

    void theDisclaimerDialog()
    {
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QVERIFY(ui.resizeWindow(1354, 740));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        ui.click(item(screen, "disclaimerButton"));
        auto *dialog = screen->property("disclaimerDialog").value<QObject *>();
        QTRY_VERIFY(dialog->property("opened").toBool());
        QQuickItem *scroll = dialog->property("contentItem").value<QQuickItem *>();
        // The scrolling area itself takes these shares of the window: at 1354 by 740 it is 1083.2
        // by 518.
        QCOMPARE(QSizeF(scroll->width(), scroll->height()),
                 QSizeF(0.8 * ui.window()->width(), 0.7 * ui.window()->height()));
        const QString paragraphs =
            "Lorem ipsum dolor sit amet consectetur adipisicing elit. Ab, non ullam. Nam voluptates natus quis eum molestias distinctio blanditiis doloremque perferendis earum commodi, alias impedit dolorem. Expedita a magnam hic.\n"
            "Porro cumque praesentium sint ea fugiat maiores veniam vero eveniet quia eligendi. Reiciendis, assumenda ullam. Sequi, vel excepturi eligendi autem aliquam fugiat, iure dolores architecto delectus voluptatibus ad nemo explicabo.\n"
            "Facilis, aspernatur magnam! Possimus provident optio delectus aspernatur necessitatibus error adipisci doloribus quaerat neque distinctio quo eos soluta nobis autem voluptatem enim debitis voluptatum explicabo voluptatibus unde, voluptates earum officia.\n"
            "Error tenetur cum quae, natus ab officiis aperiam soluta molestias eius ducimus dolorem architecto explicabo rerum suscipit est magni nesciunt pariatur quos deserunt accusamus veritatis. Quaerat commodi deleniti laborum! Ipsum!";
        QCOMPARE(text(scroll, "disclaimerText1"), paragraphs);
        QCOMPARE(text(scroll, "disclaimerText2"), paragraphs);
        QCOMPARE(item(scroll, "disclaimerText1")->property("font").value<QFont>().pixelSize(), 20);
        QCOMPARE(item(scroll, "disclaimerText1")->property("font").value<QFont>().family(),
                 QStringLiteral("PublicaSans"));

        // A click outside leaves it open.
        QTest::mouseClick(ui.window(), Qt::LeftButton, {}, QPoint(5, 5));
        // The answered call gives the dialog time to start closing, so a wrong reaction to the
        // click would show in the next line.
        QVERIFY(afterALaterCall());
        QVERIFY(dialog->property("visible").toBool());

        // Scrolled down with the wheel to "Close".
        QQuickItem *close = item(scroll, "closeButton");
        const QPointF middle = scroll->mapToScene(QPointF(scroll->width() / 2, scroll->height() / 2));
        // True once the button's lower edge lies within the scrolling area, measured in that
        // area's coordinates. Half a pixel is allowed for rounding.
        const auto closeShown = [&] {
            return close->mapToItem(scroll, QPointF(0, close->height())).y() <= scroll->height() + 0.5;
        };
        // Makes sure that the text is longer than the area. If the button were visible from the
        // start, the scrolling below would test nothing.
        QVERIFY(!closeShown());
        // At most 60 notches, so a dialog that does not scroll fails the check after the loop and
        // does not hang. A delta of -120 is one wheel step downwards, and each step comes to rest
        // before the position is looked at again.
        for (int i = 0; i < 60 && !closeShown(); ++i) {
            QWheelEvent wheel(middle, ui.window()->mapToGlobal(middle), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            wheel.setTimestamp(ulong(1000 + 500 * i)); // one notch at a time, not a fling
            QGuiApplication::sendEvent(ui.window(), &wheel);
            QTRY_VERIFY(!scroll->property("moving").toBool());
        }
        QVERIFY(closeShown());
        ui.click(close);
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    void aPictureUpload_data()
    {
        // clang-format off
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("log");
        QTest::addColumn<bool>("changes");
        // NEW stands for the second picture's address in both the body and the expected log. The
        // address is known only when the test runs, so it is filled in there.
        QTest::newRow("200") << 200 << QByteArray(R"({"success":"1","message":"Profile updated","data":{"profile_image":"NEW"}})")
                             << "Profile image updated successfully: {success: 1, message: Profile updated, data: {profile_image: NEW}}"
                             << true;
        QTest::newRow("413") << 413 << QByteArray(R"({"success":"0","message":"Too large"})")
                             << "Failed to update profile image. Status code: 413" << false;
        // The status is good but the body cannot be parsed, so it ends in the error branch. The
        // expected text ends in ": " because the parser's own message follows it.
        QTest::newRow("200, not JSON") << 200 << QByteArray("<html>") << "Error updating profile image: " << false;
        // clang-format on
    }
    void aPictureUpload()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, log);
        QFETCH(bool, changes);
        const QUrl before = servePicture(Qt::darkGreen);
        const QUrl after = servePicture(Qt::magenta);
        m_picture = before.toString();
        body.replace("NEW", after.toString().toUtf8());
        log.replace("NEW", after.toString());
        service->on("/api/update-profile", [&](const FakeService::Request &) {
            // The service takes the new picture at status 200, whatever the body looks like. In
            // the row without JSON it therefore has the new address already, and the old picture
            // still showing proves that the screen did not fetch again.
            if (status == 200)
                m_picture = after.toString();
            return jsonReply(status, body);
        });
        // Removed with everything in it when the test ends, so it has to live until the upload is
        // over. The space in the file's name is there to see that such a path works too.
        QTemporaryDir dir;
        const QString path = dir.filePath("new picture.png");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray bytes = pngOf(QSize(32, 32), Qt::magenta);
        file.write(bytes);
        // Closing writes out what is still buffered; before that the upload might read an
        // incomplete file.
        file.close();
        m_picker->path = path;

        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        QTRY_VERIFY(pictureShown(screen));
        const int fetches = count("/api/get-profile");
        StdoutCapture out;
        ui.click(item(screen, "editBadge"));
        // Two lines mark the end of the upload: the chosen file and the outcome.
        QTRY_COMPARE(out.lines().size(), 2);
        QCOMPARE(out.lines().first(), "New image selected: " + path);
        QVERIFY2(out.lines().last().startsWith(log), qPrintable(out.lines().last()));
        // A full text must match exactly, while one that ends in ": " was only a beginning and has
        // been compared as such above.
        if (!log.endsWith(": "))
            QCOMPARE(out.lines().last(), log);
        QCOMPARE(count("/api/update-profile"), 1);
        // A copy, because the service adds to its list as later calls arrive. The search cannot
        // come up empty, since exactly one such request was counted just before.
        const FakeService::Request upload =
            *std::find_if(service->requests.cbegin(), service->requests.cend(),
                          [](const auto &r) { return r.path == "/api/update-profile"; });
        QVERIFY(upload.body.contains(bytes));
        QCOMPARE(upload.header("Authorization"), QByteArray("Token profile-token"));
        QVERIFY(afterALaterCall());
        if (changes) {
            QTRY_COMPARE(count("/api/get-profile"), fetches + 1);
            QTRY_COMPARE(item(screen, "profilePicture")->property("imageUrl").toUrl(), after);
            QTRY_VERIFY(pictureShown(screen));
        } else {
            // After a failure nothing is fetched, and the screen keeps the picture it had, still
            // visible.
            QCOMPARE(count("/api/get-profile"), fetches);
            QCOMPARE(item(screen, "profilePicture")->property("imageUrl").toUrl(), before);
            QVERIFY(pictureShown(screen));
        }
    }

    void aFileThatCannotBeReadIsNotUploaded()
    {
        m_picker->path = QStringLiteral("/nonexistent/rovuder/picture.png");
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        StdoutCapture out;
        // This does more than silence the warning: Qt Test fails the test when an expected message
        // does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot be read; nothing was uploaded"));
        ui.click(item(screen, "editBadge"));
        QTRY_COMPARE(out.lines(), QStringList{"New image selected: /nonexistent/rovuder/picture.png"});
        QVERIFY(afterALaterCall());
        QCOMPARE(count("/api/update-profile"), 0);
        // Only the choice is printed. The failure goes out as a warning and not to the captured
        // output.
        QCOMPARE(out.lines().size(), 1);
    }

    void everyControlIsNamed()
    {
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        ui.click(item(screen, "editNameButton"));
        QTRY_VERIFY(screen->property("nameDialog").value<QObject *>()->property("opened").toBool());
        QStringList names;
        // Starts at the window's content and not at the screen, so that the controls in the open
        // dialog are included.
        for (QQuickItem *i : QmlHarness::allItems(ui.window()->contentItem())) {
            if (!i->isVisible() || !(i->inherits("QQuickAbstractButton") || i->inherits("QQuickTextField")))
                continue;
            QAccessibleInterface *iface = QmlHarness::accessible(i);
            // The text also guards the next line: a control without an accessible interface fails
            // here, before its role is read.
            QVERIFY2(iface && !iface->text(QAccessible::Name).isEmpty(), i->metaObject()->className());
            QVERIFY(iface->role() != QAccessible::NoRole);
            names << iface->text(QAccessible::Name);
        }
        // The loop above would also pass with no control found, so the names that must be there
        // are listed as well.
        for (const QString &name :
             {QStringLiteral("Back"), QStringLiteral("Change picture"), QStringLiteral("Edit name"),
              QStringLiteral("Disclaimer"), QStringLiteral("Enter Your Name"), QStringLiteral("Save"),
              QString::fromUtf8(build::supportEmail)})
            QVERIFY2(names.contains(name), qPrintable(name));
    }

    void theSupportLinks()
    {
        LinkCatcher links;
        QDesktopServices::setUrlHandler("mailto", &links, "open");
        QDesktopServices::setUrlHandler("https", &links, "open");
        // The handlers hold a plain pointer to links, so they must be removed before it is
        // destroyed. The guard is declared after links and therefore runs first, also when a check
        // ends the test early.
        auto unset = qScopeGuard([] {
            QDesktopServices::unsetUrlHandler("mailto");
            QDesktopServices::unsetUrlHandler("https");
        });
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        StdoutCapture out;
        ui.click(item(screen, "supportEmailButton"));
        QCOMPARE(links.opened.size(), 1);
        // Compares the encoded form, because the encoding is the point: spaces in the body travel
        // as plus signs and the question mark as %3F, so that it is not taken for the start of a
        // query.
        QCOMPARE(links.opened.first().toEncoded(),
                 QByteArray("mailto:") + build::supportEmail + "?subject=Hello&body=How+can+I+help+you%3F");
        ui.click(item(screen, "websiteButton"));
        QCOMPARE(links.opened.size(), 2);
        QCOMPARE(links.opened.last(), QUrl(QString::fromUtf8(build::websiteUrl)));
        QCOMPARE(out.lines(), QStringList());
    }

    void noMailProgram()
    {
        // No handler and no launcher to be found: the link cannot be opened.
        QTemporaryDir empty;
        const QByteArray path = qgetenv("PATH");
        // An empty folder as the only search path means that no launcher can be found. The guard
        // puts the old path back on every way out of the test, as the change applies to the whole
        // process.
        qputenv("PATH", empty.path().toUtf8());
        auto restore = qScopeGuard([&] { qputenv("PATH", path); });
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screen = openProfile(ui);
        QVERIFY(screen);
        StdoutCapture out;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Unable to detect a launcher"));
        ui.click(item(screen, "supportEmailButton"));
        // Compared without waiting, so the message has to be printed within the click.
        QCOMPARE(out.lines(), QStringList{"Could not launch email"});
        QVERIFY(profileState(screen)->hasProfile());
    }

    // Replies that come after the screen has gone touch nothing; name updates already sent
    // still complete and log.
    void repliesAfterTheScreenHasGone()
    {
        QmlHarness ui(services());
        QVERIFY(start(ui));
        QQuickItem *screenItem = openProfile(ui);
        QVERIFY(screenItem);
        // Turns null when the screen is destroyed, which is how the test knows further down that
        // it has really gone and was not merely covered.
        QPointer<QQuickItem> screen = screenItem;
        QVERIFY(focusNameField(ui, screen));
        QObject *dialog = screen->property("nameDialog").value<QObject *>();

        // A profile request in flight (a resize drew the screen again) ...
        FakeService::Response heldProfile = jsonReply(200, profileReply());
        // Both profile requests of the resize stay unanswered, so their replies are still due when
        // the screen is destroyed.
        heldProfile.held = true;
        service->on("/api/get-profile", heldProfile);
        QVERIFY(ui.resizeWindow(1400, 740));
        QTRY_COMPARE(service->heldReplies("/api/get-profile"), 2); // the dashboard's and the screen's
        // ... and two name updates, one sent, one waiting for it.
        FakeService::Response heldName = jsonReply(200, R"({"success":"1"})");
        heldName.held = true;
        service->on("/api/update-customer-name", heldName);
        StdoutCapture out;
        // Two keys, two renames. The first is held by the service, and the second waits in the
        // client for its answer, so one of each kind is pending when the screen goes.
        ui.typeText("12");
        QTRY_COMPARE(service->heldReplies("/api/update-customer-name"), 1);

        // The dialog has to be closed first, so that the click on "Back" reaches the screen
        // underneath.
        QTest::keyClick(ui.window(), Qt::Key_Escape);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        ui.click(QmlHarness::findAccessible(screen, "Back"));
        QTRY_VERIFY(screen.isNull());

        // From here on any warning fails the test, such as one from a binding or a callback that
        // touches the destroyed screen. It is set only now, so that it covers just the late
        // replies.
        QTest::failOnWarning(QRegularExpression(".*"));
        QCOMPARE(service->release("/api/get-profile"), 2);
        // Answering the first rename lets the second go out, although the screen that started both
        // no longer exists. The second is held as well, since the same reply serves each request,
        // and so needs a release of its own.
        service->release("/api/update-customer-name");
        QTRY_COMPARE(sentNames(), (QStringList{"Blue Sky1", "Blue Sky12"}));
        QTRY_COMPARE(service->heldReplies("/api/update-customer-name"), 1);
        service->release("/api/update-customer-name");
        QTRY_COMPARE(out.lines().filter("name updated successfully").size(), 2);
        QCOMPARE(out.lines().mid(0, 2), (QStringList{"Blue Sky1", "Blue Sky12"}));
        QVERIFY(afterALaterCall());
        QCOMPARE(top(ui)->objectName(), QStringLiteral("dashboard"));
        QTRY_VERIFY(summaryShows(ui, ProfileSummaryState::Shown));
    }
};

// The tests open windows and take pictures of them, so this main makes an application object with
// a GUI.
QTEST_MAIN(TestProfile)
#include "tst_profile.moc"
