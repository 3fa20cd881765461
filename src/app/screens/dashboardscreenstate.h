#pragma once

#include "app/screens/windowsizechanges.h"

#include <QObject>
#include <QQmlEngine>
#include <QQmlParserStatus>

namespace rovuder {

// The dashboard's own state: the remembered protection switch, and the count of drawings that
// the regions of the screen follow.
class DashboardscreenState : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool isProtectionEnabled READ isProtectionEnabled NOTIFY isProtectionEnabledChanged)
    Q_PROPERTY(int drawCount READ drawCount NOTIFY redrawn)
    Q_PROPERTY(bool loaded READ isLoaded NOTIFY loadedChanged)
public:
    static constexpr const char *storeKey = "isProtectionEnabled";

    explicit DashboardscreenState(QObject *parent = nullptr);

    bool isProtectionEnabled() const { return _isProtectionEnabled; }
    int drawCount() const { return m_drawCount; }
    bool isLoaded() const { return m_loaded; }

    // The user flipped the switch to value.
    Q_INVOKABLE void flipProtection(bool value);
    // The window's size changed, or another reason to draw the page again.
    Q_INVOKABLE void redraw();
    // The window's size as the screen sees it; a change of a known size redraws.
    Q_INVOKABLE void setWindowSize(qreal width, qreal height);

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    // The screen's connectivity check found no way out: the connectivity dialog.
    void internetNotConnected();
    void isProtectionEnabledChanged();
    void redrawn();
    void loadedChanged();

private:
    void _loadProtectionStatus();
    void _saveProtectionStatus(bool value);
    void startConnectivityCheck();

    bool _isProtectionEnabled = true;
    bool m_userFlipped = false;
    bool m_loaded = false;
    int m_drawCount = 0;
    WindowSizeChanges m_windowSizes;
};

} // namespace rovuder
