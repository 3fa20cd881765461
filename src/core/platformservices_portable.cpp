// Services from Qt's portable APIs and QtKeychain only, for builds without the Linux desktop's.
#include "core/credentialstoreprobe.h"
#include "core/displaysleepinhibitor.h"
#include "core/lognotifier.h"

#include <QTimer>

namespace rovuder {

std::unique_ptr<Notifier> Notifier::createForPlatform(const QString &, const QString &)
{
    return std::make_unique<LogNotifier>();
}

DisplaySleepInhibitor *DisplaySleepInhibitor::createForPlatform(const QString &, const QString &, QObject *parent)
{
    return new NullSleepInhibitor(parent);
}

// QtKeychain's stores elsewhere (Keychain, Credential Manager) are part of the system: a generic
// error is the store's own failure.
bool credentialStoreInSession() { return true; }

void credentialStoreInSessionAsync(QObject *context, std::function<void(bool)> done)
{
    QTimer::singleShot(0, context, [done = std::move(done)] { done(true); });
}

} // namespace rovuder
