/*
 * Holds one process-wide notifier pointer without owning it; a dying notifier clears it if
 * registered.
 */
#include "core/notifier.h"

namespace rovuder {

namespace {
Notifier *g_shared = nullptr;
}

Notifier::~Notifier()
{
    if (g_shared == this)
        g_shared = nullptr;
}

Notifier *Notifier::shared() { return g_shared; }

void Notifier::setShared(Notifier *notifier) { g_shared = notifier; }

} // namespace rovuder
