/*
 * Asks the session's screen saver for a cookie and returns it when the hold ends. The wish, the
 * request in flight and the cookie live in a Hold that the answer handler shares, so wish and
 * answer may come in either order. setHeld compares the wish with that state before it sends
 * anything, and the handler checks the wish again when the answer arrives.
 */
#include "core/screensaverinhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <optional>

namespace rovuder {

// Shared with a request in flight, which may answer after the inhibitor is gone.
struct ScreenSaverInhibitor::Hold {
    bool wanted = false;
    // Blocks a second request while one is unanswered: two granted cookies would overwrite each
    // other here, and the first could no longer be returned.
    bool pending = false;
    std::optional<uint> cookie;
    ScreenSaverInhibitor *owner = nullptr;
};

ScreenSaverInhibitor::ScreenSaverInhibitor(QString applicationName, QString reason, QObject *parent,
                                           const QDBusConnection &bus)
    : DisplaySleepInhibitor(parent), m_bus(bus), m_application(std::move(applicationName)), m_reason(std::move(reason)),
      m_hold(std::make_shared<Hold>())
{
    m_hold->owner = this;
}

ScreenSaverInhibitor::~ScreenSaverInhibitor()
{
    // An answer still to come finds no owner to signal and no wish to keep the hold, so its
    // handler returns the cookie itself.
    m_hold->owner = nullptr;
    m_hold->wanted = false;
    if (m_hold->cookie)
        giveBack(m_bus, *m_hold->cookie);
}

bool ScreenSaverInhibitor::isHeld() const { return m_hold->wanted; }
bool ScreenSaverInhibitor::isGranted() const { return m_hold->cookie.has_value(); }

void ScreenSaverInhibitor::setHeld(bool held)
{
    m_hold->wanted = held;
    // Calls of true, false, true before the answer send a single Inhibit, whose cookie is then
    // kept.
    if (held && !m_hold->cookie && !m_hold->pending) {
        request();
    } else if (!held && m_hold->cookie) {
        giveBack(m_bus, *m_hold->cookie);
        m_hold->cookie.reset();
        Q_EMIT grantedChanged();
    }
    // A request in flight is given back when its answer arrives.
}

void ScreenSaverInhibitor::request()
{
    // The wish stays set without a grant, as it does after an error reply; the next setHeld(true)
    // tries again.
    if (!m_bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       QString::fromLatin1(service), QStringLiteral("Inhibit"));
    call << m_application << m_reason;
    call.setAutoStartService(false);
    m_hold->pending = true;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call));
    // The watcher has no parent and is its own context, so the handler still runs after the
    // inhibitor is destroyed; hence it captures hold and bus, not this.
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
            [hold = m_hold, bus = m_bus](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                hold->pending = false;
                const QDBusPendingReply<uint> reply = *w;
                if (reply.isError())
                    return;
                if (!hold->wanted) {
                    giveBack(bus, reply.value());
                    return;
                }
                hold->cookie = reply.value();
                if (hold->owner)
                    Q_EMIT hold->owner->grantedChanged();
            });
}

void ScreenSaverInhibitor::giveBack(const QDBusConnection &bus, uint cookie)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       QString::fromLatin1(service), QStringLiteral("UnInhibit"));
    call << cookie;
    call.setAutoStartService(false);
    QDBusConnection(bus).asyncCall(call);
}

} // namespace rovuder
