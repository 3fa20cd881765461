/*
 * Keeps the protection switch in step with the preferences store and counts the page's drawings.
 * Completion of the component starts the connectivity check, the load of the stored value and a
 * first drawing. The load and a user's flip may overlap, and m_userFlipped settles which of them
 * counts.
 */
#include "app/screens/dashboardscreenstate.h"

#include "app/screens/appservices.h"
#include "app/screens/internet.h"
#include "core/logline.h"
#include "core/preferencesstore.h"

namespace rovuder {

DashboardscreenState::DashboardscreenState(QObject *parent) : QObject(parent) {}

void DashboardscreenState::componentComplete()
{
    startConnectivityCheck();
    _loadProtectionStatus();
    redraw();
}

void DashboardscreenState::startConnectivityCheck()
{
    Internet::check(this, [this] { Q_EMIT internetNotConnected(); });
}

void DashboardscreenState::redraw()
{
    ++m_drawCount;
    Q_EMIT redrawn();
}

void DashboardscreenState::setWindowSize(qreal width, qreal height)
{
    if (m_windowSizes.isChange(QSizeF(width, height)))
        redraw();
}

void DashboardscreenState::_loadProtectionStatus()
{
    PreferencesStore *store = AppServices::of(this).preferences;
    store->whenReady(this, [this, store] {
        // Set whatever the outcome, a store error included. The signal goes out before the stored
        // value is applied below, so a handler still reads the earlier one.
        m_loaded = true;
        Q_EMIT loadedChanged();
        // A flip made while the load was on its way wins: the store already holds it.
        if (m_userFlipped) {
            redraw();
            return;
        }
        if (!store->error().isEmpty())
            return;
        const std::optional<QJsonValue> stored = store->value(QString::fromLatin1(storeKey));
        if (stored && !stored->isBool()) {
            logLine(QStringLiteral("Protection status not loaded: the stored %1 is not a boolean")
                        .arg(QString::fromLatin1(storeKey)));
            return;
        }
        // With nothing stored the protection counts as on.
        const bool value = stored ? stored->toBool() : true;
        if (value != _isProtectionEnabled) {
            _isProtectionEnabled = value;
            Q_EMIT isProtectionEnabledChanged();
        }
        redraw();
    });
}

void DashboardscreenState::_saveProtectionStatus(bool value)
{
    // The callback captures the store and the value but not this, so it can run after the screen
    // is destroyed.
    PreferencesStore *store = AppServices::of(this).preferences;
    // Not tied to the screen: a flip just before leaving must still reach the store.
    store->whenReady(nullptr, [store, value] { store->setValue(QString::fromLatin1(storeKey), value); });
}

void DashboardscreenState::flipProtection(bool value)
{
    m_userFlipped = true;
    if (value != _isProtectionEnabled) {
        _isProtectionEnabled = value;
        Q_EMIT isProtectionEnabledChanged();
    }
    redraw();
    // Saved even if the value equals the one shown: before the load ends, the shown true is only
    // the default and the store may hold false.
    _saveProtectionStatus(value);
    logLine(QStringLiteral("Protection is now: ") + (value ? QStringLiteral("true") : QStringLiteral("false")));
}

} // namespace rovuder
