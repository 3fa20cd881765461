// Lookups as a user makes them, on the real screens against a real service (bench/lookups starts
// one on 127.0.0.1 and names it in ROVUDER_TEST_SERVICE_URL and _CA): a click on the card's
// button, the report, its back button; phone and e-mail in turn.
//
// For each lookup: the time from the click to the first frame swapped with the report shown
// (not its page transition's end), split into network (request handed to the network stack to
// reply finished, seen on the client's own QNetworkAccessManager) and client (the rest). Also
// the resident memory after lookups 1, 100, 200, ...
//
// --floor: the same clicks on a bare window of the same size and style, whose button pushes a
// page with the same transition; the page asks a stand-in for the network, which answers after
// 40 ms (about the service's time here), and then shows a text. Its client time, measured alike,
// is the floor: what showing a page and a reply costs the toolkit on this machine.
//
// Usage: bench_lookups [--lookups N] [--phone DIGITS] [--email ADDRESS] [--samples FILE]
//        bench_lookups --floor [--clicks N] [--samples FILE]
// Samples (one "kind client network total click-to-request reply-to-frame" line each, in ms) go
// to FILE when given.
#include "app/startup/entrysequence.h"
#include "app/startup/frameprobe.h"
#include "app/startup/rendererchoice.h"
#include "core/serviceclient.h"
#include "procstatus.h"
#include "qmlharness.h"

#include <QChildEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTest>
#include <QTextStream>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

Q_IMPORT_QML_PLUGIN(RovuderPlugin)

using namespace rovuder;

namespace {

constexpr int waitMs = 60000;

double ms(qint64 ns) { return double(ns) / 1e6; }

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least p of the samples at or below it.
    const auto rank = qsizetype(std::ceil(p * double(values.size())));
    return values[std::clamp<qsizetype>(rank - 1, 0, values.size() - 1)];
}

qint64 residentKb() { return procStatusKb("VmRSS:"); }

// When each request of the service client was handed to the network stack and when its reply
// finished: the client makes a QNetworkAccessManager of its own per operation, and the reply is
// made as that manager's child.
class NetworkTimes : public QObject
{
public:
    struct Span {
        QString path;
        qint64 sentNs = 0;
        qint64 finishedNs = 0;
    };
    // A manager's deletion on the UI thread, which waits for the manager's own thread to end.
    struct Deletion {
        qint64 beganNs = 0;
        qint64 endedNs = 0;
    };

    explicit NetworkTimes(QObject *client) : m_client(client) { qApp->installEventFilter(this); }

    QList<Span> spans;
    QList<Deletion> deletions;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched->parent() != m_client)
            return false;
        if (event->type() == QEvent::DeferredDelete && m_sent.contains(watched)) {
            m_deleting.insert(watched, FrameProbe::now().monotonicNs);
            return false;
        }
        if (event->type() != QEvent::ChildAdded)
            return false;
        auto *manager = qobject_cast<QNetworkAccessManager *>(watched);
        if (!manager)
            return false;
        if (!m_sent.contains(manager)) {
            connect(manager, &QNetworkAccessManager::finished, this, [this, manager](QNetworkReply *reply) {
                const qint64 at = FrameProbe::now().monotonicNs;
                spans.append({reply->url().path(), m_sent[manager].value(reply), at});
            });
            connect(manager, &QObject::destroyed, this, [this, manager] {
                m_sent.remove(manager);
                if (m_deleting.contains(manager))
                    deletions.append({m_deleting.take(manager), FrameProbe::now().monotonicNs});
            });
        }
        m_sent[manager].insert(static_cast<QChildEvent *>(event)->child(), FrameProbe::now().monotonicNs);
        return false;
    }

private:
    QObject *m_client;
    // Per manager: when each of its children (the reply among them) was made.
    QHash<QObject *, QHash<QObject *, qint64>> m_sent;
    QHash<QObject *, qint64> m_deleting;
};

struct Sample {
    double clientMs;
    double networkMs;
    double totalMs;
    double beforeRequestMs; // click to request
    double afterReplyMs;    // reply finished to frame
};

