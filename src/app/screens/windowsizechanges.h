#pragma once

#include <QSizeF>

namespace rovuder {

// Tells a change of the window's size from the size a screen first sees, which its creation
// drawing already covers. A screen made inside the window sees its size at once; one made before
// it is placed sees 0 × 0 first and the window's size when placed.
class WindowSizeChanges
{
public:
    // True when size differs from an earlier real (non-empty) size: a redraw is due.
    bool isChange(const QSizeF &size);

private:
    QSizeF m_size;
};

} // namespace rovuder
