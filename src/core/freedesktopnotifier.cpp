#include "freedesktopnotifier.h"

#include "logline.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>

namespace rovuder {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

QDBusMessage busCall(const QString &method, const QVariantList &args)
{
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"), method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, FreedesktopNotifier::setUpTimeoutMs);
}
} // namespace

FreedesktopNotifier::FreedesktopNotifier(QString appName, QObject *parent)
    : QObject(parent), m_appName(std::move(appName))
{
}

bool FreedesktopNotifier::setUp()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        logLine(QStringLiteral("Desktop notifications are unavailable: no session bus"));
        return m_available = false;
    }
    // Only ask the bus daemon: calling the server itself could start a broken activatable one.
    const QDBusMessage owner = busCall(QStringLiteral("NameHasOwner"), {kService});
    bool present = owner.type() == QDBusMessage::ReplyMessage && owner.arguments().value(0).toBool();
    if (!present) {
        const QDBusMessage names = busCall(QStringLiteral("ListActivatableNames"), {});
        present = names.type() == QDBusMessage::ReplyMessage
                  && names.arguments().value(0).toStringList().contains(kService);
    }
    if (!present) {
        logLine(QStringLiteral("Desktop notifications are unavailable: no notification server on the session bus"));
        return m_available = false;
    }
    return m_available = true;
}

void FreedesktopNotifier::show(const QString &title, const QString &body)
{
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    m.setArguments({m_appName, 0u, QString(), title, body, QStringList(), QVariantMap(), -1});
    QDBusConnection::sessionBus().asyncCall(m);
}

} // namespace rovuder