void printTimes(const char *what, const QList<Sample> &samples)
{
    QList<double> client, network, total, before, after;
    for (const Sample &s : samples) {
        client << s.clientMs;
        network << s.networkMs;
        total << s.totalMs;
        before << s.beforeRequestMs;
        after << s.afterReplyMs;
    }
    std::printf(
        "%s (%lld): client median %.1f ms, p95 %.1f ms; network median %.1f ms, p95 %.1f ms; "
        "click to frame median %.1f ms, p95 %.1f ms (client: click to request median %.1f ms, p95 %.1f ms; reply to frame "
        "median %.1f ms, p95 %.1f ms)\n",
        what, static_cast<long long>(samples.size()), percentile(client, 0.5), percentile(client, 0.95),
        percentile(network, 0.5), percentile(network, 0.95), percentile(total, 0.5), percentile(total, 0.95),
        percentile(before, 0.5), percentile(before, 0.95), percentile(after, 0.5), percentile(after, 0.95));
}

void writeSamples(const QString &path, const char *kind, const QList<Sample> &samples)
{
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::Append | QIODevice::Text))
        return;
    QTextStream out(&file);
    for (const Sample &s : samples)
        out << kind << ' ' << s.clientMs << ' ' << s.networkMs << ' ' << s.totalMs << ' ' << s.beforeRequestMs << ' '
            << s.afterReplyMs << '\n';
}

QQuickItem *currentItem(QQuickItem *stack) { return stack->property("currentItem").value<QQuickItem *>(); }

bool failed(const QString &why)
{
    std::fprintf(stderr, "bench_lookups: %s\n", qPrintable(why));
    return false;
}

int fail(const QString &why)
{
    failed(why);
    return 1;
}

// Waits for the frame in which shown() first holds, after clicking button. Returns the click's
// and the frame's monotonic times.
bool clickAndWaitForFrame(QmlHarness &ui, FrameProbe &probe, QQuickItem *button, std::function<bool()> shown,
                          qint64 *clickNs, qint64 *frameNs)
{
    auto seen = std::make_shared<std::atomic<qint64>>(0);
    probe.arm(std::move(shown), [seen](const FrameProbe::Times &at) { seen->store(at.monotonicNs); });
    *clickNs = FrameProbe::now().monotonicNs;
    ui.click(button);
    if (!QTest::qWaitFor([&] { return seen->load() != 0; }, waitMs))
        return false;
    *frameNs = seen->load();
    return true;
}

// Back to the page beneath with the screen's back button, as a user leaves it; the screen must be
// gone, not only covered.
bool goBack(QmlHarness &ui, QQuickItem *stack, QQuickItem *home)
{
    QPointer<QQuickItem> screen = currentItem(stack);
    if (!QTest::qWaitFor([&] { return QmlHarness::stacksSettled(ui.window()->contentItem()); }, waitMs))
        return failed(QStringLiteral("the report's page transition did not end"));
    QQuickItem *back = QmlHarness::findItem(screen, QStringLiteral("backButton"));
    if (!back)
        return failed(QStringLiteral("no back button"));
    ui.click(back);
    return QTest::qWaitFor(
               [&] {
                   return screen.isNull() && currentItem(stack) == home
                       && QmlHarness::stacksSettled(ui.window()->contentItem());
               },
               waitMs)
        || failed(QStringLiteral("the report did not close"));
}

