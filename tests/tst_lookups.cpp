/*
 * Drives the search cards and the report screens they open against a scripted service, and checks
 * what the user sees and what the service was sent. Some tests act on a state object alone, others
 * click and type in a whole QML window. Before each test function or data row, init() starts a
 * service with a country code list, and a test that needs another reply registers it before it
 * starts the app or completes the state. A held reply keeps a screen in its loading state until
 * the test releases it, so that tests of loading, time limits and screens closed early don't
 * depend on timing.
 */
#include "app/screens/searchbarcardstate.h"
#include "app/screens/searchemailscreenstate.h"
#include "core/serviceclient.h"
#include "qmlharness.h"
#include "scriptedtokenstore.h"
#include "servicefixture.h"
#include "stdoutcapture.h"
#include "temppreferences.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace rovuder;

class TestLookups : public ServiceTest
{
    Q_OBJECT

    static QByteArray codesReply()
    {
        // The order of the entries matters to the tests: GB comes first, so a successful load
        // selects "44", and US stands before CA, which shares the code "1" with it.
        return R"({"success":"1","data":[{"country_code":"GB","isd_code":"44"},{"country_code":"US","isd_code":"1"},)"
               R"({"country_code":"CA","isd_code":"1"},{"country_code":"IN","isd_code":"91"}]})";
    }

    // An item that isn't found gives a text such as "<no errorLine>" instead of a null
    // dereference, so the comparison in the caller fails with the name of what was missing.
    static QString text(QQuickItem *root, const QString &objectName)
    {
        QQuickItem *item = QmlHarness::findItem(root, objectName);
        return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
    }
    static bool shows(QQuickItem *root, const QString &wanted)
    {
        // Visibility here includes that of the parents, so a text on a hidden page doesn't count.
        // The class check keeps to plain text items: an input field that happens to hold the
        // wanted text is no proof that a screen displays it.
        for (QQuickItem *item : QmlHarness::allItems(root)) {
            if (item->isVisible() && item->property("text").toString() == wanted && item->inherits("QQuickText"))
                return true;
        }
        return false;
    }
    // Each expectation: "name=text" (that item shows exactly this text), "name^start" (its text
    // begins so), or a text that some visible item shows.
    static void expectShown(QQuickItem *screen, const QStringList &expected)
    {
        // The '=' form is tried first, so an entry holding both signs counts as an exact match.
        // QCOMPARE and QVERIFY2 return from this helper alone: a failure skips the expectations
        // that are left, while the calling test carries on and is still marked as failed.
        for (const QString &e : expected) {
            if (e.contains('=')) {
                // Only the first '=' separates, so the expected text may hold more of them:
                // "row:Name=Zoë Ørsted" asks the item "row:Name" for "Zoë Ørsted". This comparison
                // has to come before the visibility check, because it fails and returns when the
                // item doesn't exist, which the next line would dereference.
                QCOMPARE(text(screen, e.section('=', 0, 0)), e.section('=', 1));
                QVERIFY2(QmlHarness::findItem(screen, e.section('=', 0, 0))->isVisible(), qPrintable(e));
            } else if (e.contains('^')) {
                // Used where only the start of the text is fixed: "failureText^Error: " accepts
                // whatever detail follows the prefix.
                QVERIFY2(text(screen, e.section('^', 0, 0)).startsWith(e.section('^', 1)),
                         qPrintable(text(screen, "failureText")));
            } else {
                QVERIFY2(shows(screen, e), qPrintable(e));
            }
        }
    }

    static QQuickItem *card(QmlHarness &ui, const char *name) { return QmlHarness::findItem(ui.dashboard(), name); }
    static SearchbarCardState *cardState(QQuickItem *card)
    {
        return card->property("stateObject").value<SearchbarCardState *>();
    }
    static QQuickItem *topScreen(QmlHarness &ui)
    {
        // The stack's current item changes as soon as a page is pushed or popped, while the pages
        // may still be sliding. Callers therefore also wait for stacksSettled() before they click
        // on the result.
        QQuickItem *stack = QmlHarness::findItem(ui.window()->contentItem(), "mainStack");
        return stack->property("currentItem").value<QQuickItem *>();
    }

    void typeInto(QmlHarness &ui, QQuickItem *cardItem, const QString &text)
    {
        // The keys carry no target of their own, so the field must have the focus before typing
        // starts; if it doesn't get it, the helper returns without typing. Old text is cleared
        // through the property, which makes the result exactly the given text rather than an
        // addition to it.
        QQuickItem *field = QmlHarness::findItem(cardItem, "inputField");
        ui.click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        field->setProperty("text", QString());
        ui.typeText(text);
    }

