/*
 * Builds the services the QML screens need, loads the application into an engine, and finds and
 * operates items in its window. Waiting runs the event loop until a condition holds, which lets
 * loading, transitions and layout proceed meanwhile. The free functions keep one connectivity
 * checker for the whole process. initTestApplication() must run before a harness is made without a
 * checker of its own, and again to undo goOffline().
 */
#include "qmlharness.h"

#include "app/pictures/imagepicker.h"
#include "app/startup/entrysequence.h"
#include "core/connectivitychecker.h"
#include "core/preferencesstore.h"
#include "core/serviceclient.h"
#include "core/tokenstore.h"

#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlProperty>
#include <QTcpServer>
#include <QTest>
#include <QtQuickTest/quicktest.h>

namespace {
// Made once by initTestApplication() and owned by the application object, so it outlives each
// harness that borrows it.
rovuder::ConnectivityChecker *g_connectivity = nullptr;
}

// Fills the gaps in dependency order: the token store is built on the preferences, whether given
// or made here, and the client on the token store. Services passed in stay the caller's; those
// made here are kept in the m_own members.
QmlHarness::QmlHarness(rovuder::AppServices services) : m_services(services)
{
    using namespace rovuder;
    if (!m_services.preferences) {
        m_ownPreferences = std::make_unique<PreferencesStore>(PreferencesStore::defaultFilePath());
        m_ownPreferences->open();
        m_services.preferences = m_ownPreferences.get();
    }
    if (!m_services.client) {
        m_ownTokens = std::make_unique<TokenStore>(m_services.preferences);
        m_ownClient = std::make_unique<ServiceClient>(ServiceClient::buildSettings(), m_ownTokens.get());
        m_services.client = m_ownClient.get();
    }
    if (!m_services.connectivity)
        m_services.connectivity = testConnectivity();
    if (!m_services.picker) {
        m_services.picker = ImagePicker::createForPlatform(nullptr);
        // Created without a parent, so the harness has to delete it.
        m_ownPicker.reset(m_services.picker);
    }
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The engine gets the address of the member, not of the constructor's argument, so the harness
    // must stay in place while the engine lives.
    AppServices::provide(*m_engine, &m_services);
}

// The engine goes first, while the services its QML objects use still exist. The window is one of
// its root objects, so the pointer is cleared with it.
QmlHarness::~QmlHarness()
{
    m_engine.reset();
    m_window = nullptr;
}

// Returns null if the QML fails to load, the root is not a window, or either wait runs out. The
// window is remembered before the waits, because dashboard() searches it.
QQuickWindow *QmlHarness::startApp()
{
    m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Rovuder/MyApp.qml")));
    if (m_engine->rootObjects().isEmpty())
        return nullptr;
    m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
    if (!m_window || !QTest::qWaitForWindowExposed(m_window))
        return nullptr;
    const bool shown = waitFor([this] {
        QQuickItem *d = dashboard();
        // With what it makes after its first frame (the profile summary, the video strip).
        return d && d->isVisible() && d->property("firstFrameShown").toBool() && stacksSettled(m_window->contentItem());
    });
    return shown ? m_window : nullptr;
}

QQuickItem *QmlHarness::dashboard() const
{
    return m_window ? findItem(m_window->contentItem(), QStringLiteral("dashboard")) : nullptr;
}

// Walks the visual children level by level, hidden items included. A null root gives an empty
// list, so the searches built on this find nothing instead of crashing.
QList<QQuickItem *> QmlHarness::allItems(QQuickItem *root)
{
    QList<QQuickItem *> out;
    if (!root)
        return out;
    QList<QQuickItem *> queue{root};
    while (!queue.isEmpty()) {
        QQuickItem *item = queue.takeFirst();
        out.append(item);
        queue.append(item->childItems());
    }
    return out;
}

// With duplicate names the item nearest the root wins, since shallower levels come first.
// Visibility is not considered.
QQuickItem *QmlHarness::findItem(QQuickItem *root, const QString &objectName)
{
    for (QQuickItem *item : allItems(root)) {
        if (item->objectName() == objectName)
            return item;
    }
    return nullptr;
}

