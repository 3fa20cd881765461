#pragma once

#include <QObject>

#include <functional>

namespace rovuder {

// QtKeychain reports a credential store that is missing from the session (Linux without a
// Secret Service) with the same generic error as a failure of one that exists. Whether the
// session has a credential store at all tells the two apart (platformservices_*.cpp).
bool credentialStoreInSession();
// The same without blocking: done is called on a later turn of the event loop, unless context is gone.
void credentialStoreInSessionAsync(QObject *context, std::function<void(bool present)> done);

} // namespace rovuder
