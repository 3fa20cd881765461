#include "sessionbus.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace rovuder {

namespace {
QDBusMessage askBus(const QString &method, const QVariantList &args, int timeoutMs)
{
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"), method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, timeoutMs);
}
} // namespace

BusService sessionBusService(const QString &name, int timeoutMs)
{
    if (!QDBusConnection::sessionBus().isConnected())
        return BusService::NoBus;
    const QDBusMessage owner = askBus(QStringLiteral("NameHasOwner"), {name}, timeoutMs);
    if (owner.type() == QDBusMessage::ReplyMessage && owner.arguments().value(0).toBool())
        return BusService::Present;
    const QDBusMessage names = askBus(QStringLiteral("ListActivatableNames"), {}, timeoutMs);
    const bool activatable = names.type() == QDBusMessage::ReplyMessage
                             && names.arguments().value(0).toStringList().contains(name);
    return activatable ? BusService::Present : BusService::Absent;
}

} // namespace rovuder
