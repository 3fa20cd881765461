#pragma once

#include <QString>

namespace rovuder {

// The application's log: plain lines on standard output, no level, no time stamp. Control
// characters (which text from the service may hold) are written as \xNN, so nothing logged can
// drive the terminal or start a line of its own.
void logLine(const QString &line);
// A block of our own text, one logged line per line of it.
void logLines(const QString &block);
QString escapedForLog(const QString &text);

} // namespace rovuder