    // Starts the app, submits input on one of the cards and waits for the report to settle.
    QQuickItem *openReport(QmlHarness &ui, const char *cardName, const QString &input)
    {
        // This helper returns a pointer, so it can't use QVERIFY, which returns nothing. It
        // reports each failure as nullptr, and callers have to check that before they use the
        // screen.
        if (!ui.startApp())
            return nullptr;
        QQuickItem *c = card(ui, cardName);
        // The phone card hides its input field while the codes load, and a number can only be
        // matched to a country once they are there, so nothing is typed before that.
        if (!QTest::qWaitFor([&] { return !cardState(c)->loadingCodes(); }, 10000))
            return nullptr;
        typeInto(ui, c, input);
        ui.click(QmlHarness::findItem(c, "submitButton"));
        QQuickItem *screen = nullptr;
        const bool settled = QTest::qWaitFor(
            [&] {
                // The top screen is read again at each poll because the submit replaces it. The
                // name is tested before the state object is touched, so the dashboard, still on
                // top at first, is passed over without asking it for a loading state. The ten
                // seconds must stay longer than any service time limit a test sets, such as the
                // 1.5 s of the silent service.
                screen = topScreen(ui);
                return screen && screen->objectName().endsWith("Report")
                    && !screen->property("stateObject").value<QObject *>()->property("loading").toBool()
                    && QmlHarness::stacksSettled(ui.window()->contentItem());
            },
            10000);
        return settled ? screen : nullptr;
    }

    // A call made now and answered: what the client received before it has been handled.
    bool afterALaterCall()
    {
        service->on("/api/check-version", jsonReply(200, R"({"success":"1"})"));
        // The flag is shared between this function and the callback because the wait may give up
        // first: a reply that comes after that still writes to a live bool, not to a stack
        // variable that is gone.
        auto done = std::make_shared<bool>(false);
        client->checkVersion("1.1", this, [done](const ServiceResponse &) { *done = true; });
        return QTest::qWaitFor([done] { return *done; }, 10000);
    }

private Q_SLOTS:
    void initTestCase() { initTestApplication(); }

    void init()
    {
        // Qt Test calls init() and cleanup() around every data row, so requests counted in one row
        // can't leak into the next. The service has to run before a reply can be registered with
        // it.
        startService();
        service->on("/api/list-country-codes", jsonReply(200, codesReply()));
    }
    void cleanup() { stopService(); }

    void phoneValidation_data()
    {
        // clang-format off
        QTest::addColumn<QString>("dialCode");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("message");
        // The rows fix the order of the checks: empty first, then digits, then length. "1 2" is
        // also too short, yet it has to give the digits message.
        QTest::newRow("empty") << "+1" << "" << "Phone number cannot be empty.";
        QTest::newRow("spaces") << "+1" << "0770 090" << "Phone number must contain digits only.";
        QTest::newRow("hyphen") << "+1" << "555-1234" << "Phone number must contain digits only.";
        QTest::newRow("brackets") << "+1" << "(555)1234" << "Phone number must contain digits only.";
        QTest::newRow("leading plus") << "+1" << "+4477009" << "Phone number must contain digits only.";
        QTest::newRow("letters") << "+1" << "55512ab" << "Phone number must contain digits only.";
        // These are digits to Unicode, and so to QChar::isDigit(), but must be refused: only 0 to
        // 9 count.
        QTest::newRow("non-ASCII digits") << "+1" << "١٢٣٤٥٦٧" << "Phone number must contain digits only.";
        // A regular expression that ends in "$" also matches before a final line break, so this
        // row catches a check anchored that way.
        QTest::newRow("trailing line break") << "+1" << "1234567\n" << "Phone number must contain digits only.";
        QTest::newRow("short digits beat length") << "+1" << "1 2" << "Phone number must contain digits only.";
        // The length rule counts the dial code and the number together and wants at least 8
        // characters, with the plus sign counted as one. "+1" with 5 digits makes 7 and fails, and
        // with 6 makes 8 and passes; "44" behaves the same, while "1" needs 7 digits to reach 8.
        QTest::newRow("+1 and 5 digits") << "+1" << "12345" << "Invalid phone number";
        QTest::newRow("+1 and 6 digits") << "+1" << "123456" << "";
        QTest::newRow("two-character code, 6 digits") << "44" << "123456" << "";
        QTest::newRow("two-character code, 5 digits") << "44" << "12345" << "Invalid phone number";
        QTest::newRow("one-character code, 6 digits") << "1" << "123456" << "Invalid phone number";
        QTest::newRow("one-character code, 7 digits") << "1" << "1234567" << "";
        // clang-format on
    }
    void phoneValidation()
    {
        QFETCH(QString, dialCode);
        QFETCH(QString, input);
        QFETCH(QString, message);
        SearchbarCardState state;
        // The state needs no service for this: validation depends only on the mode, the dial code
        // and the text. The mode must be set, since a fresh state validates e-mail addresses, as
        // emailValidation() relies on.
        state.setPhoneMode(true);
        state.setSelectedDialCode(dialCode);
        QCOMPARE(state._validateInput(input), message);
    }

