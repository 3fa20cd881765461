// The real screens against the real service behind a proxy that drops, stalls, truncates or
// corrupts connections. Every screen that talks to the service must end in one of its own states
// (its result, its error, or still waiting for a reply that never comes) having sent each request
// once, and the UI thread must never block on the network.
#include "app/pictures/imagenetworkfactory.h"
#include "app/screens/profilescreenstate.h"
#include "app/screens/profilesummarystate.h"
#include "app/screens/searchbarcardstate.h"
#include "app/screens/startscreenstate.h"
#include "chosenfile.h"
#include "core/serviceclient.h"
#include "faultproxy.h"
#include "loopwatch.h"
#include "qmlharness.h"
#include "scriptedtokenstore.h"
#include "serviceprocess.h"
#include "stdoutcapture.h"
#include "temppreferences.h"

#include <QImage>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <limits>

using namespace rovuder;
using Fault = FaultProxy::Fault;

namespace {

// Building a window or a screen takes the UI thread for a few hundred milliseconds under the
// sanitizers, and up to about 700 when a busy machine's disk is slow to take the log lines and the
// pictures read (its waits for a CPU are not counted); a call that blocks on a stalled connection
// takes it for as long as the stall lasts, which is seconds at least here.
constexpr double maxLoopGapMs = 1000;

enum class Screen { StartUp, PhoneLookup, EmailLookup, ProfileLoad, NameChange, PictureUpload };
// How a screen ends under a fault: with its result, with its error, or still awaiting the reply.
enum class End { Result, Error, Awaiting };

const char *faultName(Fault fault) { return QMetaEnum::fromType<Fault>().valueToKey(int(fault)); }

End endOf(Fault fault)
{
    switch (fault) {
    case Fault::Pass: return End::Result;
    case Fault::StallOnAccept:
    case Fault::StallMidAnswer: return End::Awaiting;
    default: return End::Error;
    }
}

} // namespace

class TestProxyFaults : public QObject
{
    Q_OBJECT

    TempPreferences m_prefs;
    ScriptedTokenStore m_tokens{m_prefs.store()};
    ServiceProcess m_service{{"--home-region", "GB"}};
    std::unique_ptr<FaultProxy> m_proxy;
    std::unique_ptr<ServiceClient> m_client;
    std::unique_ptr<ServiceClient> m_direct; // straight to the service, for logMark()
    ChosenFile m_picker;
    QTemporaryDir m_files;

    // The screens talk to the service through the proxy; the user picks m_picker's file.
    rovuder::AppServices services() { return {m_prefs.store(), m_client.get(), nullptr, &m_picker}; }
    int m_pictures = 0;
    int m_faultedBefore = 0;
    int m_servedBefore = 0;
    int m_operationsUnderFault = 0;

    // ---- Looking at the window ----

    static QQuickItem *item(QQuickItem *root, const char *name) { return QmlHarness::findItem(root, name); }
    static QQuickItem *top(QmlHarness &ui)
    {
        return item(ui.window()->contentItem(), "mainStack")->property("currentItem").value<QQuickItem *>();
    }
    static SearchbarCardState *cardState(QmlHarness &ui, const char *card)
    {
        return item(ui.dashboard(), card)->property("stateObject").value<SearchbarCardState *>();
    }
    static ProfileSummaryState *summary(QmlHarness &ui)
    {
        return item(ui.dashboard(), "profileSummary")->property("stateObject").value<ProfileSummaryState *>();
    }
    static StartScreenState *startState(QmlHarness &ui)
    {
        return item(ui.window()->contentItem(), "startScreen")->property("stateObject").value<StartScreenState *>();
    }
    static ProfileScreenState *profileState(QQuickItem *screen)
    {
        return screen->property("stateObject").value<ProfileScreenState *>();
    }
    static bool busyIndicatorShown(QQuickItem *root)
    {
        const QList<QQuickItem *> items = QmlHarness::allItems(root);
        return std::any_of(items.cbegin(), items.cend(),
                           [](QQuickItem *i) { return i->inherits("QQuickBusyIndicator") && i->isVisible(); });
    }
    static bool settled(QmlHarness &ui) { return QmlHarness::stacksSettled(ui.window()->contentItem()); }