// A button "Next" whose font is set to all capitals is reported as "Next", the text as written,
// not as drawn.
QStringList QmlHarness::recasedButtonLabels(QQuickItem *root)
{
    QStringList out;
    for (QQuickItem *item : allItems(root)) {
        const QString text = item->property("text").toString();
        // A label without letters (the back arrow) looks the same in any case.
        if (!item->inherits("QQuickAbstractButton") || text.toUpper() == text.toLower())
            continue;
        if (item->property("font").value<QFont>().capitalization() != QFont::MixedCase)
            out.append(text);
    }
    return out;
}

QAccessibleInterface *QmlHarness::accessible(QQuickItem *item)
{
    return item ? QAccessible::queryAccessibleInterface(item) : nullptr;
}

// Hidden items are passed over, so a control of the same name on a covered, invisible page is not
// returned by mistake.
QQuickItem *QmlHarness::findAccessible(QQuickItem *root, const QString &name)
{
    for (QQuickItem *item : allItems(root)) {
        if (!item->isVisible())
            continue;
        QAccessibleInterface *iface = accessible(item);
        if (iface && iface->text(QAccessible::Name) == name)
            return item;
    }
    return nullptr;
}

void QmlHarness::click(QQuickItem *item)
{
    Q_ASSERT(item && item->window());
    // The click goes to the window at this point, not to the item itself: an item 100 by 40 placed
    // at 20, 10 is clicked at 70, 30, and whatever lies on top there receives it.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void QmlHarness::typeText(const QString &text)
{
    for (const QChar c : text) {
        // Qt's key codes for ASCII letters and digits equal their upper-case characters, so "a" is
        // sent as 0x41. Other characters get key 0 and are carried by the event's text alone.
        const int key = c.isLetterOrNumber() && c.unicode() < 128 ? int(c.toUpper().unicode()) : 0;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
        QGuiApplication::sendEvent(m_window, &press);
        QGuiApplication::sendEvent(m_window, &release);
    }
}

bool QmlHarness::resizeWindow(int width, int height)
{
    m_window->resize(width, height);
    // QWindow::size() reports the request at once; the scene takes the size when the display
    // server confirms it.
    QQuickItem *content = m_window->contentItem();
    if (!waitFor([&] { return content->width() == width && content->height() == height; }))
        return false;
    // Positioners and layouts place their children when polished, on a later turn.
    return QQuickTest::qWaitForPolish(m_window);
}

// Events are processed between checks, so the condition may depend on timers, sockets and
// animations. It returns as soon as the condition holds.
bool QmlHarness::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

bool QmlHarness::stacksSettled(QQuickItem *root)
{
    for (QQuickItem *item : allItems(root)) {
        if (item->inherits("QQuickStackView") && item->property("busy").toBool())
            return false;
    }
    return true;
}

// Needs the application object to exist. It may be called before every test: the listener and
// checker are made once, while targets and timeout are set back each time.
void initTestApplication()
{
    rovuder::registerPlatformIntegrations();
    // The screens' connectivity checks reach this listener: online unless a test says otherwise.
    static QTcpServer *reachable = [] {
        auto *server = new QTcpServer(QCoreApplication::instance());
        server->listen(QHostAddress::LocalHost);
        return server;
    }();
    if (!g_connectivity)
        g_connectivity = new rovuder::ConnectivityChecker({}, rovuder::ConnectivityChecker::defaultTimeoutMs,
                                                          QCoreApplication::instance());
    g_connectivity->setTargets({{QStringLiteral("127.0.0.1"), reachable->serverPort()}});
    g_connectivity->setTimeoutMs(rovuder::ConnectivityChecker::defaultTimeoutMs);
}

rovuder::ConnectivityChecker *testConnectivity()
{
    Q_ASSERT(g_connectivity);
    return g_connectivity;
}

// The system picks a free port for a short-lived listener. The number is read before the
// destructor closes it.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// Changes the shared checker in place, so harnesses already using it go offline too. Both targets
// refuse, leaving none that could answer.
void goOffline()
{
    testConnectivity()->setTargets(
        {{QStringLiteral("127.0.0.1"), closedPort()}, {QStringLiteral("127.0.0.1"), closedPort()}});
}
