#pragma once

#include "app/pictures/imagepicker.h"
#include "core/callerguard.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QHash>
#include <QPointer>
#include <QVariantMap>

namespace rovuder {

// One rule of a file chooser filter: type 0 is a glob, 1 a MIME type.
struct PortalFilterRule {
    uint type = 0;
    QString pattern;
};
// A named filter, the portal's (sa(us)).
struct PortalFilter {
    QString name;
    QList<PortalFilterRule> rules;
};
QDBusArgument &operator<<(QDBusArgument &argument, const PortalFilterRule &rule);
const QDBusArgument &operator>>(const QDBusArgument &argument, PortalFilterRule &rule);
QDBusArgument &operator<<(QDBusArgument &argument, const PortalFilter &filter);
const QDBusArgument &operator>>(const QDBusArgument &argument, PortalFilter &filter);

// The XDG desktop portal's file chooser (org.freedesktop.portal.FileChooser.OpenFile) limited to
// one image file; where no portal answers on the session bus, the fallback picker.
class PortalImagePicker : public ImagePicker
{
    Q_OBJECT
public:
    static constexpr const char *service = "org.freedesktop.portal.Desktop";
    static constexpr const char *objectPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *fileChooser = "org.freedesktop.portal.FileChooser";
    static constexpr const char *request = "org.freedesktop.portal.Request";

    PortalImagePicker(ImagePicker *fallback, QObject *parent = nullptr);

    void pick(QQuickItem *owner, QObject *context, Done done) override;

    // Images only, by MIME type.
    static QList<PortalFilter> imageFilters();

private Q_SLOTS:
    void response(uint code, const QVariantMap &results, const QDBusMessage &message);

private:
    struct Waiting {
        QPointer<QQuickItem> owner;
        CallerGuard caller;
        Done done;
    };

    void openPortal(Waiting waiting);
    void useFallback(const Waiting &waiting);
    void finish(const Waiting &waiting, const QString &path);
    bool listen(const QString &handle, bool on);

    QPointer<ImagePicker> m_fallback;
    QHash<QString, Waiting> m_waiting; // by request handle
    quint64 m_requests = 0;
};

} // namespace rovuder

Q_DECLARE_METATYPE(rovuder::PortalFilterRule)
Q_DECLARE_METATYPE(rovuder::PortalFilter)
