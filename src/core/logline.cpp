#include "core/logline.h"

#include <QStringList>

#include <cstdio>

namespace rovuder {

QString escapedForLog(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // C0, DEL and C1: what a terminal would act on, or what would start a new line.
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            out +=
                QStringLiteral("\\x") + QString::number(unsigned(u), 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

void logLine(const QString &line)
{
    const QByteArray bytes = escapedForLog(line).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void logLines(const QString &block)
{
    for (const QString &line : block.split(QLatin1Char('\n')))
        logLine(line);
}

} // namespace rovuder
