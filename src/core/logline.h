#pragma once

#include <QString>

namespace rovuder {

// The application's log: plain lines on standard output, no level, no time stamp.
void logLine(const QString &line);

} // namespace rovuder
