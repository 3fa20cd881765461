#pragma once

#include "core/callerguard.h"

#include <QObject>

#include <functional>
#include <vector>

namespace rovuder {

// Work that must not begin before start-up allows it (the media engine is loaded while the
// screens are made): what is asked meanwhile waits, and goes ahead in the order it was asked
// once the gate opens. A gate never closes again.
class StartGate
{
public:
    bool isOpen() const { return m_open; }
    // then() now when open; else at open(), unless context is gone by then.
    void whenOpen(QObject *context, std::function<void()> then);
    void open();

private:
    struct Waiter {
        CallerGuard caller;
        std::function<void()> then;
    };
    bool m_open = false;
    std::vector<Waiter> m_waiting;
};

} // namespace rovuder
