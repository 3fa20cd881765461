/*
 * Asks the session bus daemon whether a service can be reached, first with NameHasOwner and, when
 * nobody owns the name, with ListActivatableNames. The blocking and the callback form take the
 * same two steps and read the replies alike: an error or a timeout counts as a no. The two waits
 * add up, so with the default of 2000 ms an answer may take about 4000 ms.
 */
#include "core/sessionbus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QTimer>

namespace rovuder {

namespace {
QDBusMessage busCall(const QString &method, const QVariantList &args)
{
    QDBusMessage m =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), method);
    m.setArguments(args);
    return m;
}

QDBusMessage askBus(const QString &method, const QVariantList &args, int timeoutMs)
{
    return QDBusConnection::sessionBus().call(busCall(method, args), QDBus::Block, timeoutMs);
}

// Calls then(reply) once the bus daemon answers (or the time limit passes), without blocking.
void askBusAsync(const QString &method, const QVariantList &args, int timeoutMs, QObject *context,
                 std::function<void(const QDBusMessage &)> then)
{
    // The context is the watcher's parent, so when the context is destroyed the watcher goes too
    // and then() is not called.
    auto *watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(busCall(method, args), timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, then = std::move(then)] {
        // Not a plain delete: this runs inside the watcher's own signal, and its reply is still
        // read below.
        watcher->deleteLater();
        then(watcher->reply());
    });
}
} // namespace

BusService sessionBusService(const QString &name, int timeoutMs)
{
    if (!QDBusConnection::sessionBus().isConnected())
        return BusService::NoBus;
    const QDBusMessage owner = askBus(QStringLiteral("NameHasOwner"), {name}, timeoutMs);
    // The type is checked first because an error reply can carry its message as the first
    // argument, and such a text would convert to true. A missing argument reads as false.
    if (owner.type() == QDBusMessage::ReplyMessage && owner.arguments().value(0).toBool())
        return BusService::Present;
    const QDBusMessage names = askBus(QStringLiteral("ListActivatableNames"), {}, timeoutMs);
    const bool activatable =
        names.type() == QDBusMessage::ReplyMessage && names.arguments().value(0).toStringList().contains(name);
    return activatable ? BusService::Present : BusService::Absent;
}

void sessionBusServiceAsync(const QString &name, QObject *context, std::function<void(BusService)> done, int timeoutMs)
{
    if (!QDBusConnection::sessionBus().isConnected()) {
        // The answer is known already but still goes through the event loop, so done does not run
        // inside the caller's own call.
        QTimer::singleShot(0, context, [done = std::move(done)] { done(BusService::NoBus); });
        return;
    }
    askBusAsync(QStringLiteral("NameHasOwner"), {name}, timeoutMs, context,
                [name, context, timeoutMs, done = std::move(done)](const QDBusMessage &owner) {
                    if (owner.type() == QDBusMessage::ReplyMessage && owner.arguments().value(0).toBool())
                        return done(BusService::Present);
                    // Asked only from the first answer and on the same context, so losing the
                    // context between the two ends the chain.
                    askBusAsync(QStringLiteral("ListActivatableNames"), {}, timeoutMs, context,
                                [name, done](const QDBusMessage &names) {
                                    const bool activatable = names.type() == QDBusMessage::ReplyMessage
                                        && names.arguments().value(0).toStringList().contains(name);
                                    done(activatable ? BusService::Present : BusService::Absent);
                                });
                });
}

} // namespace rovuder