    // ---- The client and the service ----

    // Operations the client has started and not completed: each holds a network manager of its own.
    int callsInFlight() const
    {
        return int(m_client->findChildren<QNetworkAccessManager *>(QString(), Qt::FindDirectChildrenOnly).size());
    }

    // A call through the proxy (which must pass it) made now and answered: the UI thread's loop
    // turns and the network is free for other operations.
    bool afterALaterCall()
    {
        auto done = std::make_shared<bool>(false);
        auto status = std::make_shared<int>(0);
        m_client->checkVersion("1.1", this, [done, status](const ServiceResponse &r) {
            *done = true;
            *status = r.status;
        });
        return QTest::qWaitFor([done] { return *done; }, 20000) && *status == 200;
    }

    QString serviceName()
    {
        std::optional<ProfileResult> result;
        m_client->fetchProfileData(this, [&](const ProfileResult &r) { result = r; });
        if (!QTest::qWaitFor([&] { return result.has_value(); }, 20000) || !result->ok)
            return QStringLiteral("<no profile>");
        return textForm(result->reply["data"]["customer_name"]);
    }

    QString newPicture()
    {
        QImage image(48 + ++m_pictures % 7, 40, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(m_pictures * 37 % 360, 200, 200));
        const QString path = m_files.filePath(QStringLiteral("picture-%1.png").arg(m_pictures));
        image.save(path, "PNG");
        return path;
    }