int runLookups(int lookups, const QString &phone, const QString &email, const QString &samplesFile)
{
    if (qEnvironmentVariableIsEmpty("ROVUDER_TEST_SERVICE_URL"))
        return fail(QStringLiteral("ROVUDER_TEST_SERVICE_URL names no service"));
    initTestApplication();

    // The harness's client is the program's: the service of ROVUDER_TEST_SERVICE_URL.
    QmlHarness ui;
    NetworkTimes network(ui.services().client);
    if (!ui.startApp())
        return fail(QStringLiteral("the dashboard did not show"));
    QQuickWindow *window = ui.window();
    QQuickItem *dashboard = ui.dashboard();
    QQuickItem *stack = QmlHarness::findItem(window->contentItem(), QStringLiteral("mainStack"));
    QQuickItem *phoneCard = QmlHarness::findItem(dashboard, QStringLiteral("phoneCard"));
    QQuickItem *emailCard = QmlHarness::findItem(dashboard, QStringLiteral("emailCard"));
    if (!stack || !phoneCard || !emailCard)
        return fail(QStringLiteral("the dashboard lacks its cards"));
    auto state = [](QQuickItem *card) { return card->property("stateObject").value<QObject *>(); };
    if (!QTest::qWaitFor(
            [&] {
                return !state(phoneCard)->property("loadingCodes").toBool()
                    && !state(emailCard)->property("loadingCodes").toBool()
                    && !state(phoneCard)->property("dialCodes").toList().isEmpty();
            },
            waitMs))
        return fail(QStringLiteral("the dialling codes did not load"));
    // Typed once; the cards keep their input when a report closes.
    for (auto [card, text] : {std::pair{phoneCard, phone}, std::pair{emailCard, email}}) {
        QQuickItem *field = QmlHarness::findItem(card, QStringLiteral("inputField"));
        ui.click(field);
        if (!QTest::qWaitFor([&] { return field->hasActiveFocus(); }, waitMs))
            return fail(QStringLiteral("an input field took no focus"));
        ui.typeText(text);
    }

    FrameProbe probe(window);
    QList<Sample> phoneSamples, emailSamples;
    QList<double> managerDeletions;
    qsizetype deletionsSeen = 0;
    QList<std::pair<int, qint64>> resident;
    for (int i = 1; i <= lookups; ++i) {
        const bool isPhone = i % 2 == 1;
        QQuickItem *card = isPhone ? phoneCard : emailCard;
        const QString screenName = isPhone ? QStringLiteral("phoneReport") : QStringLiteral("emailReport");
        const QString contentName = isPhone ? QStringLiteral("reportBox") : QStringLiteral("verification");
        const QString path = isPhone ? QStringLiteral("/api/check-phone-number") : QStringLiteral("/api/check-email");
        network.spans.clear();
        network.deletions.clear();
        // Read while the frame is synchronized: the report's content shown with the reply in it.
        auto content = std::make_shared<QPointer<QQuickItem>>();
        auto shown = [stack, screenName, contentName, content] {
            QQuickItem *screen = currentItem(stack);
            if (!screen || screen->objectName() != screenName)
                return false;
            QObject *state = screen->property("stateObject").value<QObject *>();
            if (!state || state->property("loading").toBool())
                return false;
            if (!*content)
                *content = QmlHarness::findItem(screen, contentName);
            return FrameProbe::onScreen(*content);
        };
        qint64 clickNs = 0, frameNs = 0;
        if (!clickAndWaitForFrame(ui, probe, QmlHarness::findItem(card, QStringLiteral("submitButton")), shown,
                                  &clickNs, &frameNs))
            return fail(QStringLiteral("lookup %1: no frame showed the report").arg(i));
        QQuickItem *screen = currentItem(stack);
        const QString failure = screen->property("stateObject").value<QObject *>()->property("failureText").toString();
        if (!failure.isEmpty())
            return fail(QStringLiteral("lookup %1: the report shows an error: %2").arg(i).arg(failure));
        const auto span = std::find_if(network.spans.cbegin(), network.spans.cend(),
                                       [&](const NetworkTimes::Span &s) { return s.path == path; });
        if (span == network.spans.cend() || span->sentNs == 0)
            return fail(QStringLiteral("lookup %1: no request to %2 was seen").arg(i).arg(path));
        const qint64 totalNs = frameNs - clickNs;
        const qint64 networkNs = span->finishedNs - span->sentNs;
        (isPhone ? phoneSamples : emailSamples)
            .append({ms(totalNs - networkNs), ms(networkNs), ms(totalNs), ms(span->sentNs - clickNs),
                     ms(frameNs - span->finishedNs)});
        // Deletions of managers that ended between this reply and its frame held that frame up.
        for (const NetworkTimes::Deletion &d : network.deletions) {
            if (d.beganNs >= span->finishedNs && d.endedNs <= frameNs)
                managerDeletions.append(ms(d.endedNs - d.beganNs));
        }
        deletionsSeen += network.deletions.size();
        if (!goBack(ui, stack, dashboard))
            return 1;
        if (i == 1 || i % 100 == 0 || i == lookups) {
            resident.append({i, residentKb()});
            std::fprintf(stderr, "bench_lookups: %d lookups, resident %.1f MB\n", i, resident.last().second / 1024.0);
        }
    }

    std::printf(
        "renderer %s; %d lookups (phone %s in GB and e-mail %s in turn), each report closed with its back button\n",
        rovuder::FrameProbe::rendererName(window), lookups, qPrintable(phone), qPrintable(email));
    printTimes("phone submit-to-report", phoneSamples);
    printTimes("e-mail submit-to-report", emailSamples);
    QList<Sample> all = phoneSamples + emailSamples;
    printTimes("all submit-to-report", all);
    // The UI thread waits for a network manager's thread to end when it deletes the manager.
    std::printf("network managers deleted on the UI thread: %lld seen before the next lookup, %lld of them between a "
                "reply and its frame (median %.2f ms, p95 %.2f ms)\n",
                static_cast<long long>(deletionsSeen), static_cast<long long>(managerDeletions.size()),
                percentile(managerDeletions, 0.5), percentile(managerDeletions, 0.95));
    writeSamples(samplesFile, "phone", phoneSamples);
    writeSamples(samplesFile, "email", emailSamples);

    std::printf("resident memory after lookup");
    for (const auto &[n, kb] : resident)
        std::printf(" %d: %.1f MB%s", n, kb / 1024.0, n == resident.last().first ? "\n" : ";");
    // Least-squares slope over the checkpoints from lookup 100 on.
    double sx = 0, sy = 0, sxx = 0, sxy = 0, count = 0;
    qint64 at100 = -1;
    for (const auto &[n, kb] : resident) {
        if (n < 100)
            continue;
        if (n == 100)
            at100 = kb;
        sx += n;
        sy += kb / 1024.0;
        sxx += double(n) * n;
        sxy += n * (kb / 1024.0);
        ++count;
    }
    if (count >= 2 && at100 >= 0) {
        const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx) * 100;
        std::printf("memory growth from lookup 100 to %d: %+.1f MB; slope %+.2f MB per 100 lookups\n",
                    resident.last().first, (resident.last().second - at100) / 1024.0, slope);
    }
    return 0;
}

