#include "core/freedesktopnotifier.h"

#include "core/logline.h"
#include "core/sessionbus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QUuid>
#include <QVariantMap>

namespace rovuder {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

FreedesktopNotifier::FreedesktopNotifier(QString appName, QString desktopEntry, QObject *parent)
    : QObject(parent), m_appName(std::move(appName)), m_desktopEntry(std::move(desktopEntry))
{}

bool FreedesktopNotifier::setUp()
{
    // Only the bus daemon is asked: calling the server could start a broken activatable one.
    switch (sessionBusService(kService, setUpTimeoutMs)) {
    case BusService::NoBus:
        logLine(QStringLiteral("Desktop notifications are unavailable: no session bus"));
        return m_available = false;
    case BusService::Absent:
        logLine(QStringLiteral("Desktop notifications are unavailable: no notification server on the session bus"));
        return m_available = false;
    case BusService::Present: break;
    }
    return m_available = true;
}

void FreedesktopNotifier::show(const QString &title, const QString &body)
{
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // Notify has no identifier of the caller's own, so each notification's fresh random one
    // (version 4) travels as a vendor hint.
    QVariantMap hints{{QString::fromLatin1(idHint), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    if (!m_desktopEntry.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), m_desktopEntry);
    m.setArguments({m_appName, 0u, QString(), title, body, QStringList(), hints, -1});
    QDBusConnection::sessionBus().asyncCall(m);
}

} // namespace rovuder