    void emailValidation_data()
    {
        // clang-format off
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << "" << "Email cannot be empty";
        // This text has two faults, no "@" and a space, and the missing "@" is reported first.
        // Spaces are looked at next, and the general pattern comes last.
        QTest::newRow("no at, with space") << "john doe" << "Email must contain \"@\"";
        QTest::newRow("leading space") << " john@example.com" << "Email cannot contain spaces";
        QTest::newRow("trailing space") << "john@example.com " << "Email cannot contain spaces";
        QTest::newRow("no dot after at") << "john@example" << "Enter a valid email address";
        // The last part of the domain has bounds on both sides: one letter and eight letters are
        // refused, seven are accepted further down.
        QTest::newRow("one-letter end") << "john@example.c" << "Enter a valid email address";
        // A plus sign before the "@" is legal in mail addresses in general, but this card refuses
        // it, and the row holds it to that.
        QTest::newRow("plus before at") << "john+news@example.com" << "Enter a valid email address";
        QTest::newRow("eight-letter end") << "john@example.abcdefgh" << "Enter a valid email address";
        QTest::newRow("non-ASCII letter") << "zoë@example.com" << "Enter a valid email address";
        QTest::newRow("trailing line break") << "john@example.com\n" << "Enter a valid email address";
        QTest::newRow("two at signs") << "a@b@example.com" << "Enter a valid email address";
        QTest::newRow("plain") << "john@example.com" << "";
        QTest::newRow("groups both sides") << "john.q-public_2@mail.eu-west.example.museum" << "";
        QTest::newRow("seven-letter end") << "a@b.abcdefg" << "";
        // clang-format on
    }
    void emailValidation()
    {
        QFETCH(QString, input);
        QFETCH(QString, message);
        SearchbarCardState state;
        QCOMPARE(state._validateInput(input), message);
    }

    void aMillionDigitsAreValidatedAtOnce()
    {
        SearchbarCardState state;
        state.setPhoneMode(true);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(state._validateInput(QString(1'000'000, '7')), QString());
        // The wrong character stands at the very end, so the check has to go through the whole
        // million before it can answer. The line above shows that there is no upper limit on the
        // length of a number.
        QCOMPARE(state._validateInput(QString(1'000'000, '7') + 'x'),
                 QStringLiteral("Phone number must contain digits only."));
        // Linear work takes milliseconds; anything quadratic in the length would take hours.
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
    }

    void aMillionDigitsPastedIntoTheField()
    {
        service->on("/api/check-phone-number", jsonReply(200, R"({"success":"1","prepared_data":{}})"));
        QmlHarness ui(services());
        QVERIFY(ui.startApp());
        QQuickItem *phone = card(ui, "phoneCard");
        QTRY_VERIFY(!cardState(phone)->loadingCodes());
        QQuickItem *field = QmlHarness::findItem(phone, "inputField");
        ui.click(field);
        // The text goes through the clipboard and the field's own paste, not through the text
        // property, so a length limit on the field would cut it and the size check would notice.
        QGuiApplication::clipboard()->setText(QString(1'000'000, '5'));
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(ui.window(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(field->property("text").toString().size(), 1'000'000);
        qInfo() << "paste:" << timer.elapsed() << "ms";
        ui.click(QmlHarness::findItem(phone, "submitButton"));
        QTRY_COMPARE(topScreen(ui)->objectName(), QStringLiteral("phoneReport"));
        QTRY_VERIFY(QmlHarness::stacksSettled(ui.window()->contentItem()));
        QTRY_VERIFY(QmlHarness::findItem(topScreen(ui), "reportBox")->isVisible());
        // The spy must exist before the update is asked for, or a quick frame could be missed.
        // Waiting for the frame puts the drawing of the report into the measured time as well.
        QSignalSpy drawn(ui.window(), &QQuickWindow::frameSwapped);
        ui.window()->update();
        QVERIFY(drawn.wait());
        qInfo() << "paste, validation and opening the report:" << timer.elapsed() << "ms";
        // The whole number goes to the service; the screen shows its start.
        QTRY_COMPARE(service->requestsTo("/api/check-phone-number").size(), 1);
        // Digits need no percent-encoding, so each takes one byte: 1,000,000 plus the 29
        // characters of the fixed part. GB is there because the first entry of the list is the
        // selected one.
        QCOMPARE(service->requestsTo("/api/check-phone-number").first().body.size(),
                 qsizetype(1'000'000 + strlen("country_code=GB&phone_number=")));
        const QString shown = text(topScreen(ui), "row:Phone Number");
        // The row shows the first 2000 characters and one ellipsis, U+2026, which makes 2001.
        QCOMPARE(shown.size(), 2001);
        QVERIFY(shown.endsWith(QChar(0x2026)));
        // Generous for a sanitized build; a release build takes well under a second.
        QVERIFY(timer.elapsed() < 15000);
    }

    void dialCodesFetch_data()
    {
        // clang-format off
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("log");
        QTest::addColumn<int>("codes");
        QTest::newRow("success") << 200 << codesReply() << "" << 4;
        // Success is the string "1" and nothing else: the number 1 counts as a refusal, and the
        // message is logged even though a data list is present.
        QTest::newRow("success as a number") << 200 << QByteArray(R"({"success":1,"message":"Try later","data":[]})") << "Failed to load country codes: Try later" << 0;
        QTest::newRow("refused without message") << 200 << QByteArray(R"({"success":"0"})") << "Failed to load country codes: null" << 0;
        QTest::newRow("non-200") << 503 << QByteArray("{}") << "Failed to load country codes. Status code: 503" << 0;
        QTest::newRow("non-JSON") << 200 << QByteArray("<html>") << "Error fetching country codes: " << 0;
        // One bad entry discards the whole list. The GB entry before it is complete, and still no
        // code is kept.
        QTest::newRow("an item lacks a field") << 200 << QByteArray(R"({"success":"1","data":[{"country_code":"GB","isd_code":"44"},{"country_code":"FR"}]})") << "Error fetching country codes: " << 0;
        QTest::newRow("a code that is a number") << 200 << QByteArray(R"({"success":"1","data":[{"country_code":"GB","isd_code":44}]})") << "Error fetching country codes: " << 0;
        // clang-format on
    }
    void dialCodesFetch()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, log);
        QFETCH(int, codes);
        service->on("/api/list-country-codes", jsonReply(status, body));
        // The capture has to start before the fetch, so that it holds each line the fetch prints.
        // Success must print nothing and each failure exactly one line.
        StdoutCapture out;
        ServicesScope scope(services());
        SearchbarCardState state;
        // The state is given its services before componentComplete(), which starts the fetch.
        scope.adopt(&state);
        state.setPhoneMode(true);
        state.componentComplete();
        // No event loop has run since the request was made, so the reply can't have been handled
        // yet and the state has to report that it is loading.
        QVERIFY(state.loadingCodes());
        QTRY_VERIFY(!state.loadingCodes());
        QCOMPARE(state.dialCodes().size(), codes);
        const QStringList lines = out.lines();
        if (log.isEmpty()) {
            QVERIFY(lines.isEmpty());
            QCOMPARE(state.selectedDialCode(), QStringLiteral("44"));
            QCOMPARE(state.dialCodes().first().toMap().value("label").toString(), QStringLiteral("+(44) GB"));
        } else {
            QCOMPARE(lines.size(), 1);
            // Only the start is compared, since the text after "Error fetching country codes: " is
            // the detail of the particular error.
            QVERIFY2(lines.first().startsWith(log), qPrintable(lines.first()));
            // After a failed load the selection stays at "+1", with the plus sign, whereas codes
            // from the service come without one.
            QCOMPARE(state.selectedDialCode(), QStringLiteral("+1"));
        }
        QCOMPARE(service->requests.size(), 1);
    }