// The floor's network: answers each request after a fixed time, and says when it was asked and
// when it answered.
class StandInNetwork : public QObject
{
    Q_OBJECT
public:
    static constexpr int replyMs = 40;
    qint64 sentNs = 0;
    qint64 finishedNs = 0;

    Q_INVOKABLE void request(QObject *page)
    {
        sentNs = FrameProbe::now().monotonicNs;
        finishedNs = 0;
        QTimer::singleShot(replyMs, Qt::PreciseTimer, page, [this, page] {
            finishedNs = FrameProbe::now().monotonicNs;
            page->setProperty("loaded", true);
        });
    }
};

int runFloor(int clicks, const QString &samplesFile)
{
    QmlHarness ui;
    StandInNetwork network;
    ui.engine().rootContext()->setContextProperty(QStringLiteral("network"), &network);
    ui.engine().loadData(QByteArrayLiteral(
        "import QtQuick\n"
        "import QtQuick.Controls\n"
        "import QtQuick.Controls.Material\n"
        "ApplicationWindow {\n"
        "    width: 1354; height: 740; visible: true\n"
        "    Material.theme: Material.Light\n"
        "    StackView {\n"
        "        id: stack\n"
        "        objectName: \"mainStack\"\n"
        "        anchors.fill: parent\n"
        "        initialItem: Page {\n"
        "            objectName: \"home\"\n"
        // The dashboard's banner, animated as there: it sets the frame rate beneath a click.
        "            AnimatedImage {\n"
        "                x: (parent.width * 0.7 - width) / 2; y: 100\n"
        "                source: \"qrc:/assets/images/2.gif\"\n"
        "                width: parent.width * 0.4\n"
        "                height: sourceSize.width > 0 ? width * sourceSize.height / sourceSize.width : 0\n"
        "                playing: true\n"
        "            }\n"
        "            Button { objectName: \"submitButton\"; x: 600; y: 500; text: \"Submit\"; onClicked: stack.push(report) }\n"
        "        }\n"
        "    }\n"
        "    Component {\n"
        "        id: report\n"
        "        Page {\n"
        "            id: page\n"
        "            objectName: \"report\"\n"
        "            property bool loaded: false\n"
        "            header: ToolBar { ToolButton { objectName: \"backButton\"; text: \"\\u2190\"; onClicked: stack.pop() } }\n"
        "            BusyIndicator { anchors.centerIn: parent; visible: !page.loaded; running: visible }\n"
        "            Label { objectName: \"reportText\"; anchors.centerIn: parent; visible: page.loaded; text: \"Number Information\" }\n"
        "            Component.onCompleted: network.request(page)\n"
        "        }\n"
        "    }\n"
        "}\n"));
    if (ui.engine().rootObjects().isEmpty())
        return fail(QStringLiteral("the floor window could not be made"));
    auto *window = qobject_cast<QQuickWindow *>(ui.engine().rootObjects().constFirst());
    if (!window || !QTest::qWaitForWindowExposed(window))
        return fail(QStringLiteral("the floor window did not show"));
    QQuickItem *stack = QmlHarness::findItem(window->contentItem(), QStringLiteral("mainStack"));
    QQuickItem *home = QmlHarness::findItem(window->contentItem(), QStringLiteral("home"));
    QQuickItem *button = QmlHarness::findItem(home, QStringLiteral("submitButton"));
    FrameProbe probe(window);
    QList<Sample> samples;
    for (int i = 0; i < clicks; ++i) {
        if (!QTest::qWaitFor([&] { return QmlHarness::stacksSettled(window->contentItem()); }, waitMs))
            return 1;
        auto text = std::make_shared<QPointer<QQuickItem>>();
        auto shown = [stack, text] {
            QQuickItem *page = currentItem(stack);
            if (!page || page->objectName() != QLatin1String("report"))
                return false;
            if (!*text)
                *text = QmlHarness::findItem(page, QStringLiteral("reportText"));
            return FrameProbe::onScreen(*text);
        };
        qint64 clickNs = 0, frameNs = 0;
        if (!clickAndWaitForFrame(ui, probe, button, shown, &clickNs, &frameNs) || network.finishedNs == 0)
            return fail(QStringLiteral("click %1: no frame showed the page's text").arg(i));
        const qint64 totalNs = frameNs - clickNs;
        const qint64 networkNs = network.finishedNs - network.sentNs;
        samples.append({ms(totalNs - networkNs), ms(networkNs), ms(totalNs), ms(network.sentNs - clickNs),
                        ms(frameNs - network.finishedNs)});
        // The harness's window() is the application's; this one is ours.
        QPointer<QQuickItem> page = currentItem(stack);
        if (!QTest::qWaitFor([&] { return QmlHarness::stacksSettled(window->contentItem()); }, waitMs))
            return 1;
        ui.click(QmlHarness::findItem(page, QStringLiteral("backButton")));
        if (!QTest::qWaitFor([&] { return page.isNull() || currentItem(stack) == home; }, waitMs))
            return fail(QStringLiteral("the floor's page did not close"));
    }
    std::printf("renderer %s; bare window, its button pushes a page that shows a text %d ms after asking\n",
                rovuder::FrameProbe::rendererName(window), StandInNetwork::replyMs);
    printTimes("floor submit-to-text", samples);
    writeSamples(samplesFile, "floor", samples);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    registerPlatformIntegrationsEarly();
    QGuiApplication app(argc, argv);
    // The renderer the application itself would draw with here, for both the lookups and the floor.
    chooseSceneGraphBackend();
    const QStringList args = app.arguments();
    auto value = [&](const char *name, const QString &fallback) {
        const qsizetype at = args.indexOf(QLatin1String(name));
        return at > 0 && at + 1 < args.size() ? args[at + 1] : fallback;
    };
    const QString samples = value("--samples", QString());
    if (args.contains(QStringLiteral("--floor")))
        return runFloor(value("--clicks", QStringLiteral("100")).toInt(), samples);
    return runLookups(value("--lookups", QStringLiteral("1000")).toInt(),
                      value("--phone", QStringLiteral("2079460000")),
                      value("--email", QStringLiteral("ann@bench.test")), samples);
}

#include "bench_lookups.moc"