    // Arms fault, does what starts the operation, and waits for the end the fault calls for.
    // Awaiting: the fault has taken hold of `connections` connections and a later call through
    // the proxy got its answer meanwhile; the fault is disarmed by then.
    template <typename Start> void underFault(Fault fault, int connections, Start start)
    {
        m_faultedBefore = m_proxy->faulted();
        m_servedBefore = logMark() + 1;
        QVERIFY(m_servedBefore > 0);
        m_operationsUnderFault = connections;
        const int applied = m_proxy->faultsApplied();
        m_proxy->arm(fault);
        start();
        if (fault == Fault::Pass || QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(m_proxy->faultsApplied() - applied >= connections, 20000);
        if (endOf(fault) == End::Awaiting) {
            m_proxy->disarm();
            QVERIFY(afterALaterCall());
        }
    }

    // Requests of one route that reached the service in lines [from, to) of its request log.
    int served(const QString &route, int from, int to = std::numeric_limits<int>::max())
    {
        const QRegularExpression line(QStringLiteral("^\\S+ (GET|POST) /api/%1 \\d{3} ").arg(route));
        const QStringList lines = m_service.logLines();
        int count = 0;
        for (int i = from; i < std::min(to, int(lines.size())); ++i)
            count += line.match(lines[i]).hasMatch() ? 1 : 0;
        return count;
    }
    int requestsServed(int from, int to) { return served(QStringLiteral("[a-z-]+"), from, to); }
    // The service logs a request once it has answered it, so its line can come a moment after the
    // answer. A request of the test's own, straight to the service, marks the log: the index of
    // its line, before which every request answered earlier has its line.
    int logMark()
    {
        const auto versionLines = [this] { return served(QStringLiteral("check-version"), 0); };
        const int before = versionLines();
        bool answered = false;
        m_direct->checkVersion("1.1", this, [&answered](const ServiceResponse &) { answered = true; });
        if (!QTest::qWaitFor([&] { return answered && versionLines() > before; }, 20000))
            return -1;
        // lastIndexOf() takes whole-line matches only.
        return int(m_service.logLines().lastIndexOf(
            QRegularExpression(QStringLiteral("\\S+ (GET|POST) /api/check-version .*"))));
    }

    // Once the screens have ended: each operation's request reached the service once, where the
    // fault let it get there, and never again after the fault (Qt sends a request again on a new
    // connection unless stopped). Counted by the service, for one route the screen asked.
    void sentOnce(Fault fault, const QString &route, int operations)
    {
        if (fault == Fault::Pass)
            return;
        const bool reached =
            fault != Fault::DropOnAccept && fault != Fault::DropOnClientBytes && fault != Fault::StallOnAccept;
        const int expected = reached ? operations : 0;
        QTRY_COMPARE_WITH_TIMEOUT(served(route, m_servedBefore), expected, 10000);
        const int mark = logMark(); // a resend would have come before it
        QVERIFY(mark >= 0);
        QCOMPARE(served(route, m_servedBefore, mark), expected);
        const int connections = m_proxy->faulted() - m_faultedBefore;
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
        // Qt 6.4 asks to rewind the body before it would connect again, which the client refuses.
        QCOMPARE(connections, m_operationsUnderFault);
#else
        // Later Qt may open one more connection after a lost one; no request goes over it (the
        // service's count above).
        QVERIFY2(connections >= m_operationsUnderFault && connections <= 2 * m_operationsUnderFault,
                 qPrintable(QString::number(connections)));
#endif
    }

    // Ends the stalled connections: the operations they held end as failures, without being sent
    // again.
    void releaseStalls()
    {
        const int accepted = m_proxy->accepted();
        const int from = logMark() + 1;
        QVERIFY(from > 0);
        m_proxy->releaseStalls();
        QTRY_COMPARE_WITH_TIMEOUT(callsInFlight(), 0, 20000);
        const int to = logMark();
        QVERIFY(to >= 0);
        QCOMPARE(requestsServed(from, to), 0);
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
        QCOMPARE(m_proxy->accepted(), accepted);
#else
        Q_UNUSED(accepted); // see sentOnce: one more connection, without a request
#endif
    }

    // ---- The screens ----

    static bool startApp(QmlHarness &ui, LoopWatch &watch)
    {
        watch.phase("start-up");
        return ui.startApp();
    }

    // The version gate, the dialling codes and the profile summary all ask while the window opens.
    void startUp(QmlHarness &ui, LoopWatch &watch, Fault fault)
    {
        const End end = endOf(fault);
        StdoutCapture out;
        if (end == End::Error)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Uncaught error in the version check: "));
        // The gate, the codes and the summary's two drawings.
        underFault(fault, 4, [&] { QVERIFY(startApp(ui, watch)); });
        if (QTest::currentTestFailed())
            return;
        watch.phase("start-up outcome");
        SearchbarCardState *codes = cardState(ui, "phoneCard");
        StartScreenState *gate = startState(ui);
        const auto codesFailed = [&] {
            return out.lines().filter(QRegularExpression("^Error fetching country codes: .+")).size() == 1;
        };
        switch (end) {
        case End::Result:
            QTRY_VERIFY_WITH_TIMEOUT(gate->isVersionChecked() && !codes->loadingCodes()
                                         && summary(ui)->status() == ProfileSummaryState::Shown,
                                     20000);
            QVERIFY(codes->dialCodes().size() > 200);
            QVERIFY2(summary(ui)->shownValue().startsWith(" ADA EXAMPLE"), qPrintable(summary(ui)->shownValue()));
            break;
        case End::Error:
            QTRY_VERIFY_WITH_TIMEOUT(gate->isVersionChecked() && !codes->loadingCodes()
                                         && summary(ui)->status() == ProfileSummaryState::Failed,
                                     20000);
            QVERIFY2(codesFailed(), qPrintable(out.lines().join('\n')));
            QVERIFY(codes->dialCodes().isEmpty());
            QVERIFY(item(ui.dashboard(), "profileSummaryError")->isVisible());
            QCOMPARE(item(ui.dashboard(), "profileSummaryError")->property("text").toString(),
                     QStringLiteral("Error loading profile"));
            break;
        case End::Awaiting:
            QVERIFY(!gate->isVersionChecked());
            QVERIFY(codes->loadingCodes());
            QVERIFY(item(item(ui.dashboard(), "phoneCard"), "codesLoading")->isVisible());
            QCOMPARE(summary(ui)->status(), ProfileSummaryState::Awaiting);
            QVERIFY(item(ui.dashboard(), "profileSummaryLoading")->isVisible());
            break;
        }
        QVERIFY(!item(ui.window()->contentItem(), "versionDialog")
                || !item(ui.window()->contentItem(), "versionDialog")->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(callsInFlight(), end == End::Awaiting ? 4 : 0, 20000);
        sentOnce(fault, QStringLiteral("list-country-codes"), 1);
        if (QTest::currentTestFailed())
            return;

        // The window goes on working: a flip asks for the profile again, a lookup gets its report.
        m_proxy->disarm();
        watch.phase("after the fault");
        QTRY_VERIFY(settled(ui));
        ui.click(QmlHarness::findAccessible(ui.dashboard(), "Protection"));
        QTRY_COMPARE_WITH_TIMEOUT(summary(ui)->status(), ProfileSummaryState::Shown, 20000);
        typeInto(ui, "emailCard", lookedUpEmail());
        lookUp(ui, watch, "emailCard", Fault::Pass);
        if (end != End::Awaiting)
            return;
        // Stalled replies that end at last: each caller takes its failure as it would have then.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Uncaught error in the version check: "));
        watch.phase("stalls released");
        releaseStalls();
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(gate->isVersionChecked() && !codes->loadingCodes(), 20000);
        QVERIFY2(codesFailed(), qPrintable(out.lines().join('\n')));
        QTRY_COMPARE_WITH_TIMEOUT(callsInFlight(), 0, 20000);
        QCOMPARE(summary(ui)->status(), ProfileSummaryState::Shown); // no longer the current request
    }

    // Taken by the card; the service finds its local part too long at once, without asking any
    // resolver.
    static QString lookedUpEmail() { return QString(65, 'a') + "@example.com"; }

    static void typeInto(QmlHarness &ui, const char *cardName, const QString &text)
    {
        QQuickItem *field = item(item(ui.dashboard(), cardName), "inputField");
        ui.click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        ui.typeText(text);
    }

    // Submits a card under fault and checks its report screen, then leaves it.
    void lookUp(QmlHarness &ui, LoopWatch &watch, const char *cardName, Fault fault)
    {
        const End end = endOf(fault);
        const bool phone = QByteArray(cardName) == "phoneCard";
        QQuickItem *card = item(ui.dashboard(), cardName);
        QTRY_VERIFY(settled(ui));
        QPointer<QQuickItem> screen;
        // With a token stored, the phone report also asks what the person reported.
        underFault(fault, phone ? 2 : 1, [&] {
            watch.phase(QStringLiteral("%1 under %2").arg(cardName, QString::fromLatin1(faultName(fault))));
            ui.click(item(card, "submitButton"));
            QTRY_VERIFY((screen = top(ui)) && screen->objectName() == (phone ? "phoneReport" : "emailReport"));
        });
        if (QTest::currentTestFailed())
            return;
        QObject *state = screen->property("stateObject").value<QObject *>();
        QQuickItem *failure = item(screen, "failureText");
        switch (end) {
        case End::Result:
            QTRY_VERIFY_WITH_TIMEOUT(!state->property("loading").toBool(), 20000);
            QCOMPARE(state->property("failureText").toString(), QString());
            if (phone) {
                QTRY_COMPARE(item(screen, "row:Name")->property("text").toString(),
                             QStringLiteral("Acme Example Ltd (fictional)"));
            } else {
                QTRY_COMPARE(item(screen, "detail:Status")->property("text").toString(), QStringLiteral("Invalid"));
                QVERIFY(item(screen, "verification")->isVisible());
            }
            break;
        case End::Error:
            QTRY_VERIFY_WITH_TIMEOUT(!state->property("loading").toBool(), 20000);
            QVERIFY2(state->property("failureText").toString().startsWith("Error: "),
                     qPrintable(state->property("failureText").toString()));
            QTRY_VERIFY(failure->isVisible());
            QCOMPARE(failure->property("text"), state->property("failureText"));
            break;
        case End::Awaiting:
            QVERIFY(state->property("loading").toBool());
            QVERIFY(busyIndicatorShown(screen));
            QVERIFY(!failure->isVisible());
            break;
        }
        if (phone && end != End::Awaiting) {
            // The row under the report ends as well: what the person reported, or why not.
            QObject *vote = item(screen, "voteRow")->property("stateObject").value<QObject *>();
            QTRY_VERIFY_WITH_TIMEOUT(!vote->property("busy").toBool(), 20000);
            QCOMPARE(vote->property("message").toString().isEmpty(), end == End::Result);
        }
        QVERIFY(!busyIndicatorShown(screen) || end == End::Awaiting);
        sentOnce(fault, phone ? QStringLiteral("check-phone-number") : QStringLiteral("check-email"), 1);
        if (phone)
            sentOnce(fault, QStringLiteral("number-vote"), 1);
        if (QTest::currentTestFailed())
            return;
        // The back arrow works whatever the reply is doing.
        QTRY_VERIFY(settled(ui));
        ui.click(QmlHarness::findAccessible(screen, "Back"));
        QTRY_COMPARE(top(ui), ui.dashboard());
        QTRY_VERIFY(screen.isNull());
    }

    void lookupScreen(QmlHarness &ui, LoopWatch &watch, const char *cardName, const QString &input, Fault fault)
    {
        QVERIFY(startApp(ui, watch));
        QTRY_VERIFY_WITH_TIMEOUT(!cardState(ui, "phoneCard")->loadingCodes() && callsInFlight() == 0, 20000);
        typeInto(ui, cardName, input);
        lookUp(ui, watch, cardName, fault);
        if (QTest::currentTestFailed())
            return;
        if (endOf(fault) == End::Awaiting) {
            // The stalled reply ends at last and touches nothing of the screen that is gone.
            watch.phase("stalls released");
            releaseStalls();
            if (QTest::currentTestFailed())
                return;
            QTRY_COMPARE_WITH_TIMEOUT(callsInFlight(), 0, 20000);
        }
        // The same lookup again, passed through: its report.
        lookUp(ui, watch, cardName, Fault::Pass);
    }

    QQuickItem *openProfile(QmlHarness &ui, LoopWatch &watch)
    {
        if (!startApp(ui, watch))
            return nullptr;
        if (!QTest::qWaitFor(
                [&] { return summary(ui)->status() == ProfileSummaryState::Shown && callsInFlight() == 0; }, 20000))
            return nullptr;
        QQuickItem *screen = nullptr;
        watch.phase("opening the profile");
        ui.click(item(ui.dashboard(), "profileNameRow"));
        const bool open = QTest::qWaitFor(
            [&] {
                screen = top(ui);
                return screen && screen->objectName() == "profileScreen" && settled(ui)
                    && profileState(screen)->hasProfile() && callsInFlight() == 0;
            },
            20000);
        return open ? screen : nullptr;
    }

    void profileLoad(QmlHarness &ui, LoopWatch &watch, Fault fault)
    {
        const End end = endOf(fault);
        QVERIFY(startApp(ui, watch));
        QTRY_VERIFY_WITH_TIMEOUT(summary(ui)->status() == ProfileSummaryState::Shown && callsInFlight() == 0, 20000);
        QQuickItem *screen = nullptr;
        underFault(fault, 1, [&] {
            watch.phase("opening the profile");
            ui.click(item(ui.dashboard(), "profileNameRow"));
            QTRY_VERIFY((screen = top(ui)) && screen->objectName() == "profileScreen" && settled(ui));
        });
        if (QTest::currentTestFailed())
            return;
        switch (end) {
        case End::Result:
            QTRY_VERIFY_WITH_TIMEOUT(profileState(screen)->hasProfile(), 20000);
            QVERIFY(item(screen, "nameText")->property("text").toString().startsWith("Name:  Ada Example"));
            QVERIFY(!item(screen, "profileLoading")->isVisible());
            break;
        case End::Error:
        case End::Awaiting:
            // A failed or unanswered request leaves the indicator, and nothing else, in the area.
            QTRY_COMPARE_WITH_TIMEOUT(callsInFlight(), end == End::Awaiting ? 1 : 0, 20000);
            QVERIFY(!profileState(screen)->hasProfile());
            QVERIFY(item(screen, "profileLoading")->isVisible());
            QVERIFY(!item(screen, "profileContent")->isVisible());
            break;
        }
        sentOnce(fault, QStringLiteral("get-profile"), 1);
        if (QTest::currentTestFailed())
            return;
        // The next drawing asks again and shows the profile.
        m_proxy->disarm();
        watch.phase("redrawn");
        QVERIFY(ui.resizeWindow(1400, 760));
        QTRY_VERIFY_WITH_TIMEOUT(profileState(screen)->hasProfile(), 20000);
        if (end == End::Awaiting) {
            watch.phase("stalls released");
            releaseStalls();
            if (QTest::currentTestFailed())
                return;
            QTRY_COMPARE_WITH_TIMEOUT(callsInFlight(), 0, 20000);
            QVERIFY(afterALaterCall());
            QVERIFY(profileState(screen)->hasProfile());
        }
    }

    void nameChange(QmlHarness &ui, LoopWatch &watch, Fault fault)
    {
        const End end = endOf(fault);
        QPointer<QQuickItem> screen = openProfile(ui, watch);
        QVERIFY(screen);
        ui.click(item(screen, "editNameButton"));
        QObject *dialog = screen->property("nameDialog").value<QObject *>();
        QTRY_VERIFY(dialog->property("opened").toBool());
        QQuickItem *content = dialog->property("contentItem").value<QQuickItem *>();
        QQuickItem *field = item(content, "nameField");
        ui.click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        StdoutCapture out;
        underFault(fault, 1, [&] {
            watch.phase("typing a name");
            QTest::keyClick(ui.window(), Qt::Key_End);
            ui.typeText("!");
        });
        if (QTest::currentTestFailed())
            return;
        const QString typed = field->property("text").toString();
        QVERIFY(typed.startsWith("Ada Example") && typed.endsWith('!'));
        switch (end) {
        case End::Result:
            QTRY_COMPARE_WITH_TIMEOUT(out.lines().size(), 4, 20000);
            QCOMPARE(out.lines()[1], QStringLiteral("Response status code: 200"));
            QVERIFY(out.lines()[2].startsWith("Response body: {"));
            QCOMPARE(out.lines()[3], QStringLiteral("name updated successfully"));
            break;
        case End::Error:
            QTRY_COMPARE_WITH_TIMEOUT(out.lines().size(), 2, 20000);
            QVERIFY2(out.lines()[1].startsWith("Error: ") && out.lines()[1].size() > 7, qPrintable(out.lines()[1]));
            break;
        case End::Awaiting: QCOMPARE(callsInFlight(), 1); break;
        }
        QTRY_COMPARE_WITH_TIMEOUT(callsInFlight(), end == End::Awaiting ? 1 : 0, 20000);
        QCOMPARE(out.lines().first(), typed);
        QCOMPARE(out.lines().size(), end == End::Result ? 4 : end == End::Error ? 2 : 1);
        QVERIFY(dialog->property("opened").toBool()); // only logged: the dialog stays
        sentOnce(fault, QStringLiteral("update-customer-name"), 1);
        if (QTest::currentTestFailed())
            return;

        // "Save" draws the screen again; it shows what the service holds once this screen's
        // update has been answered.
        m_proxy->disarm();
        watch.phase("saved");
        ui.click(item(content, "saveButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        if (end != End::Awaiting) {
            QTRY_VERIFY_WITH_TIMEOUT(profileState(screen)->hasProfile(), 20000);
            QCOMPARE(item(screen, "nameText")->property("text").toString(), "Name:  " + serviceName());
            return;
        }
        QVERIFY(afterALaterCall());
        QVERIFY(item(screen, "profileLoading")->isVisible());
        // A profile screen opened while that update hangs shows the profile all the same.
        QTRY_VERIFY(settled(ui));
        ui.click(QmlHarness::findAccessible(screen, "Back"));
        QTRY_COMPARE(top(ui), ui.dashboard());
        QTRY_VERIFY(screen.isNull());
        QTRY_VERIFY(settled(ui));
        watch.phase("reopened");
        ui.click(item(ui.dashboard(), "profileNameRow"));
        QTRY_VERIFY((screen = top(ui)) && screen->objectName() == "profileScreen");
        QTRY_VERIFY_WITH_TIMEOUT(profileState(screen)->hasProfile(), 20000);
        // The hung update ends at last, logged like any failed one.
        watch.phase("stalls released");
        releaseStalls();
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(out.lines().size(), 2, 20000);
        QVERIFY2(out.lines()[1].startsWith("Error: "), qPrintable(out.lines()[1]));
        QTRY_COMPARE_WITH_TIMEOUT(callsInFlight(), 0, 20000);
    }

    void pictureUpload(QmlHarness &ui, LoopWatch &watch, Fault fault)
    {
        const End end = endOf(fault);
        QQuickItem *screen = openProfile(ui, watch);
        QVERIFY(screen);
        QQuickItem *picture = item(screen, "profilePicture");
        const QUrl before = picture->property("imageUrl").toUrl();
        m_picker.path = newPicture();
        StdoutCapture out;
        underFault(fault, 1, [&] {
            watch.phase("uploading a picture");
            ui.click(item(screen, "editBadge"));
        });
        if (QTest::currentTestFailed())
            return;
        const QString selected = "New image selected: " + m_picker.path;
        switch (end) {
        case End::Result:
            QTRY_COMPARE_WITH_TIMEOUT(out.lines().size(), 2, 20000);
            QVERIFY2(out.lines()[1].startsWith("Profile image updated successfully: {success: 1"),
                     qPrintable(out.lines()[1]));
            QTRY_VERIFY_WITH_TIMEOUT(
                profileState(screen)->hasProfile() && picture->property("imageUrl").toUrl() != before, 20000);
            break;
        case End::Error:
            QTRY_COMPARE_WITH_TIMEOUT(out.lines().size(), 2, 20000);
            QVERIFY2(out.lines()[1].startsWith("Error updating profile image: "), qPrintable(out.lines()[1]));
            QTRY_COMPARE_WITH_TIMEOUT(callsInFlight(), 0, 20000);
            QVERIFY(profileState(screen)->hasProfile());
            QCOMPARE(picture->property("imageUrl").toUrl(), before);
            break;
        case End::Awaiting:
            QCOMPARE(out.lines(), QStringList{selected});
            QCOMPARE(callsInFlight(), 1);
            QCOMPARE(picture->property("imageUrl").toUrl(), before);
            releaseStalls();
            if (QTest::currentTestFailed())
                return;
            watch.phase("stalls released");
            QTRY_COMPARE_WITH_TIMEOUT(out.lines().size(), 2, 20000);
            QVERIFY2(out.lines()[1].startsWith("Error updating profile image: "), qPrintable(out.lines()[1]));
            break;
        }
        QCOMPARE(out.lines().first(), selected);
        sentOnce(fault, QStringLiteral("update-profile"), 1);
        if (QTest::currentTestFailed())
            return;
        // Another picture, passed through, is uploaded and shown.
        m_proxy->disarm();
        const QUrl shown = picture->property("imageUrl").toUrl();
        m_picker.path = newPicture();
        watch.phase("uploading again");
        ui.click(item(screen, "editBadge"));
        QTRY_VERIFY_WITH_TIMEOUT(
            out.lines().filter("Profile image updated successfully: ").size() == (end == End::Result ? 2 : 1), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(profileState(screen)->hasProfile() && picture->property("imageUrl").toUrl() != shown,
                                 20000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        initTestApplication();
        QVERIFY(m_files.isValid());
        const QString token = m_service.createUser(QStringLiteral("Ada Example"));
        QVERIFY(!token.isEmpty());
        const auto seeded = m_service.admin({"directory-add", "--number", "2079460018", "--region", "GB", "--name",
                                             "Acme Example Ltd (fictional)", "--kind", "Business"});
        QVERIFY2(seeded.exitCode == 0, qPrintable(seeded.err));
        QVERIFY2(m_service.start(), qPrintable(m_service.lastOutput()));
        m_proxy = std::make_unique<FaultProxy>(m_service.baseUrl().host(), quint16(m_service.baseUrl().port()));
        QVERIFY(m_proxy->isListening());
        m_tokens.outcome = ScriptedTokenStore::Outcome::Found;
        m_tokens.value = token;
        m_client =
            std::make_unique<ServiceClient>(ServiceClient::Settings{m_proxy->url(), m_service.caFile()}, &m_tokens);
        m_direct = std::make_unique<ServiceClient>(ServiceClient::Settings{m_service.baseUrl(), m_service.caFile()},
                                                   &m_tokens);
        // A picture of the user's own, so that the profile screen shows one from the service.
        std::optional<ServiceResponse> uploaded;
        m_client->updateProfile(newPicture(), this, [&](const ServiceResponse &r) { uploaded = r; });
        QTRY_VERIFY_WITH_TIMEOUT(uploaded.has_value(), 20000);
        QCOMPARE(uploaded->status, 200);

        // The process's first screens and first change of the window's size fill caches (glyphs,
        // shaders) for most of a second under the sanitizers: done once here, not measured.
        LoopWatch unmeasured;
        const auto warm = [&](const std::function<void(QmlHarness &)> &use) {
            QmlHarness ui(services());
            installImageNetwork(&ui.engine(), m_client->tlsConfiguration());
            use(ui);
        };
        warm([&](QmlHarness &ui) { lookupScreen(ui, unmeasured, "emailCard", lookedUpEmail(), Fault::Pass); });
        warm([&](QmlHarness &ui) {
            lookupScreen(ui, unmeasured, "phoneCard", QStringLiteral("2079460018"), Fault::Pass);
        });
        warm([&](QmlHarness &ui) { profileLoad(ui, unmeasured, Fault::Pass); });
    }

    void cleanup()
    {
        m_proxy->disarm();
        m_proxy->releaseStalls();
        QTRY_COMPARE_WITH_TIMEOUT(callsInFlight(), 0, 20000);
    }

    void everyScreenEndsInOneOfItsStates_data()
    {
        // clang-format off
        QTest::addColumn<int>("screenColumn");
        QTest::addColumn<int>("faultColumn");
        const std::pair<Screen, const char *> screens[] = {
            {Screen::StartUp, "start-up"},       {Screen::PhoneLookup, "phone lookup"},
            {Screen::EmailLookup, "e-mail lookup"}, {Screen::ProfileLoad, "profile"},
            {Screen::NameChange, "name change"}, {Screen::PictureUpload, "picture upload"}};
        const Fault faults[] = {Fault::Pass,          Fault::DropOnAccept,  Fault::DropOnClientBytes,
                                Fault::DropMidAnswer, Fault::TruncateAnswer, Fault::StallOnAccept,
                                Fault::StallMidAnswer, Fault::CorruptAnswer};
        for (const auto &[screen, name] : screens) {
            for (const Fault fault : faults) {
                const QByteArray row = QByteArray(name) + ", " + faultName(fault);
                QTest::newRow(row.constData()) << int(screen) << int(fault);
            }
        }
        // clang-format on
    }
    void everyScreenEndsInOneOfItsStates()
    {
        QFETCH(int, screenColumn);
        QFETCH(int, faultColumn);
        const auto screen = Screen(screenColumn);
        const auto fault = Fault(faultColumn);
        QTest::failOnWarning(QRegularExpression(".*"));
        LoopWatch watch;
        {
            QmlHarness ui(services());
            installImageNetwork(&ui.engine(), m_client->tlsConfiguration());
            switch (screen) {
            case Screen::StartUp: startUp(ui, watch, fault); break;
            case Screen::PhoneLookup: lookupScreen(ui, watch, "phoneCard", QStringLiteral("2079460018"), fault); break;
            case Screen::EmailLookup: lookupScreen(ui, watch, "emailCard", lookedUpEmail(), fault); break;
            case Screen::ProfileLoad: profileLoad(ui, watch, fault); break;
            case Screen::NameChange: nameChange(ui, watch, fault); break;
            case Screen::PictureUpload: pictureUpload(ui, watch, fault); break;
            }
            watch.phase("closing the window");
            if (QTest::currentTestFailed())
                return;
        }
        qInfo("%s; %d connections so far", qPrintable(watch.report()), m_proxy->accepted());
        QVERIFY2(watch.longestMs() < maxLoopGapMs, qPrintable(watch.report()));
    }
};

QTEST_MAIN(TestProxyFaults)
#include "tst_proxyfaults.moc"
