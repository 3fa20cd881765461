/*
 * Runs the application's window against a fake service and checks both what the vote row shows and
 * which requests reached the service. Each test gets a fresh service with default replies from
 * init(), builds a QmlHarness from services(), and calls openReport() to type a number and reach
 * its phone report. The service, client and token store are shared state from the base class. A
 * token, or a reply the screen reads while it loads, must be set before openReport(). A reply to a
 * later click must be set just before that click.
 */
#include "app/screens/numbervotestate.h"
#include "app/screens/searchbarcardstate.h"
#include "core/serviceclient.h"
#include "qmlharness.h"
#include "scriptedtokenstore.h"
#include "servicefixture.h"
#include "stdoutcapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

using namespace rovuder;

// The row under a phone report where a person reports the number, against the fake service.
class TestNumberVotes : public ServiceTest
{
    Q_OBJECT

    static constexpr const char *sentFields = "country_code=GB&phone_number=7700900123";

    // The two closing braces end prepared_data and then the outer object, so report(40) finishes
    // with "spamScore":40}}.
    static QByteArray report(int score)
    {
        return QByteArray(R"({"success":"1","prepared_data":{"name":"Unknown","spamType":"Scam","spamScore":)")
            + QByteArray::number(score) + "}}";
    }
    // voteJson is pasted in unquoted, so it must itself be valid JSON: "null" becomes a JSON null,
    // meaning no report by this person, and an object carries the category and its name.
    static QByteArray vote(const char *voteJson)
    {
        return QByteArray(R"({"success":"1","message":"ok","data":{"vote":)") + voteJson + "}}";
    }

    static QQuickItem *item(QQuickItem *root, const char *name) { return QmlHarness::findItem(root, name); }
    // A missing item gives a text such as "<no voteText>", so a comparison fails with a readable
    // message instead of following a null pointer.
    static QString text(QQuickItem *root, const char *name)
    {
        QQuickItem *i = item(root, name);
        return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(name);
    }
    // isVisible() is also false when a parent is hidden, and a missing item counts as not visible.
    // A negative check therefore holds both for an item that is hidden and for one that was never
    // created.
    static bool visible(QQuickItem *root, const char *name)
    {
        QQuickItem *i = item(root, name);
        return i && i->isVisible();
    }
    static QQuickItem *topScreen(QmlHarness &ui)
    {
        QQuickItem *stack = QmlHarness::findItem(ui.window()->contentItem(), "mainStack");
        return stack->property("currentItem").value<QQuickItem *>();
    }
    // The screen must be the phone report. Its voteRow item exists even while the row is hidden,
    // which is why this also works in the test without a token.
    static NumberVoteState *voteState(QQuickItem *screen)
    {
        return item(screen, "voteRow")->property("stateObject").value<NumberVoteState *>();
    }

    // The phone report of +44 7700 900123, settled (and, with a token, its row's first read over).
    QQuickItem *openReport(QmlHarness &ui, bool withToken = true)
    {
        // Every stage that fails or times out returns null, so callers check the result with
        // QVERIFY before using the screen.
        if (!ui.startApp())
            return nullptr;
        QQuickItem *card = QmlHarness::findItem(ui.dashboard(), "phoneCard");
        auto *cardState = card->property("stateObject").value<SearchbarCardState *>();
        // The country codes come from a request of their own, so the typing waits until the card
        // has finished loading them.
        if (!QTest::qWaitFor([&] { return !cardState->loadingCodes(); }, 10000))
            return nullptr;
        QQuickItem *field = item(card, "inputField");
        ui.click(field);
        // Typed keys go to the item with focus, and the click may not have moved it yet.
        if (!QTest::qWaitFor([&] { return field->hasActiveFocus(); }, 5000))
            return nullptr;
        ui.typeText("7700900123");
        ui.click(item(card, "submitButton"));
        QQuickItem *screen = nullptr;
        // The order of the conditions matters: until the new page is on top, topScreen() gives
        // another screen, so objectName is checked before anything that only the phone report has.
        // The lambda looks the screen up again on each try.
        const bool settled = QTest::qWaitFor(
            [&] {
                screen = topScreen(ui);
                return screen && screen->objectName() == "phoneReport"
                    && !screen->property("stateObject").value<QObject *>()->property("loading").toBool()
                    && voteState(screen)->available() == withToken && !voteState(screen)->busy()
                    && QmlHarness::stacksSettled(ui.window()->contentItem());
            },
            10000);
        // After a timeout the variable may still point to some screen, so the result of the wait
        // decides, not the pointer.
        return settled ? screen : nullptr;
    }

