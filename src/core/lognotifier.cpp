/*
 * Turns each notification into one log line; setUp() reports false, yet show() works without it.
 */
#include "core/lognotifier.h"

#include "core/logline.h"

namespace rovuder {

bool LogNotifier::setUp()
{
    logLine(QString::fromLatin1(unavailableLine));
    return false;
}

void LogNotifier::show(const QString &title, const QString &body)
{
    logLine(QStringLiteral("Notification: %1: %2").arg(title, body));
}

} // namespace rovuder
