#include "handlers/handlers.h"

#include "handlers/servicecontext.h"
#include "http/router.h"

#include <cstddef>

namespace rovuder::service {

namespace {

enum class Body { Small, Picture };
enum class Access { Open, Token };

struct Route {
    const char *method;
    const char *path;
    void (*handler)(ServiceContext &, Request &&, Respond);
    Body body = Body::Small;
    Access access = Access::Open;
};

// The order is the router's: it names, in a 405's Allow, the methods of a path in this order.
constexpr Route kRoutes[] = {
    {"GET", "/api/get-profile", getProfile, Body::Small, Access::Token},
    {"POST", "/api/update-customer-name", updateCustomerName, Body::Small, Access::Token},
    {"POST", "/api/update-profile", updateProfile, Body::Picture, Access::Token},
    {"GET", "/api/list-country-codes", listCountryCodes},
    {"POST", "/api/check-phone-number", checkPhoneNumber},
    {"POST", "/api/check-email", checkEmail},
    {"POST", "/api/check-version", checkVersion},
    {"GET", "/api/spam-categories", spamCategories},
    {"POST", "/api/report-number", reportNumber, Body::Small, Access::Token},
    {"POST", "/api/withdraw-number-report", withdrawNumberReport, Body::Small, Access::Token},
    {"POST", "/api/number-vote", numberVote, Body::Small, Access::Token},
    {"GET", "/healthz", health},
};

} // namespace

void health(ServiceContext &context, Request &&, Respond respond) { context.checkHealth(std::move(respond)); }

void addRoutes(Router &router, ServiceContext &context)
{
    router.setTokenCheck([&context](const Request &header, std::function<void(std::optional<Response>)> done) {
        checkToken(context, header, std::move(done));
    });
    // A picture upload's body: the picture and the multipart framing around it.
    const std::size_t pictureBody = context.settings().image.maxBytes + 64 * 1024;
    for (const Route &route : kRoutes) {
        router.add(
            route.method, route.path,
            [&context, handler = route.handler](Request &&request, Respond respond) {
                handler(context, std::move(request), std::move(respond));
            },
            route.body == Body::Picture ? pictureBody : 0, route.access == Access::Token);
    }
    // Pictures are published under names nobody can guess; only a picture in use is served.
    router.addPrefix("GET", mediaPrefix, [&context](Request &&request, Respond respond) {
        servePicture(context, std::move(request), std::move(respond));
    });
}

} // namespace rovuder::service
