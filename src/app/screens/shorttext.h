#pragma once

#include <QString>

namespace rovuder {

// Laying out a wrapped line of a million characters stalls the window for minutes; a screen shows
// the start of such a value.
inline constexpr qsizetype maxShownLength = 2000;

inline QString shortText(QString text)
{
    if (text.size() > maxShownLength) {
        text.truncate(maxShownLength);
        text += QChar(0x2026);
    }
    return text;
}

} // namespace rovuder