    void duplicatesHandOnTheFirstEntry()
    {
        ServicesScope scope(services());
        SearchbarCardState state;
        scope.adopt(&state);
        state.setPhoneMode(true);
        state.componentComplete();
        QTRY_VERIFY(!state.loadingCodes());
        QSignalSpy navigate(&state, &SearchbarCardState::navigate);
        // The selection holds only the code, not the country, so the submit looks up the first
        // entry with "1" and hands on US. Seven digits are needed for the number to pass the
        // length check with a one-character code.
        state.setSelectedDialCode("1"); // as if the user picked CA, the second "1"
        state._handleSubmit("5551234");
        QCOMPARE(navigate.size(), 1);
        QCOMPARE(navigate.first(), (QVariantList{"US", "5551234"}));
    }

    void noMatchingCodeOpensNothingAndSaysWhy()
    {
        service->on("/api/list-country-codes", jsonReply(500, "{}"));
        ServicesScope scope(services());
        SearchbarCardState state;
        scope.adopt(&state);
        state.setPhoneMode(true);
        state.componentComplete();
        QTRY_VERIFY(!state.loadingCodes());
        // With the fallback code "+1" this makes 4 characters, which is too short. The error it
        // leaves lets the next submit show that a valid number clears it.
        state._handleSubmit("12");
        QCOMPARE(state.inputError(), QStringLiteral("Invalid phone number"));
        // The capture and the spy are set up only now, so they see the second submit alone. Its
        // number is valid, 2 + 7 characters, but the list is empty and no country matches: nothing
        // opens and one line says so.
        StdoutCapture out;
        QSignalSpy navigate(&state, &SearchbarCardState::navigate);
        state._handleSubmit("1234567");
        QCOMPARE(state.inputError(), QString());
        QCOMPARE(navigate.size(), 0);
        QCOMPARE(out.lines().size(), 1);
    }

    void capitalize()
    {
        // Empty text stands for a missing value and becomes "N/A". Otherwise only the first
        // character changes, so a text that starts with a bracket stays as it is, and a non-ASCII
        // first letter is raised too.
        QCOMPARE(SearchEmailScreenState::capitalize(""), QStringLiteral("N/A"));
        QCOMPARE(SearchEmailScreenState::capitalize("valid"), QStringLiteral("Valid"));
        QCOMPARE(SearchEmailScreenState::capitalize("Valid"), QStringLiteral("Valid"));
        QCOMPARE(SearchEmailScreenState::capitalize("[mx.a.com]"), QStringLiteral("[mx.a.com]"));
        QCOMPARE(SearchEmailScreenState::capitalize("éclair"), QStringLiteral("Éclair"));
    }

