#pragma once

#include "http/httptypes.h"
#include "store/store.h"

#include <optional>
#include <string_view>

namespace rovuder::service {

class ServiceContext;

// The 401 of every operation that needs an account.
Response unauthorized();

// Whether an Authorization header has the form "Token …" (bounded), before anything is asked.
bool hasTokenForm(std::string_view authorization);

// The user that an "Authorization: Token …" header names, if any; asks the store only when the
// header has a token's form.
std::optional<User> authenticate(ServiceContext &context, std::string_view authorization);

} // namespace rovuder::service