    // A call made now and answered: whatever the screen sent before it has arrived.
    bool afterALaterCall()
    {
        // The flag is shared with the callback because the reply can come after this function has
        // timed out and returned, when a plain local would be gone.
        auto done = std::make_shared<bool>(false);
        client->checkVersion("1.1", this, [done](const ServiceResponse &) { *done = true; });
        return QTest::qWaitFor([done] { return *done; }, 10000);
    }

    // Call this before openReport(), because the row reads the token while the report opens.
    // Requests then carry it as "Token tok-123".
    void useToken()
    {
        tokens->outcome = ScriptedTokenStore::Outcome::Found;
        tokens->value = "tok-123";
    }

private Q_SLOTS:
    void initTestCase() { initTestApplication(); }

    // Runs before each test and each data row. A test changes a reply by calling on() again for
    // the same path, which then answers the requests that follow.
    void init()
    {
        startService();
        service->on("/api/list-country-codes",
                    jsonReply(200, R"({"success":"1","data":[{"country_code":"GB","isd_code":"44"}]})"));
        service->on("/api/check-phone-number", jsonReply(200, report(40)));
        service->on(
            "/api/spam-categories",
            jsonReply(
                200,
                R"({"success":"1","data":[{"id":"telemarketing","name":"Telemarketing"},{"id":"scam","name":"Scam"},{"id":"other","name":"Other"}]})"));
        // By default there is no earlier report, so with a token the row offers both report
        // buttons.
        service->on("/api/number-vote", jsonReply(200, vote("null")));
    }
    // Qt Test calls this even after a failed check has returned early from a test, so the service
    // is stopped in that case too.
    void cleanup() { stopService(); }

    void noRowWithoutAToken()
    {
        QmlHarness ui(services());
        QQuickItem *screen = openReport(ui, false);
        QVERIFY(screen);
        QVERIFY(visible(screen, "reportBox"));
        QVERIFY(tokens->reads > 0); // the row asked, and heard there is none
        // A request that must not be sent can't be waited for. Once this later call is answered,
        // an unwanted vote request would already be on the list checked below.
        QVERIFY(afterALaterCall());
        QVERIFY(!visible(screen, "voteRow"));
        QVERIFY(!voteState(screen)->available());
        QVERIFY(service->requestsTo("/api/number-vote").isEmpty());
        // The report's own request is as it always was: no token on it.
        QVERIFY(!service->requestsTo("/api/check-phone-number").first().hasHeader("Authorization"));
    }

