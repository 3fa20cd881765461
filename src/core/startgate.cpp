#include "core/startgate.h"

#include <utility>

namespace rovuder {

void StartGate::whenOpen(QObject *context, std::function<void()> then)
{
    if (m_open)
        return then();
    m_waiting.push_back({CallerGuard(context), std::move(then)});
}

void StartGate::open()
{
    m_open = true;
    // A waiter may ask again (it finds the gate open) but never adds to this list.
    for (const Waiter &waiter : std::exchange(m_waiting, {})) {
        if (!waiter.caller.gone())
            waiter.then();
    }
}

} // namespace rovuder
