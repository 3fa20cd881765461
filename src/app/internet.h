#pragma once

#include <QObject>

#include <functional>

namespace rovuder {

// One connectivity check of a screen, made anew for each.
class Internet : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // Asks the process's checker; offline() runs when the internet cannot be reached, unless
    // context (the screen) has gone by then. Nothing is logged either way.
    void checkinternetCon(QObject *context, std::function<void()> offline);
};

} // namespace rovuder
