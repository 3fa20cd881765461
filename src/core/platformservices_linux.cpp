// The Linux desktop's services: freedesktop notifications, screen saver and Secret Service, all
// over the session bus.
#include "core/credentialstoreprobe.h"
#include "core/freedesktopnotifier.h"
#include "core/screensaverinhibitor.h"
#include "core/sessionbus.h"

namespace rovuder {

namespace {
const QString kSecretService = QStringLiteral("org.freedesktop.secrets");
} // namespace

std::unique_ptr<Notifier> Notifier::createForPlatform(const QString &appName, const QString &desktopEntry)
{
    // Created without a QObject parent, so the returned unique_ptr is its only owner.
    return std::make_unique<FreedesktopNotifier>(appName, desktopEntry);
}

DisplaySleepInhibitor *DisplaySleepInhibitor::createForPlatform(const QString &applicationName, const QString &reason,
                                                                QObject *parent)
{
    return new ScreenSaverInhibitor(applicationName, reason, parent);
}

// No bus and an absent service both count as false here; the difference is dropped.
bool credentialStoreInSession() { return sessionBusService(kSecretService) == BusService::Present; }

// Same answer as credentialStoreInSession(), delivered through done. The lambda owns done, so the
// caller's copy need not outlive this call.
void credentialStoreInSessionAsync(QObject *context, std::function<void(bool)> done)
{
    sessionBusServiceAsync(kSecretService, context,
                           [done = std::move(done)](BusService s) { done(s == BusService::Present); });
}

} // namespace rovuder
