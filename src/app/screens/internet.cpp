#include "app/screens/internet.h"

#include "core/connectivitychecker.h"

namespace rovuder {

void Internet::checkinternetCon(QObject *context, std::function<void()> offline)
{
    ConnectivityChecker::shared()->isReachable(context, [this, offline = std::move(offline)](bool reachable) {
        deleteLater();
        if (!reachable)
            offline();
    });
}

} // namespace rovuder
