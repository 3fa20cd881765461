#include "core/connectivitychecker.h"
#include "core/serviceclient.h"
#include "core/startgate.h"
#include "fakeservice.h"
#include "qmlharness.h"
#include "scriptedtokenstore.h"
#include "stdoutcapture.h"
#include "temppreferences.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using rovuder::ConnectivityChecker;
using rovuder::StartGate;

namespace {

// A listener whose accept queue is full: the kernel drops new connection attempts, which then
// hang, until it makes room (the client tries again about a second later).
class StalledListener
{
public:
    StalledListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, 0);
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        for (int i = 0; i < 8; ++i) {
            auto filler = std::make_unique<QTcpSocket>();
            filler->connectToHost(QHostAddress::LocalHost, port);
            if (!filler->waitForConnected(200))
                break;
            m_fillers.push_back(std::move(filler));
        }
    }
    ~StalledListener()
    {
        for (int fd : m_accepted)
            ::close(fd);
        ::close(m_fd);
    }
    bool isFull() const { return !m_fillers.empty(); }
    void makeRoom()
    {
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
        for (int fd; (fd = ::accept(m_fd, nullptr, nullptr)) >= 0;)
            m_accepted.push_back(fd);
    }
    quint16 port = 0;

private:
    int m_fd = -1;
    std::vector<std::unique_ptr<QTcpSocket>> m_fillers;
    std::vector<int> m_accepted;
};

ConnectivityChecker::Target local(quint16 port) { return {QStringLiteral("127.0.0.1"), port}; }

} // namespace

class TestConnectivity : public QObject
{
    Q_OBJECT

    struct App {
        TempPreferences prefs;
        FakeService service;
        ScriptedTokenStore tokens{prefs.store()};
        rovuder::ServiceClient client{{service.baseUrl(), service.caFile()}, &tokens};
        QmlHarness ui{{prefs.store(), &client}};
        App()
        {
            service.on("/api/list-country-codes",
                       jsonReply(200, R"({"success":"1","data":[{"country_code":"GB","isd_code":"44"}]})"));
            service.on("/api/get-profile", jsonReply(200, R"({"success":"1","data":{"customer_name":"Sam"}})"));
            service.on("/api/check-version", jsonReply(200, R"({"success":"1"})"));
        }
        ~App()
        {
            initTestApplication(); // online again for the next test
        }
        QQuickItem *rootStack() const { return QmlHarness::findItem(ui.window()->contentItem(), "rootStack"); }
        // The root stack's pages, bottom first, by object name.
        QStringList pages() const
        {
            QStringList names;
            const int depth = rootStack()->property("depth").toInt();
            for (int i = 0; i < depth; ++i) {
                QQuickItem *page = nullptr;
                QMetaObject::invokeMethod(rootStack(), "get", Q_RETURN_ARG(QQuickItem *, page), Q_ARG(int, i));
                names << (page ? page->objectName() : QStringLiteral("(not loaded)"));
            }
            return names;
        }
        QQuickItem *topPage() const { return rootStack()->property("currentItem").value<QQuickItem *>(); }
    };

private Q_SLOTS:
    void initTestCase() { initTestApplication(); }

    void targetsAreParsed()
    {
        using T = ConnectivityChecker::Target;
        QCOMPARE(ConnectivityChecker::parseTargets("127.0.0.1:53;[::1]:8443; 127.0.0.2:53 "),
                 (QList<T>{{"127.0.0.1", 53}, {"::1", 8443}, {"127.0.0.2", 53}}));
        QCOMPARE(ConnectivityChecker::parseTargets("nohost;:53;127.0.0.1:0;127.0.0.1:70000;[::1]53;::1:53;a:b"),
                 QList<T>{});
    }

