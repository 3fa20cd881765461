#include "startscreenstate.h"

namespace rovuder {

StartScreenState::StartScreenState(QObject *parent) : QObject(parent) {}

void StartScreenState::startConnectivityCheck()
{
    // The connectivity checker plugs in here.
}

void StartScreenState::checkversionvalidation()
{
    // The version gate plugs in here.
}

} // namespace rovuder
