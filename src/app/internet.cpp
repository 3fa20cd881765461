/*
 * Passes the question to the shared connectivity checker and calls back only when the answer is
 * negative.
 */
#include "internet.h"

#include "connectivitychecker.h"

namespace rovuder {

void Internet::checkinternetCon(QObject *context, std::function<void()> offline)
{
    ConnectivityChecker::shared()->isReachable(context, [offline = std::move(offline)](bool reachable) {
        if (!reachable)
            offline();
    });
}

} // namespace rovuder
