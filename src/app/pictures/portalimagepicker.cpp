/*
 * Asks the desktop portal over D-Bus for a picture file and turns to the fallback picker when the
 * portal is absent or refuses the call. pick looks for the service; openPortal subscribes to the
 * answer, files the request in m_waiting under its object path and sends the call. The method
 * reply and the Response signal may come in either order, and whichever settles the request takes
 * its entry out of m_waiting, so the other finds nothing to do.
 */
#include "app/pictures/portalimagepicker.h"

#include "core/sessionbus.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

namespace rovuder {

// Writes the rule as one D-Bus structure. The operator below must read the fields in the same
// order, and the same holds for the pair for PortalFilter.
QDBusArgument &operator<<(QDBusArgument &argument, const PortalFilterRule &rule)
{
    argument.beginStructure();
    argument << rule.type << rule.pattern;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalFilterRule &rule)
{
    argument.beginStructure();
    argument >> rule.type >> rule.pattern;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const PortalFilter &filter)
{
    argument.beginStructure();
    argument << filter.name << filter.rules;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalFilter &filter)
{
    argument.beginStructure();
    argument >> filter.name >> filter.rules;
    argument.endStructure();
    return argument;
}

namespace {
// The window id is written in hexadecimal: id 255 gives x11:ff. An empty string stands for no
// parent window.
QString windowIdentifier(QQuickItem *owner)
{
    // The portal places its panel over an X11 window it knows by id; elsewhere it centres it.
    if (owner && owner->window() && QGuiApplication::platformName() == QLatin1String("xcb"))
        return QStringLiteral("x11:") + QString::number(owner->window()->winId(), 16);
    return {};
}

// Where the portal will announce the answer: known before the call, so nothing is missed.
QString expectedHandle(const QDBusConnection &bus, const QString &token)
{
    // A connection named :1.42 loses its colon and has its dot replaced, so the path for token
    // rovuder1 ends in 1_42/rovuder1.
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}
} // namespace

PortalImagePicker::PortalImagePicker(ImagePicker *fallback, QObject *parent) : ImagePicker(parent), m_fallback(fallback)
{
    // QtDBus can only write types it knows into a message; without these calls the filters in the
    // options of openPortal could not be sent.
    qDBusRegisterMetaType<PortalFilterRule>();
    qDBusRegisterMetaType<QList<PortalFilterRule>>();
    qDBusRegisterMetaType<PortalFilter>();
    qDBusRegisterMetaType<QList<PortalFilter>>();
}

QList<PortalFilter> PortalImagePicker::imageFilters()
{
    return {{QStringLiteral("Images"), {{1, QStringLiteral("image/*")}}}};
}

void PortalImagePicker::pick(QQuickItem *owner, QObject *context, Done done)
{
    Waiting waiting{owner, CallerGuard(context), std::move(done)};
    // The search for the service does not block: pick returns and the request, copied into the
    // callback, goes on when the result is in.
    sessionBusServiceAsync(QString::fromLatin1(service), this, [this, waiting](BusService found) {
        if (found == BusService::Present)
            openPortal(waiting);
        else
            useFallback(waiting);
    });
}

bool PortalImagePicker::listen(const QString &handle, bool on)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString svc = QString::fromLatin1(service), iface = QString::fromLatin1(request);
    // The last parameter makes QtDBus pass the message itself, whose path tells response which
    // request was answered.
    const char *slot = SLOT(response(uint, QVariantMap, QDBusMessage));
    return on ? bus.connect(svc, handle, iface, QStringLiteral("Response"), this, slot)
              : bus.disconnect(svc, handle, iface, QStringLiteral("Response"), this, slot);
}

void PortalImagePicker::openPortal(Waiting waiting)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The counter gives each request its own token, rovuder1, then rovuder2, so panels open at the
    // same time do not share a path.
    const QString token = QStringLiteral("rovuder%1").arg(++m_requests);
    const QString handle = expectedHandle(bus, token);
    const QList<PortalFilter> filters = imageFilters();
    const QVariantMap options{
        {QStringLiteral("handle_token"), token},
        {QStringLiteral("modal"), true},
        {QStringLiteral("multiple"), false},
        {QStringLiteral("directory"), false},
        {QStringLiteral("filters"), QVariant::fromValue(filters)},
        {QStringLiteral("current_filter"), QVariant::fromValue(filters.first())},
    };
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(objectPath),
                                                       QString::fromLatin1(fileChooser), QStringLiteral("OpenFile"));
    // The panel's title, button and folder are the platform's defaults.
    call << windowIdentifier(waiting.owner) << QString() << options;

    listen(handle, true);
    // Filed before the call is sent, as response ignores a path it does not find here.
    m_waiting.insert(handle, waiting);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, handle] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        if (!m_waiting.contains(handle))
            return; // answered already
        if (reply.isError()) {
            // A portal without a file chooser: the toolkit's dialog instead.
            listen(handle, false);
            return useFallback(m_waiting.take(handle));
        }
        const QString given = reply.value().path();
        if (given != handle) {
            // Portals older than the handle token choose the path themselves.
            listen(handle, false);
            // response looks requests up by the path of the message, so both the subscription and
            // the entry move to the path the portal gave.
            listen(given, true);
            m_waiting.insert(given, m_waiting.take(handle));
        }
    });
}

void PortalImagePicker::response(uint code, const QVariantMap &results, const QDBusMessage &message)
{
    const QString handle = message.path();
    if (!m_waiting.contains(handle))
        return;
    // The subscription was for this one path, which no later request uses, so it ends with the
    // answer.
    listen(handle, false);
    const Waiting waiting = m_waiting.take(handle);
    // 0: chosen; 1: closed by the user; 2: the portal failed.
    const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
    // Only one file was asked for, so the first address is enough. A closed panel, a failure or an
    // empty list leaves an empty address.
    const QUrl file = code == 0 && !uris.isEmpty() ? QUrl(uris.first()) : QUrl();
    finish(waiting, file.isLocalFile() ? file.toLocalFile() : QString());
}

void PortalImagePicker::useFallback(const Waiting &waiting)
{
    // The search or the call took time, so the owner or the caller may have gone meanwhile; no
    // second panel is opened then.
    if (!m_fallback || !waiting.owner || waiting.caller.gone())
        return;
    m_fallback->pick(waiting.owner, waiting.caller.caller(), waiting.done);
}

void PortalImagePicker::finish(const Waiting &waiting, const QString &path)
{
    // The panel can stay open longer than whoever asked for it, and done may rely on objects that
    // went with the caller.
    if (waiting.caller.gone())
        return;
    waiting.done(path);
}

} // namespace rovuder
