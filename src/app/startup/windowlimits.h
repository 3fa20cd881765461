#pragma once

#include <QObject>
#include <QSize>
#include <QtQml/qqmlregistration.h>

namespace rovuder {

// The window's smallest and largest size: the window opens at the smallest, and the screens are
// laid out for everything in between. QML reads them as WindowLimits.minimum and .maximum.
class WindowLimits : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QSize minimum READ minimum CONSTANT)
    Q_PROPERTY(QSize maximum READ maximum CONSTANT)
public:
    static constexpr QSize smallest{1354, 740};
    static constexpr QSize largest{1524, 908};

    using QObject::QObject;
    QSize minimum() const { return smallest; }
    QSize maximum() const { return largest; }
};

} // namespace rovuder
