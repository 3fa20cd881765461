#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace rovuder {

// Whether a service name on the session bus has an owner or can be started by the bus. Asks only
// the bus daemon, never the service itself, and waits at most timeoutMs for each answer.
enum class BusService { NoBus, Absent, Present };
BusService sessionBusService(const QString &name, int timeoutMs = 2000);
// The same without blocking: done is called on a later turn of the event loop, unless context is gone.
void sessionBusServiceAsync(const QString &name, QObject *context, std::function<void(BusService)> done,
                            int timeoutMs = 2000);

} // namespace rovuder