    void reportAsSpamThroughTheDialog()
    {
        useToken();
        QmlHarness ui(services());
        QQuickItem *screen = openReport(ui);
        QVERIFY(screen);
        QTRY_VERIFY(visible(screen, "voteRow"));
        // Opening the report reads the vote exactly once, with the number in national form and the
        // country as a separate field.
        QCOMPARE(service->requestsTo("/api/number-vote").size(), 1);
        QCOMPARE(service->requestsTo("/api/number-vote").first().body, QByteArray(sentFields));
        QCOMPARE(service->requestsTo("/api/number-vote").first().header("Authorization"), QByteArray("Token tok-123"));
        QVERIFY(!service->requestsTo("/api/check-phone-number").first().hasHeader("Authorization"));
        QVERIFY(visible(screen, "reportSpamButton"));
        QVERIFY(visible(screen, "notSpamButton"));
        QVERIFY(!visible(screen, "voteText"));
        QCOMPARE(text(screen, "row:Spam Score"), QStringLiteral("40"));

        // Both replies are in place before the click. The screen already shows 40, so a later 75
        // can only come from a second fetch.
        service->on("/api/report-number", jsonReply(200, vote(R"({"category":"scam","name":"Scam"})")));
        service->on("/api/check-phone-number", jsonReply(200, report(75)));
        ui.click(item(screen, "reportSpamButton"));
        // A popup's content is placed in the window's overlay, not under the screen, so the dialog
        // is reached through the row's property and its items are searched from its contentItem.
        QObject *dialog = item(screen, "voteRow")->property("reportDialog").value<QObject *>();
        QTRY_VERIFY(dialog->property("opened").toBool());
        auto *content = dialog->property("contentItem").value<QQuickItem *>();
        // The category items are built from a fetched list, so they may appear after the dialog
        // has opened.
        QTRY_VERIFY(item(content, "category:scam"));
        QCOMPARE(item(content, "category:scam")->property("text").toString(), QStringLiteral("Scam"));
        QVERIFY(!item(content, "sendReportButton")->isEnabled()); // nothing chosen yet
        // Capture starts only now, so that the first captured line belongs to sending the report
        // and not to opening the screen or dialog.
        StdoutCapture out;
        ui.click(item(content, "category:scam"));
        QTRY_VERIFY(item(content, "sendReportButton")->isEnabled());
        ui.click(item(content, "sendReportButton"));

        QTRY_COMPARE(text(screen, "voteText"), QStringLiteral("You reported this number: Scam"));
        const auto sent = service->requestsTo("/api/report-number");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().body, QByteArray(sentFields) + "&category=scam");
        QCOMPARE(sent.first().header("Authorization"), QByteArray("Token tok-123"));
        QCOMPARE(sent.first().header("Content-Type"), QByteArray("application/x-www-form-urlencoded; charset=utf-8"));
        // The report is fetched again and drawn with the new score, without the indicator between.
        QTRY_COMPARE(text(screen, "row:Spam Score"), QStringLiteral("75"));
        // One fetch for opening the report and one after the vote.
        QCOMPARE(service->requestsTo("/api/check-phone-number").size(), 2);
        QVERIFY(!service->requestsTo("/api/check-phone-number").last().hasHeader("Authorization"));
        QVERIFY(visible(screen, "withdrawButton"));
        QVERIFY(!visible(screen, "reportSpamButton"));
        // The order is fixed: the action, the status, the body, the outcome. value() gives an
        // empty string for a missing line, so short output fails the comparison instead of reading
        // past the end.
        const QStringList lines = out.lines();
        QCOMPARE(lines.value(0), QStringLiteral("Reporting number 7700900123 (GB) as scam"));
        QCOMPARE(lines.value(1), QStringLiteral("Response status code: 200"));
        QVERIFY(lines.value(2).startsWith("Response body: {\"success\":\"1\""));
        QCOMPARE(lines.value(3), QStringLiteral("number reported successfully"));
        for (const QString &line : lines)
            QVERIFY2(!line.contains("tok-123"), qPrintable(line));
    }

    void notSpamThenWithdraw()
    {
        useToken();
        QmlHarness ui(services());
        QQuickItem *screen = openReport(ui);
        QVERIFY(screen);
        QTRY_VERIFY(visible(screen, "notSpamButton"));
        // This button needs no dialog: the click itself sends the category not_spam.
        service->on("/api/report-number", jsonReply(200, vote(R"({"category":"not_spam","name":"Not spam"})")));
        service->on("/api/check-phone-number", jsonReply(200, report(12)));
        ui.click(item(screen, "notSpamButton"));
        QTRY_COMPARE(text(screen, "voteText"), QStringLiteral("You reported this number: Not spam"));
        QCOMPARE(service->requestsTo("/api/report-number").first().body, QByteArray(sentFields) + "&category=not_spam");
        QTRY_COMPARE(text(screen, "row:Spam Score"), QStringLiteral("12"));

        service->on("/api/withdraw-number-report", jsonReply(200, vote("null")));
        // The scores go 40, 12, 40, so each change on the screen shows that a new fetch was made
        // and drawn.
        service->on("/api/check-phone-number", jsonReply(200, report(40)));
        StdoutCapture out;
        ui.click(item(screen, "withdrawButton"));
        QTRY_VERIFY(visible(screen, "reportSpamButton"));
        QVERIFY(!visible(screen, "voteText"));
        const auto sent = service->requestsTo("/api/withdraw-number-report");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().body, QByteArray(sentFields));
        QCOMPARE(sent.first().header("Authorization"), QByteArray("Token tok-123"));
        QTRY_COMPARE(text(screen, "row:Spam Score"), QStringLiteral("40"));
        // Opening, voting and withdrawing each fetch the report once.
        QCOMPARE(service->requestsTo("/api/check-phone-number").size(), 3);
        QCOMPARE(out.lines().value(0), QStringLiteral("Withdrawing the report on number 7700900123 (GB)"));
        // The outcome is printed after the reply, so this line is waited for, and out.lines() is
        // read again on each try.
        QTRY_COMPARE(out.lines().value(3), QStringLiteral("report withdrawn successfully"));
    }

    void anEarlierReportIsShown()
    {
        useToken();
        // This must replace the default before the screen opens, since the vote is read then and
        // nothing is clicked afterwards.
        service->on("/api/number-vote", jsonReply(200, vote(R"({"category":"telemarketing","name":"Telemarketing"})")));
        QmlHarness ui(services());
        QQuickItem *screen = openReport(ui);
        QVERIFY(screen);
        QTRY_COMPARE(text(screen, "voteText"), QStringLiteral("You reported this number: Telemarketing"));
        QVERIFY(visible(screen, "withdrawButton"));
        QVERIFY(!visible(screen, "notSpamButton"));
    }

    void aFailureChangesNothing_data()
    {
        // clang-format off
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("cut");
        // The message on the screen has to start with this text; it need not equal it.
        QTest::addColumn<QString>("shown");
        // The service's own message is shown in preference to one made from the status 429.
        QTest::newRow("limit reached") << 429 << QByteArray("{\"success\":\"0\",\"message\":\"You have reached today's limit of 50 reports; try again tomorrow.\"}") << false << "You have reached today's limit of 50 reports; try again tomorrow.";
        // With no message in the body, a fixed text takes its place.
        QTest::newRow("refused, no message") << 200 << QByteArray(R"({"success":"0"})") << false << "The service refused the request";
        // A body that is not JSON is reported by its status, not as a parsing error.
        QTest::newRow("server error, not JSON") << 502 << QByteArray("<html>bad gateway</html>") << false << "Server error: 502";
        // A vote may be null or an object; the number 5 is neither.
        QTest::newRow("vote not an object") << 200 << QByteArray(R"({"success":"1","data":{"vote":5}})") << false << "Error: the report is not an object";
        // Here data is an array and has no vote at all, which is an error, unlike "vote":null,
        // which is a valid answer.
        QTest::newRow("no vote in the reply") << 200 << QByteArray(R"({"success":"1","data":[]})") << false << "Error: the reply holds no report";
        // The rest of this message depends on the network layer, so only its start is compared.
        QTest::newRow("connection cut") << 200 << QByteArray(R"({"success":"1"})") << true << "Error: ";
        // clang-format on
    }
    void aFailureChangesNothing()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, cut);
        QFETCH(QString, shown);
        useToken();
        QmlHarness ui(services());
        QQuickItem *screen = openReport(ui);
        QVERIFY(screen);
        QTRY_VERIFY(visible(screen, "notSpamButton"));
        FakeService::Response reply = jsonReply(status, body);
        if (cut)
            reply.dropAfterBytes = 0;
        // Only the report request fails. The screen has already opened with the normal replies, so
        // the row has a good state to keep.
        service->on("/api/report-number", reply);
        StdoutCapture out;
        ui.click(item(screen, "notSpamButton"));
        QTRY_VERIFY(visible(screen, "voteMessage"));
        QVERIFY2(text(screen, "voteMessage").startsWith(shown), qPrintable(text(screen, "voteMessage")));
        QVERIFY(!visible(screen, "voteText"));
        QVERIFY(visible(screen, "notSpamButton"));
        QVERIFY(afterALaterCall());
        // The one request is the fetch made on opening. The later call above gives a wrong second
        // fetch time to arrive before the count.
        QCOMPARE(service->requestsTo("/api/check-phone-number").size(), 1); // no second fetch
        QVERIFY(out.lines().last().startsWith("Error: "));
    }

    void cancelSendsNothing()
    {
        useToken();
        QmlHarness ui(services());
        QQuickItem *screen = openReport(ui);
        QVERIFY(screen);
        QTRY_VERIFY(visible(screen, "reportSpamButton"));
        ui.click(item(screen, "reportSpamButton"));
        QObject *dialog = item(screen, "voteRow")->property("reportDialog").value<QObject *>();
        QTRY_VERIFY(dialog->property("opened").toBool());
        auto *content = dialog->property("contentItem").value<QQuickItem *>();
        QTRY_VERIFY(item(content, "category:other"));
        // A category is chosen before cancelling, so the test covers dropping a choice that could
        // have been sent.
        ui.click(item(content, "category:other"));
        QTRY_VERIFY(item(content, "sendReportButton")->isEnabled());
        ui.click(item(content, "cancelReportButton"));
        // A popup stays visible while it is closing, so waiting for visible to turn false means it
        // is fully closed before it is opened again.
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(afterALaterCall());
        QVERIFY(service->requestsTo("/api/report-number").isEmpty());
        QCOMPARE(service->requestsTo("/api/check-phone-number").size(), 1);
        QVERIFY(visible(screen, "reportSpamButton"));

        // Opened again: the categories are not asked for twice, and nothing stays chosen.
        ui.click(item(screen, "reportSpamButton"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        // The button was enabled before the cancel, so finding it disabled shows that the choice
        // of "other" was cleared.
        QVERIFY(!item(content, "sendReportButton")->isEnabled());
        QCOMPARE(service->requestsTo("/api/spam-categories").size(), 1);
    }

    void theCategoriesAreBounded()
    {
        useToken();
        // Three entries that must be skipped: an id one character over the limit, an object
        // without an id, and a number in place of an object.
        QJsonArray data{
            QJsonObject{{"id", QString(NumberVoteState::maxCategoryIdLength + 1, 'x')}, {"name", "Too long"}},
            QJsonObject{{"name", "No id"}}, 7};
        // With these 150 usable entries the list holds 153, more than the row may keep.
        for (int i = 0; i < 150; ++i)
            data.append(QJsonObject{{"id", QStringLiteral("c%1").arg(i)}, {"name", QStringLiteral("C%1").arg(i)}});
        const QByteArray list = QJsonDocument(QJsonObject{{"success", "1"}, {"data", data}}).toJson();
        service->on("/api/spam-categories", jsonReply(200, list));
        QmlHarness ui(services());
        QQuickItem *screen = openReport(ui);
        QVERIFY(screen);
        ui.click(item(screen, "reportSpamButton"));
        QTRY_VERIFY(!voteState(screen)->categoriesLoading());
        const QVariantList kept = voteState(screen)->categories();
        QCOMPARE(kept.size(), NumberVoteState::maxCategories);
        // The first kept entry is c0, so the three bad ones are gone. They don't use up places
        // either: if they counted towards the limit, the last entry would be C96 and not C99.
        QCOMPARE(kept.first().toMap().value("id").toString(), QStringLiteral("c0"));
        QCOMPARE(kept.last().toMap().value("name").toString(), QStringLiteral("C99"));
    }

    void theRowIsAccessible()
    {
        useToken();
        QmlHarness ui(services());
        QQuickItem *screen = openReport(ui);
        QVERIFY(screen);
        QTRY_VERIFY(visible(screen, "notSpamButton"));
        service->on("/api/report-number", jsonReply(200, vote(R"({"category":"not_spam","name":"Not spam"})")));
        // These are the names a screen reader gets, not the object names used in the other tests.
        for (const char *name : {"Report as spam", "Not spam"}) {
            QQuickItem *button = QmlHarness::findAccessible(screen, name);
            QVERIFY2(button, name);
            QCOMPARE(QmlHarness::accessible(button)->role(), QAccessible::Button);
        }
        // The press goes through the accessibility interface without a mouse click, and must send
        // the report just the same.
        QAccessibleInterface *notSpam = QmlHarness::accessible(QmlHarness::findAccessible(screen, "Not spam"));
        QVERIFY(notSpam->actionInterface());
        notSpam->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_COMPARE(service->requestsTo("/api/report-number").size(), 1);
        // Withdraw appears once the reply has been handled, so the changed row can be found by its
        // accessible name too.
        QTRY_VERIFY(QmlHarness::findAccessible(screen, "Withdraw"));
    }
};

// Supplies main(), which creates the application object and runs the private slots as tests. The
// moc include below is needed because a class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_MAIN(TestNumberVotes)
#include "tst_numbervotes.moc"
