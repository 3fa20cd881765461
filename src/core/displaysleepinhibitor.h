#pragma once

#include <QObject>
#include <QString>

namespace rovuder {

// Keeps the display from sleeping while held, one backend per platform. The hold is a wish:
// isHeld() is what was asked, isGranted() whether the platform holds it now.
class DisplaySleepInhibitor : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void setHeld(bool held) = 0;
    virtual bool isHeld() const = 0;
    virtual bool isGranted() const = 0;

    // The backend this build uses (platformservices_*.cpp). reason is shown where the platform
    // lists who keeps the display awake.
    static DisplaySleepInhibitor *createForPlatform(const QString &applicationName, const QString &reason,
                                                    QObject *parent);

Q_SIGNALS:
    void grantedChanged();
};

// Where the build has no way to hold the display awake: the wish is kept, never granted.
class NullSleepInhibitor : public DisplaySleepInhibitor
{
    Q_OBJECT
public:
    using DisplaySleepInhibitor::DisplaySleepInhibitor;

    void setHeld(bool held) override { m_held = held; }
    bool isHeld() const override { return m_held; }
    bool isGranted() const override { return false; }

private:
    bool m_held = false;
};

} // namespace rovuder
