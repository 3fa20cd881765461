#pragma once

#include "core/displaysleepinhibitor.h"

#include <QDBusConnection>

#include <memory>

namespace rovuder {

// Keeps the display awake while held, through the freedesktop screen-saver interface of the
// session, where one is offered. Calls are asynchronous and never start a service; a session
// without one simply has nothing to hold. The hold is given back when released or destroyed,
// also when the answer to the request arrives only afterwards.
class ScreenSaverInhibitor : public DisplaySleepInhibitor
{
    Q_OBJECT
public:
    static constexpr const char *service = "org.freedesktop.ScreenSaver";
    static constexpr const char *path = "/org/freedesktop/ScreenSaver";

    ScreenSaverInhibitor(QString applicationName, QString reason, QObject *parent = nullptr,
                         const QDBusConnection &bus = QDBusConnection::sessionBus());
    ~ScreenSaverInhibitor() override;

    void setHeld(bool held) override;
    bool isHeld() const override;
    // Whether the session granted the hold (a cookie is held).
    bool isGranted() const override;

private:
    struct Hold;
    void request();
    static void giveBack(const QDBusConnection &bus, uint cookie);

    QDBusConnection m_bus;
    QString m_application;
    QString m_reason;
    std::shared_ptr<Hold> m_hold;
};

} // namespace rovuder
