/*
 * Asks the shared checker once whether the internet can be reached and reports only a negative
 * answer.
 */
#include "app/screens/internet.h"

#include "app/screens/appservices.h"
#include "core/connectivitychecker.h"

namespace rovuder {

void Internet::checkinternetCon(QObject *context, std::function<void()> offline)
{
    AppServices::of(context).connectivity->isReachable(context, [this, offline = std::move(offline)](bool reachable) {
        // Deletion waits for the event loop, so this object outlasts the offline() call below.
        deleteLater();
        if (!reachable)
            offline();
    });
}

} // namespace rovuder
