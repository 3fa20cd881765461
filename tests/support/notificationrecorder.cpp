/*
 * Takes the place of the desktop's notification service on a bus connection of its own and puts
 * what clients send into a list instead of on a screen. Construction connects, exports the object
 * and claims the service name; destruction undoes this in reverse order.
 */
#include "notificationrecorder.h"

namespace {
const QString kConnection = QStringLiteral("notification-recorder");
const QString kService = QStringLiteral("org.freedesktop.Notifications");
} // namespace

NotificationRecorder::NotificationRecorder()
    : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection))
{
    // The chain stops at the first failure. The name is claimed last, so a client that finds the
    // service also finds its object.
    m_registered = m_bus.isConnected()
        && m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots)
        && m_bus.registerService(kService);
}

NotificationRecorder::~NotificationRecorder()
{
    m_bus.unregisterService(kService);
    m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(kConnection);
}

uint NotificationRecorder::Notify(const QString &appName, uint, const QString &, const QString &summary,
                                  const QString &body, const QStringList &, const QVariantMap &hints, int)
{
    received.append({appName, summary, body, hints});
    Q_EMIT notified();
    // Read after the append, so the first notification gets id 1, not 0.
    return uint(received.size());
}

QStringList NotificationRecorder::GetCapabilities() { return {QStringLiteral("body")}; }

QString NotificationRecorder::GetServerInformation(QString &vendor, QString &version, QString &specVersion)
{
    vendor = QStringLiteral("tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("notification-recorder");
}

void NotificationRecorder::CloseNotification(uint) {}
