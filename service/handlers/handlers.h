#pragma once

#include "http/httptypes.h"
#include "verdicts/phoneanalyzer.h"

#include <functional>
#include <optional>

namespace rovuder::service {

class Router;
class ServiceContext;

// Every operation at /api/<name>, and the published pictures under /media/, from one table.
void addRoutes(Router &router, ServiceContext &context);

// A number judged as check-phone-number judges it: the analysis of a valid one; for any other,
// check-phone-number's refusal goes to done and the result is nullopt. On a worker.
std::optional<PhoneAnalysis> validNumber(ServiceContext &context, const std::string &region, const std::string &number,
                                         const Respond &done);

// The operations. Each calls respond exactly once, maybe later and from another thread.
void listCountryCodes(ServiceContext &context, Request &&request, Respond respond);
void checkPhoneNumber(ServiceContext &context, Request &&request, Respond respond);
void checkEmail(ServiceContext &context, Request &&request, Respond respond);
void checkVersion(ServiceContext &context, Request &&request, Respond respond);
void getProfile(ServiceContext &context, Request &&request, Respond respond);
void updateCustomerName(ServiceContext &context, Request &&request, Respond respond);
void updateProfile(ServiceContext &context, Request &&request, Respond respond);
void spamCategories(ServiceContext &context, Request &&request, Respond respond);
void reportNumber(ServiceContext &context, Request &&request, Respond respond);
void withdrawNumberReport(ServiceContext &context, Request &&request, Respond respond);
void numberVote(ServiceContext &context, Request &&request, Respond respond);
void servePicture(ServiceContext &context, Request &&request, Respond respond);
void health(ServiceContext &context, Request &&request, Respond respond);

// Whether a request's header carries a valid token, before its body is read.
void checkToken(ServiceContext &context, const Request &header, std::function<void(std::optional<Response>)> done);

// Where pictures are published.
inline constexpr const char *mediaPrefix = "/media/";

} // namespace rovuder::service
