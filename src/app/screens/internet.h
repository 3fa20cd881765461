#pragma once

#include <QObject>

#include <functional>

namespace rovuder {

// One connectivity check of a screen, made anew for each; it deletes itself once answered.
class Internet : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // Asks the process's checker; offline() runs when the internet cannot be reached, unless
    // context (the screen) has gone by then. Nothing is logged either way.
    void checkinternetCon(QObject *context, std::function<void()> offline);

    // What each screen does on creation: a new check, tied to the screen.
    static void check(QObject *screen, std::function<void()> offline)
    {
        (new Internet(screen))->checkinternetCon(screen, std::move(offline));
    }
};

} // namespace rovuder
