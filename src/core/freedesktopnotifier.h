#pragma once

#include "core/notifier.h"

#include <QDBusConnection>
#include <QObject>

namespace rovuder {

// org.freedesktop.Notifications on the session bus.
class FreedesktopNotifier : public QObject, public Notifier
{
    Q_OBJECT
public:
    static constexpr int setUpTimeoutMs = 2000;
    // The hint that carries each notification's own identifier.
    static constexpr const char *idHint = "x-rovuder-notification-id";

    // desktopEntry: the desktop entry's name without ".desktop", sent as the "desktop-entry" hint
    // so the notification server shows the application's icon and groups its notifications.
    explicit FreedesktopNotifier(QString appName, QString desktopEntry = QString(), QObject *parent = nullptr);

    // Checks for a bus and a notification server without waiting longer than setUpTimeoutMs;
    // when there is none it logs one line and returns false (show() keeps trying later).
    bool setUp() override;
    void show(const QString &title, const QString &body) override;
    bool isAvailable() const { return m_available; }
    QString appName() const { return m_appName; }

private:
    QString m_appName;
    QString m_desktopEntry;
    bool m_available = false;
};

} // namespace rovuder
