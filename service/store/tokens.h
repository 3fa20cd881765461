#pragma once

#include "store/store.h"

#include <string>
#include <string_view>

namespace rovuder::service {

// A new access token: 32 random bytes as base64url without padding (43 characters).
std::string makeToken();

// What the store keeps instead of the token itself.
TokenHash hashToken(std::string_view token);

// Compares in constant time, so a lookup's timing tells nothing about how much of a hash matched.
bool sameHash(const TokenHash &a, const TokenHash &b);

} // namespace rovuder::service
