#pragma once

#include <QString>

#include <memory>

namespace rovuder {

// Desktop notifications, one backend per platform.
class Notifier
{
public:
    virtual ~Notifier() = default;
    // Prepares the backend; bounded in time. False when notifications cannot be shown now.
    virtual bool setUp() = 0;
    virtual void show(const QString &title, const QString &body) = 0;

    // The backend this build uses (platformservices_*.cpp): desktopEntry is the desktop entry's
    // name without ".desktop", for backends that can show the application's icon.
    static std::unique_ptr<Notifier> createForPlatform(const QString &appName, const QString &desktopEntry);
};

} // namespace rovuder