    // Five refusals at once do not answer "no" while the sixth may still connect: it does, late.
    void oneLateSuccessIsOnline()
    {
        StalledListener late;
        QVERIFY(late.isFull());
        QList<ConnectivityChecker::Target> targets;
        for (int i = 0; i < 5; ++i)
            targets << local(closedPort());
        targets << local(late.port);
        ConnectivityChecker checker(targets, 10000);
        std::optional<bool> answer;
        bool roomMade = false;
        bool answeredAfterRoom = false;
        checker.isReachable(nullptr, [&](bool reachable) {
            answer = reachable;
            answeredAfterRoom = roomMade;
        });
        // The five refusals come at once; the answer must still wait for the sixth.
        QVERIFY(!QTest::qWaitFor([&] { return answer.has_value(); }, 300));
        roomMade = true;
        late.makeRoom();
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 8000);
        QCOMPARE(*answer, true);
        QVERIFY(answeredAfterRoom);
    }

    void questionsWaitForTheStartGate()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        int connections = 0;
        connect(&listener, &QTcpServer::newConnection, &listener, [&] {
            while (QTcpSocket *s = listener.nextPendingConnection()) {
                ++connections;
                s->deleteLater();
            }
        });
        const QList<ConnectivityChecker::Target> targets{{QStringLiteral("127.0.0.1"), listener.serverPort()}};
        StartGate gate;
        ConnectivityChecker held(targets), open(targets);
        held.holdUntil(&gate);
        std::optional<bool> heldAnswer, openAnswer;
        held.isReachable(nullptr, [&](bool reachable) { heldAnswer = reachable; });
        open.isReachable(nullptr, [&](bool reachable) { openAnswer = reachable; });
        QTRY_VERIFY(openAnswer.has_value());
        QTRY_COMPARE(connections, 1);
        // One more question answered: a probe of the held one would have arrived by then.
        openAnswer.reset();
        open.isReachable(nullptr, [&](bool reachable) { openAnswer = reachable; });
        QTRY_VERIFY(openAnswer.has_value());
        QTRY_COMPARE(connections, 2);
        QVERIFY(!heldAnswer.has_value());
        gate.open();
        QTRY_VERIFY(heldAnswer.has_value());
        QCOMPARE(*heldAnswer, true);
        QTRY_COMPARE(connections, 3);
    }

    // Six tries that never answer end together at their limit, not one after another.
    void theProbesRunAtOnce()
    {
        std::vector<std::unique_ptr<StalledListener>> silent;
        QList<ConnectivityChecker::Target> targets;
        for (int i = 0; i < 6; ++i) {
            silent.push_back(std::make_unique<StalledListener>());
            QVERIFY(silent.back()->isFull());
            targets << local(silent.back()->port);
        }
        // One after another they would take 6 s; together, 1 s and whatever a busy machine adds.
        ConnectivityChecker checker(targets, 1000);
        std::optional<bool> answer;
        QElapsedTimer clock;
        clock.start();
        checker.isReachable(nullptr, [&](bool reachable) { answer = reachable; });
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 8000);
        QCOMPARE(*answer, false);
        QVERIFY2(clock.elapsed() < 3500, qPrintable(QString::number(clock.elapsed())));
    }

    // Offline at start: the start screen and the dashboard each add a dialog; nothing is logged.
    void offlineAtStartGivesADialogPerScreen()
    {
        goOffline();
        StdoutCapture log;
        App app;
        QVERIFY(app.ui.startApp());
        QTRY_COMPARE(app.pages().count("connectivityDialog"), 2);
        QCOMPARE(app.pages().indexOf("mainWindowPage") < app.pages().lastIndexOf("connectivityDialog"), true);
        QCOMPARE(app.topPage()->objectName(), QStringLiteral("connectivityDialog"));
        QVERIFY(QmlHarness::findItem(app.rootStack(), "mainWindowPage")->isVisible());
        QVERIFY(log.lines().filter("nternet").isEmpty());
    }

    // The profile screen checks when it is created: offline it adds its own dialog. A profile
    // screen closed before a slow answer comes drops its dialog.
    void theProfileScreenChecksToo()
    {
        App app;
        QVERIFY(app.ui.startApp());
        QQuickItem *nameRow = nullptr;
        QTRY_VERIFY((nameRow = QmlHarness::findItem(app.ui.dashboard(), "profileNameRow")) && nameRow->isVisible());
        QTRY_VERIFY(QmlHarness::stacksSettled(app.rootStack()));
        QCOMPARE(app.pages().count("connectivityDialog"), 0);
        QQuickItem *mainStack = QmlHarness::findItem(app.rootStack(), "mainStack");
        QVERIFY(mainStack);
        auto profile = [&] {
            auto *top = mainStack->property("currentItem").value<QQuickItem *>();
            return top && top->objectName() == "profileScreen" ? top : nullptr;
        };

        // A probe that hangs until its time limit: the answer comes well after the screen is gone.
        StalledListener stalled;
        QVERIFY(stalled.isFull());
        testConnectivity()->setTargets({local(stalled.port)});
        testConnectivity()->setTimeoutMs(1500);
        app.ui.click(nameRow);
        QTRY_VERIFY(profile() && QmlHarness::stacksSettled(app.rootStack()));
        QPointer<QQuickItem> closed = profile();
        app.ui.click(QmlHarness::findItem(closed, "backButton"));
        QTRY_VERIFY(!closed);
        // A question asked after the screen's is answered after it.
        std::optional<bool> later;
        testConnectivity()->isReachable(this, [&](bool reachable) { later = reachable; });
        QTRY_VERIFY_WITH_TIMEOUT(later.has_value(), 10000);
        QCOMPARE(*later, false);
        QCOMPARE(app.pages().count("connectivityDialog"), 0);

        goOffline();
        app.ui.click(nameRow);
        QTRY_COMPARE(app.pages().count("connectivityDialog"), 1);
        QTRY_VERIFY(QmlHarness::stacksSettled(app.rootStack()));
        QCOMPARE(app.topPage()->objectName(), QStringLiteral("connectivityDialog"));
        QVERIFY(profile());
    }

    // "Retry" while still offline: a new dashboard above the dialog, and a further dialog above
    // it. Back online: the new dashboard, the dialog beneath it, nothing more.
    void retryOpensANewDashboard()
    {
        goOffline();
        App app;
        QVERIFY(app.ui.startApp());
        QTRY_COMPARE(app.pages().count("connectivityDialog"), 2);
        QTRY_VERIFY(QmlHarness::stacksSettled(app.rootStack()));
        // "Retry" as written, like every other button.
        QVERIFY(QmlHarness::findAccessible(app.topPage(), "Retry"));
        QCOMPARE(QmlHarness::recasedButtonLabels(app.topPage()), QStringList());
        app.ui.click(QmlHarness::findItem(app.topPage(), "retryButton"));
        QTRY_COMPARE(app.pages().count("dashboard"), 1);
        QTRY_COMPARE(app.pages().count("connectivityDialog"), 3);
        QTRY_COMPARE(app.pages().last(), QStringLiteral("connectivityDialog"));
        QCOMPARE(app.pages().at(app.pages().size() - 2), QStringLiteral("dashboard"));

        initTestApplication();
        QTRY_VERIFY(QmlHarness::stacksSettled(app.rootStack()));
        app.ui.click(QmlHarness::findItem(app.topPage(), "retryButton"));
        QTRY_COMPARE(app.pages().count("dashboard"), 2);
        QTRY_VERIFY(QmlHarness::stacksSettled(app.rootStack()));
        QCOMPARE(app.pages().last(), QStringLiteral("dashboard"));
        QCOMPARE(app.pages().count("connectivityDialog"), 3);
        // The new dashboard works: it fetched its own dialling codes.
        QTRY_VERIFY(std::count_if(app.service.requests.cbegin(), app.service.requests.cend(),
                                  [](const auto &r) { return r.path == "/api/list-country-codes"; })
                    >= 3);
        QVERIFY(app.topPage()->isVisible());
    }

    // "Retry" is a raised button as the toolkit draws it by default, in the same grey box and shadow
    // on every Qt 6 (Qt 6.4 left it unfilled inside the raised pane).
    void theRetryButtonIsRaised()
    {
        goOffline();
        App app;
        QVERIFY(app.ui.startApp());
        QTRY_COMPARE(app.pages().count("connectivityDialog"), 2);
        QTRY_VERIFY(QmlHarness::stacksSettled(app.rootStack()));
        QQuickItem *retry = QmlHarness::findItem(app.topPage(), "retryButton");
        QVERIFY(retry);
        QSignalSpy swapped(app.ui.window(), &QQuickWindow::frameSwapped);
        app.ui.window()->update();
        QVERIFY(swapped.wait());
        const QImage grab = app.ui.window()->grabWindow();
        auto *face = retry->property("background").value<QQuickItem *>();
        const QRect button = face->mapRectToScene(QRectF(0, 0, face->width(), face->height())).toAlignedRect();
        const QColor fill = grab.pixelColor(button.left() + 3, button.center().y());
        QVERIFY2(qAbs(fill.red() - 0xD6) <= 3 && qAbs(fill.blue() - 0xD7) <= 3, qPrintable(fill.name()));
        // The box around it, and the button's shadow darker than that box.
        const QColor box = grab.pixelColor(button.left() - 20, button.center().y());
        QVERIFY2(box.name() == QStringLiteral("#fafafa"), qPrintable(box.name()));
        const QColor underButton = grab.pixelColor(button.center().x(), button.bottom() + 2);
        QVERIFY2(underButton.lightness() < box.lightness() - 3, qPrintable(underButton.name()));
    }

    // The redraw after Retry crashed in text layout in about one process in three, when the render
    // thread had freed a font face that the UI thread still had cached. The fault shows once per
    // process, so each run is a fresh one, with the render loop that start-up chooses.
    void retryRedrawSurvivesInFreshProcesses()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QSG_RENDER_LOOP"));
        for (int run = 0; run < 8; ++run) {
            QProcess child;
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("retryOpensANewDashboard")});
            QVERIFY(child.waitForFinished(120000));
            const QByteArray output = child.readAll();
            QVERIFY2(
                child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                qPrintable(QStringLiteral("run %1:\n%2").arg(run).arg(QString::fromLocal8Bit(output.right(4000)))));
        }
    }
};

QTEST_MAIN(TestConnectivity)
#include "tst_connectivity.moc"