    void theCardsOnTheDashboard()
    {
        // Holding the reply keeps the phone card in its loading state for as long as the checks
        // below need. It must be registered before startApp(), which is when the cards ask for the
        // codes.
        FakeService::Response codesLater = jsonReply(200, codesReply());
        codesLater.held = true;
        service->on("/api/list-country-codes", codesLater);
        QmlHarness ui(services());
        QVERIFY(ui.startApp());
        QQuickItem *email = card(ui, "emailCard");
        QQuickItem *phone = card(ui, "phoneCard");
        QCOMPARE(email->width(), 450.0);
        // Both cards are mapped to the scene, so their positions compare whatever their parents
        // are: the phone card begins to the right of where the 450 wide e-mail card ends.
        QVERIFY(phone->mapToScene({}).x() > email->mapToScene({}).x() + 450);

        // While the codes load: an indicator, the button still works.
        QVERIFY(QmlHarness::findItem(phone, "codesLoading")->isVisible());
        QVERIFY(!QmlHarness::findItem(phone, "inputField")->isVisible());
        QQuickItem *submit = QmlHarness::findItem(phone, "submitButton");
        QQuickItem *emailSubmit = QmlHarness::findItem(email, "submitButton");
        // At 1:1 the button gets half of the row, at 3:1 a quarter, hence twice the width of the
        // e-mail card's button until the codes arrive.
        QCOMPARE(submit->width(), emailSubmit->width() * 2); // 1:1 while loading, 3:1 after
        ui.click(submit);
        QCOMPARE(text(phone, "errorLine"), QStringLiteral("Phone number cannot be empty."));
        QVERIFY(cardState(phone)->loadingCodes());

        // The request may still be on its way. Releasing before the service holds it would let
        // nothing go, and the card would go on loading.
        QTRY_COMPARE(service->heldReplies("/api/list-country-codes"), 1);
        QCOMPARE(service->release("/api/list-country-codes"), 1);
        QTRY_VERIFY(!cardState(phone)->loadingCodes());
        QCOMPARE(submit->width(), emailSubmit->width());
        QQuickItem *codes = QmlHarness::findItem(phone, "dialCodes");
        QTRY_COMPARE(codes->property("displayText").toString(), QStringLiteral("+(44) GB"));
        QCOMPARE(codes->width(), 110.0);

        // The drop-down opens on the canvas colour with white labels.
        ui.click(codes);
        // A popup isn't a child item of its combo box, so a search from the card wouldn't find the
        // menu; it is reached through the control's properties.
        QObject *popup = codes->property("popup").value<QObject *>();
        QTRY_VERIFY(popup->property("opened").toBool());
        QQuickItem *menu = popup->property("background").value<QQuickItem *>();
        QCOMPARE(menu->property("color").value<QColor>(), QColor("#2196F3"));
        QQuickItem *item = QmlHarness::findAccessible(popup->property("contentItem").value<QQuickItem *>(), "+(91) IN");
        QVERIFY(item);
        ui.click(item);
        // The popup stays visible until its closing transition has ended, so this waits until it
        // no longer covers the cards that are used next.
        QTRY_VERIFY(!popup->property("visible").toBool());
        QCOMPARE(cardState(phone)->selectedDialCode(), QStringLiteral("91"));
        QCOMPARE(codes->property("displayText").toString(), QStringLiteral("+(91) IN"));

        // Enter submits the e-mail card only.
        typeInto(ui, phone, "12");
        // The message is still the one from the click on the empty field. Had Return submitted
        // "12" with the code 91, it would now say "Invalid phone number".
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QCOMPARE(text(phone, "errorLine"), QStringLiteral("Phone number cannot be empty."));
        typeInto(ui, email, "not an address");
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QCOMPARE(text(email, "errorLine"), QStringLiteral("Email must contain \"@\""));
        QVERIFY(QmlHarness::findItem(email, "errorLine")->isVisible());
        QCOMPARE(QmlHarness::findItem(email, "inputField")->property("maximumLength").toInt(), 100);
    }

