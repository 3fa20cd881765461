#pragma once

#include "core/notifier.h"

namespace rovuder {

// Where the build has no notification backend for the platform: each notification is a line of
// the application's log, so a reminder is never lost without a trace.
class LogNotifier : public Notifier
{
public:
    static constexpr const char *unavailableLine =
        "Desktop notifications are unavailable: this build has no notification backend for the platform";

    // Logs unavailableLine and returns false.
    bool setUp() override;
    // Logs "Notification: <title>: <body>".
    void show(const QString &title, const QString &body) override;
};

} // namespace rovuder
