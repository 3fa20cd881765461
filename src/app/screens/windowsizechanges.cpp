/*
 * Remembers the last size seen and reports a move between two differing non-empty sizes.
 */
#include "app/screens/windowsizechanges.h"

namespace rovuder {

bool WindowSizeChanges::isChange(const QSizeF &size)
{
    if (size == m_size)
        return false;
    const bool known = !m_size.isEmpty();
    m_size = size;
    return known && !size.isEmpty();
}

} // namespace rovuder
