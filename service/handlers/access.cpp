/*
 * Turns an Authorization header into a user: the header's form is checked first, and the text
 * after the scheme is hashed before it goes to the store, which therefore looks tokens up by hash.
 */
#include "handlers/access.h"

#include "handlers/servicecontext.h"
#include "store/tokens.h"

namespace rovuder::service {

namespace {
constexpr std::string_view tokenScheme = "Token ";
} // namespace

Response unauthorized()
{
    Response r = ServiceContext::failure(401, "Authentication required: send a valid access token.");
    r.headers.emplace_back("WWW-Authenticate", "Token");
    return r;
}

bool hasTokenForm(std::string_view authorization)
{
    // Strictly longer than the scheme: "Token " alone, 6 characters, is refused, so authenticate
    // has at least one character to hash.
    return authorization.size() > tokenScheme.size() && authorization.size() <= 512
        && authorization.substr(0, tokenScheme.size()) == tokenScheme;
}

std::optional<User> authenticate(ServiceContext &context, std::string_view authorization)
{
    if (!hasTokenForm(authorization))
        return std::nullopt;
    return context.store().userByToken(hashToken(authorization.substr(tokenScheme.size())));
}

} // namespace rovuder::service