    void phoneReport_data()
    {
        // clang-format off
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("expected"); // objectName=text, or a text shown anywhere
        // This row covers how each kind of value is shown: null and empty text become N/A, false
        // is a value and is shown, and 12.0 keeps its decimal. An address without its text reads
        // N/A, and one without a type gets the word "type".
        QTest::newRow("full report") << 200 << QByteArray(R"({"success":"1","prepared_data":{"name":"Zoë Ørsted","numberType":"mobile","carrier":"","dialingCode":44,"type":null,"spamType":false,"spamScore":12.0,"badges":["spam",2,true],"addresses":[{"address":"1 High St","type":"home"},{"type":"work"},{"address":"x"}]}})")
            << QStringList{"row:Phone Number=7700900123", "row:Country Code=GB", "row:Name=Zoë Ørsted", "row:Number Type=mobile",
                           "row:Carrier=N/A", "row:Dialing Code=44", "row:Type=N/A", "row:Spam Type=false", "row:Spam Score=12.0",
                           "chip:spam=spam", "chip:2=2", "chip:true=true", "Number Information",
                           "- 1 High St (home)", "- N/A (work)", "- x (type)"};
        // Trailing zeros go, but a fraction always keeps one decimal: 12.50 becomes 12.5. The
        // number 0 is a value, not a missing one, so the name shows 0.
        QTest::newRow("score 12.50, zero") << 200 << QByteArray(R"({"success":"1","prepared_data":{"spamScore":12.50,"name":0}})")
            << QStringList{"row:Spam Score=12.5", "row:Name=0", "badgesNone=None", "addressesNone=None"};
        QTest::newRow("empty prepared_data") << 200 << QByteArray(R"({"success":"1","prepared_data":{}})")
            << QStringList{"row:Phone Number=7700900123", "row:Country Code=GB", "row:Name=N/A", "row:Spam Score=N/A", "badgesNone=None", "addressesNone=None"};
        QTest::newRow("no prepared_data") << 200 << QByteArray(R"({"success":"1"})") << QStringList{"No data available."};
        QTest::newRow("success as a number") << 200 << QByteArray(R"({"success":1,"message":"Quota used up"})") << QStringList{"failureText=Quota used up"};
        QTest::newRow("refused without message") << 200 << QByteArray(R"({"success":"0"})") << QStringList{"failureText=Failed to verify number"};
        // An empty message isn't the same as none: a missing one gets the default text of the row
        // above, an empty one leaves the screen with "No data available."
        QTest::newRow("empty message") << 200 << QByteArray(R"({"success":"0","message":""})") << QStringList{"No data available."};
        QTest::newRow("server error") << 500 << QByteArray("{}") << QStringList{"failureText=Server error: 500"};
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << QStringList{"failureText^Error: "};
        QTest::newRow("prepared_data a list") << 200 << QByteArray(R"({"success":"1","prepared_data":[]})") << QStringList{"failureText^Error: "};
        QTest::newRow("message a number") << 200 << QByteArray(R"({"success":"0","message":5})") << QStringList{"failureText^Error: "};
        // clang-format on
    }
    void phoneReport()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, expected);
        // The reply is registered before the harness starts the app. openReport() leaves the dial
        // code at the first entry, which is where the GB in the expected body comes from.
        service->on("/api/check-phone-number", jsonReply(status, body));
        QmlHarness ui(services());
        QQuickItem *screen = openReport(ui, "phoneCard", "7700900123");
        QVERIFY(screen);
        QCOMPARE(screen->objectName(), QStringLiteral("phoneReport"));
        QCOMPARE(service->requestsTo("/api/check-phone-number").size(), 1);
        QCOMPARE(service->requestsTo("/api/check-phone-number").first().body,
                 QByteArray("country_code=GB&phone_number=7700900123"));
        QVERIFY(shows(screen, "Phone Verification"));
        expectShown(screen, expected);
    }

    void emailReport_data()
    {
        // clang-format off
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QStringList>("expected");
        // The status is compared without regard to case, so "VaLiD" earns the check mark while the
        // row keeps its spelling. The list of mail servers is shown in brackets without a capital,
        // and smtp_check is text here.
        QTest::newRow("valid") << 200 << QByteArray(R"({"success":"1","data":{"status":"VaLiD","result":"deliverable","mx_records":["mx1.a.com","mx2.a.com"],"smtp_server":"mx1.a.com","smtp_check":"true"}})")
            << "check" << QStringList{"detail:Status=VaLiD", "detail:Result=Deliverable", "detail:MX Records=[mx1.a.com, mx2.a.com]", "detail:SMTP Server=Mx1.a.com", "detail:SMTP Check=True"};
        QTest::newRow("empty data") << 200 << QByteArray(R"({"success":"1","data":{}})")
            << "close" << QStringList{"detail:Status=N/A", "detail:Result=N/A", "detail:MX Records=N/A", "detail:SMTP Server=N/A", "detail:SMTP Check=N/A"};
        // mx_records may be a list or a boolean, but smtp_check may not: the next row sends it as
        // a boolean and expects an error.
        QTest::newRow("invalid, mx true, empty texts") << 200 << QByteArray(R"({"success":"1","data":{"status":"invalid","mx_records":true,"result":""}})")
            << "close" << QStringList{"detail:Status=Invalid", "detail:MX Records=True", "detail:Result=N/A"};
        QTest::newRow("smtp_check a boolean") << 200 << QByteArray(R"({"success":"1","data":{"status":"valid","smtp_check":true}})") << "" << QStringList{"failureText^Error: "};
        QTest::newRow("success as a number") << 200 << QByteArray(R"({"success":1,"message":"Bad"})") << "" << QStringList{"failureText=API returned an error: Bad"};
        QTest::newRow("no message") << 200 << QByteArray(R"({"success":"0"})") << "" << QStringList{"failureText=API returned an error: Unknown error"};
        QTest::newRow("status 404") << 404 << QByteArray("{}") << "" << QStringList{"failureText=Failed to fetch data. Status Code: 404"};
        QTest::newRow("data missing") << 200 << QByteArray(R"({"success":"1"})") << "" << QStringList{"failureText^Error: "};
        // clang-format on
    }
    void emailReport()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, verdict);
        QFETCH(QStringList, expected);
        service->on("/api/check-email", jsonReply(status, body));
        QmlHarness ui(services());
        QQuickItem *screen = openReport(ui, "emailCard", "zoe.o@example.com");
        QVERIFY(screen);
        QCOMPARE(screen->objectName(), QStringLiteral("emailReport"));
        QVERIFY(shows(screen, "Email Details"));
        QQuickItem *animation = QmlHarness::findItem(screen, "verdict");
        // An empty verdict marks the rows that end in a failure text. The item must exist there as
        // well, only hidden.
        if (verdict.isEmpty()) {
            QVERIFY(!animation->isVisible());
        } else {
            QVERIFY(animation->isVisible());
            QCOMPARE(animation->property("source").toUrl().fileName(), verdict + ".gif");
            QCOMPARE(animation->width(), 100.0);
        }
        expectShown(screen, expected);
    }

    // A service that never answers: the report ends, past the time limit, in what any transport
    // failure shows, and the client has left the connection.
    void aSilentServiceEndsTheReport_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("card");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("input");
        QTest::newRow("phone") << QByteArray("phoneCard") << QByteArray("/api/check-phone-number") << "7700900123";
        QTest::newRow("email") << QByteArray("emailCard") << QByteArray("/api/check-email") << "zoe.o@example.com";
        // clang-format on
    }
    void aSilentServiceEndsTheReport()
    {
        QFETCH(QByteArray, card);
        QFETCH(QByteArray, path);
        QFETCH(QString, input);
        // The service from init() is replaced by one with a limit of 1.5 s, which keeps the test
        // short and inside the wait of openReport(). The new service knows no replies, so the
        // country codes have to be registered again.
        stopService();
        startService(std::chrono::milliseconds(1500));
        service->on("/api/list-country-codes", jsonReply(200, codesReply()));
        // One body serves both endpoints, with prepared_data for the phone report and data for the
        // e-mail report. If it were delivered, neither report would end in the expected time-out
        // text.
        FakeService::Response silent = jsonReply(200, R"({"success":"1","prepared_data":{},"data":{}})");
        silent.held = true;
        service->on(path, silent);
        QmlHarness ui(services());
        QQuickItem *screen = openReport(ui, card.constData(), input);
        QVERIFY(screen);
        expectShown(screen, {"failureText=Error: " + ServiceClient::inactivityError(std::chrono::milliseconds(1500))});
        QCOMPARE(service->requestsTo(path).size(), 1);
        QTRY_COMPARE(service->heldReplies(path), 0);
    }

    void backFromAReportKeepsTheInput()
    {
        service->on("/api/check-email", jsonReply(200, R"({"success":"1","data":{"status":"valid"}})"));
        QmlHarness ui(services());
        QVERIFY(ui.startApp());
        QQuickItem *email = card(ui, "emailCard");
        typeInto(ui, email, "john@example");
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QCOMPARE(text(email, "errorLine"), QStringLiteral("Enter a valid email address"));
        // The refused submit leaves both the focus and the text in place, so these keys are added
        // to "john@example" and complete the address.
        ui.typeText(".com");
        ui.click(QmlHarness::findItem(email, "submitButton"));
        QTRY_COMPARE(topScreen(ui)->objectName(), QStringLiteral("emailReport"));
        QTRY_VERIFY(QmlHarness::stacksSettled(ui.window()->contentItem()));

        ui.click(QmlHarness::findAccessible(topScreen(ui), "Back"));
        QTRY_COMPARE(topScreen(ui)->objectName(), QStringLiteral("dashboard"));
        QTRY_VERIFY(QmlHarness::stacksSettled(ui.window()->contentItem()));
        QCOMPARE(QmlHarness::findItem(email, "inputField")->property("text").toString(),
                 QStringLiteral("john@example.com"));
        QVERIFY(!QmlHarness::findItem(email, "errorLine")->isVisible());
        // Only the corrected address reached the service: the first attempt was stopped by the
        // validation. The body is JSON here, while the phone check sends form fields.
        QCOMPARE(service->requestsTo("/api/check-email").size(), 1);
        QCOMPARE(service->requestsTo("/api/check-email").first().body, QByteArray("{\"email\":\"john@example.com\"}"));
    }

    void aReportClosedBeforeItsReply()
    {
        // Any warning fails the test from here on, including those QML prints when a binding reads
        // an object that is gone, so this has to come before anything else runs.
        QTest::failOnWarning(QRegularExpression(".*"));
        FakeService::Response late = jsonReply(200, R"({"success":"1","prepared_data":{"name":"late"}})");
        late.held = true;
        service->on("/api/check-phone-number", late);
        QmlHarness ui(services());
        QVERIFY(ui.startApp());
        QQuickItem *phone = card(ui, "phoneCard");
        QTRY_VERIFY(!cardState(phone)->loadingCodes());
        typeInto(ui, phone, "7700900123");
        ui.click(QmlHarness::findItem(phone, "submitButton"));
        QTRY_COMPARE(topScreen(ui)->objectName(), QStringLiteral("phoneReport"));
        QTRY_VERIFY(QmlHarness::stacksSettled(ui.window()->contentItem()));
        // The guarded pointer turns null when the item is deleted, which is how the test later
        // tells a destroyed screen from one that has only left the stack.
        QPointer<QQuickItem> report = topScreen(ui);
        QVERIFY(report->property("stateObject").value<QObject *>()->property("loading").toBool());
        ui.click(QmlHarness::findAccessible(report, "Back"));
        QTRY_COMPARE(topScreen(ui)->objectName(), QStringLiteral("dashboard"));
        QTRY_VERIFY(report.isNull()); // the screen is gone
        QTRY_COMPARE(service->heldReplies("/api/check-phone-number"), 1);

        // The reply arrives and touches nothing.
        QSignalSpy sent(service, &FakeService::replySent);
        QCOMPARE(service->release("/api/check-phone-number"), 1);
        QVERIFY(sent.wait());
        QVERIFY(afterALaterCall());
        QVERIFY(ui.dashboard()->isVisible());
        QCOMPARE(topScreen(ui)->objectName(), QStringLiteral("dashboard"));
        QCOMPARE(service->requestsTo("/api/check-phone-number").size(), 1); // asked once, not again
    }

    // 200 report and profile screens, each closed while its reply is still held; the replies go
    // out in batches after their screens are gone. Nothing may warn, crash or touch a dead screen
    // (the sanitizers watch), and the dashboard works afterwards.
    void manyScreensClosedBeforeTheirReplies()
    {
        QTest::failOnWarning(QRegularExpression(".*"));
        // One body holds the fields of all three kinds of reply, so it can be registered for each
        // path.
        FakeService::Response held = jsonReply(
            200, R"({"success":"1","prepared_data":{"name":"late"},"data":{"status":"valid","customer_name":"Late"}})");
        held.held = true;
        service->on("/api/check-phone-number", held);
        service->on("/api/check-email", held);
        service->on("/api/get-profile", held);
        QmlHarness ui(services());
        QVERIFY(ui.startApp());
        QQuickItem *phone = card(ui, "phoneCard");
        QQuickItem *email = card(ui, "emailCard");
        QTRY_VERIFY(!cardState(phone)->loadingCodes() && !cardState(email)->loadingCodes());
        // The inputs are typed once. The cards keep their text when a report closes, so each later
        // round only has to click the button.
        typeInto(ui, phone, "7700900123");
        typeInto(ui, email, "zoe.o@example.com");
        QQuickItem *summary = QmlHarness::findItem(ui.dashboard(), "profileSummary");
        QVERIFY(summary);
        int asked = 0;
        for (int i = 0; i < 200; ++i) {
            QTRY_VERIFY(QmlHarness::stacksSettled(ui.window()->contentItem()));
            // The kinds take turns: 0 opens the phone report, 1 the e-mail report, 2 the profile,
            // which makes 67, 67 and 66 of the 200.
            const int kind = i % 3;
            const QByteArray path = kind == 0 ? "/api/check-phone-number"
                : kind == 1                   ? "/api/check-email"
                                              : "/api/get-profile";
            // The count is taken before the screen opens. Waiting for it to grow proves that this
            // round's own request has reached the service before its screen is closed.
            const int before = int(service->requestsTo(path).size());
            if (kind == 2)
                QMetaObject::invokeMethod(summary, "openProfile");
            else
                ui.click(QmlHarness::findItem(kind == 0 ? phone : email, "submitButton"));
            QTRY_VERIFY(service->requestsTo(path).size() > before);
            ++asked;
            QPointer<QQuickItem> screen = topScreen(ui);
            QVERIFY(screen && screen != ui.dashboard());
            // The stack takes no input while a page slides in.
            QTRY_VERIFY(QmlHarness::stacksSettled(ui.window()->contentItem()));
            // The screens don't all name their back button alike, so the accessible name is the
            // second way to find it.
            QQuickItem *back = QmlHarness::findItem(screen, "backButton");
            if (!back)
                back = QmlHarness::findAccessible(screen, "Back");
            QVERIFY(back);
            ui.click(back);
            QTRY_COMPARE(topScreen(ui), ui.dashboard());
            QTRY_VERIFY(screen.isNull()); // gone, not only sliding out
            // True at i = 24, 49 and so on up to 199, which gives eight batches of 25 rounds. The
            // check above has already seen each of those screens destroyed.
            if (i % 25 == 24)
                service->release();
        }
        QTRY_VERIFY(QmlHarness::stacksSettled(ui.window()->contentItem()));
        service->release();
        QVERIFY(afterALaterCall());
        QCOMPARE(topScreen(ui), ui.dashboard());
        QQuickItem *stack = QmlHarness::findItem(ui.window()->contentItem(), "mainStack");
        // A depth of 1 means that only the dashboard is left, with no closed page still lying
        // under it.
        QCOMPARE(stack->property("depth").toInt(), 1);
        QVERIFY(asked == 200);
    }
};

// The moc file is included after the class because Q_OBJECT is used in a source file, where the
// generated code needs the full definition above it.
QTEST_MAIN(TestLookups)
#include "tst_lookups.moc"
