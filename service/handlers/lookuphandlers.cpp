/*
 * Answers the lookups on numbers, e-mail addresses, country codes and app versions. A handler
 * checks the request's shape on the calling thread and replies at once when it is wrong; work that
 * needs the store then goes to the context's pool, while an address goes to the e-mail verifier,
 * which calls back with its report. A malformed request gets a 4xx status, but a well-formed one
 * with a negative verdict (an invalid number, an outdated version) gets 200 with success "0".
 * Clients must therefore read success as well as the status.
 */
#include "handlers/access.h"
#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/servicecontext.h"
#include "handlers/spamvotes.h"
#include "http/bodies.h"
#include "store/store.h"
#include "verdicts/emailcheck.h"
#include "verdicts/phoneanalyzer.h"
#include "verdicts/spamscore.h"
#include "verdicts/versions.h"

#include <ctime>
#include <optional>
#include <string_view>

namespace rovuder::service {

namespace {

// Merges the number's analysis, the store's record and the spam verdict into one reply object. The
// directory entry may be absent: the name is then "Unknown" and callerType gets the score with no
// kind.
nlohmann::ordered_json preparedData(const PhoneAnalysis &phone, const NumberRecord &record, const SpamVerdict &spam)
{
    const std::optional<DirectoryEntry> &entry = record.entry;
    nlohmann::ordered_json badges = nlohmann::ordered_json::array();
    nlohmann::ordered_json addresses = nlohmann::ordered_json::array();
    if (entry) {
        for (const std::string &b : entry->badges)
            badges.push_back(b);
        for (const DirectoryAddress &a : entry->addresses)
            addresses.push_back({{"address", a.address}, {"type", a.type}});
    }
    // Outside the block above, so a reported number gets this badge, after the directory's own,
    // even when it has no directory entry.
    if (spam.reports > 0)
        badges.push_back("Reported as spam");
    // The number's area stands in only when the directory gave no address at all; with neither,
    // the array stays empty.
    if (addresses.empty() && !phone.location.empty())
        addresses.push_back({{"address", phone.location}, {"type", "area of the number"}});
    // A list made up of pairs that start with a string becomes a JSON object, and ordered_json
    // keeps the members in the order written here.
    return {
        {"name", entry ? entry->holderName : "Unknown"},
        {"numberType", phone.numberType},
        {"carrier",
         phone.carrier.empty() ? "Unknown" : phone.carrier + " (original operator; the number may have been ported)"},
        {"dialingCode", phone.dialingCode},
        {"type", callerType(spam.score, entry ? std::optional<std::string_view>(entry->kind) : std::nullopt)},
        {"spamType", spam.category.empty() ? std::string("None") : categoryName(spam.category, record.categories)},
        {"spamScore", spam.score},
        {"badges", std::move(badges)},
        {"addresses", std::move(addresses)},
        {"e164", phone.e164},
        {"region", phone.region},
        {"location", phone.location},
        {"spamReports", spam.reports},
        {"notSpamReports", spam.notSpamReports},
    };
}

} // namespace

// A caller that gets nullopt must return without touching done again, since the reply has already
// gone out.
std::optional<PhoneAnalysis> validNumber(ServiceContext &context, const std::string &region, const std::string &number,
                                         const Respond &done)
{
    PhoneAnalysis phone = context.phones().analyze(region, number);
    if (!phone.valid) {
        done(ServiceContext::reply(200, {{"success", "0"}, {"message", phone.reason}}));
        return std::nullopt;
    }
    return phone;
}

void listCountryCodes(ServiceContext &context, Request &&, Respond respond)
{
    Response r;
    // The body is a pointer to text built when the context was constructed, so this needs neither
    // the store nor a worker.
    r.body = context.countryCodesBody();
    respond(std::move(r));
}

void checkPhoneNumber(ServiceContext &context, Request &&request, Respond respond)
{
    const auto form = formOf(request, respond);
    if (!form)
        return;
    // The results are pointers, and form ends with this function while the work runs later on the
    // pool: the closure below copies the texts, not the pointers.
    const std::string *region = requiredField(*form, "country_code", respond);
    // The second field is looked up only when the first was found. requiredField answers 400
    // itself, so without this guard a request that lacks both fields would be answered twice.
    const std::string *number = region ? requiredField(*form, "phone_number", respond) : nullptr;
    if (!region || !number)
        return;
    // The route is open to all: a token only adds the asker's own vote, and a wrong one is no token.
    context.offload(
        respond,
        [&context, region = *region, number = *number,
         authorization = std::move(request.authorization)](Respond &done) {
            const std::optional<PhoneAnalysis> judged = validNumber(context, region, number, done);
            if (!judged)
                return;
            const PhoneAnalysis &phone = *judged;
            // Asks the store, hence on the worker. No user is no error here: the lookup goes on
            // without a voter.
            const std::optional<User> asker = authenticate(context, authorization);
            // One clock reading serves both the query's options and the verdict, so reports are
            // selected and scored as of the same moment.
            const std::int64_t now = std::time(nullptr);
            const NumberRecord record = context.store().numberRecord(
                phone.e164, spamRecordOptions(now, asker ? std::optional<std::int64_t>(asker->id) : std::nullopt));
            nlohmann::ordered_json data = preparedData(phone, record, spamVerdictOf(record, now));
            // The member yourVote is added only for a recognised asker; anyone else gets a reply
            // without it.
            if (asker)
                data["yourVote"] = voteData(record.voterVote);
            done(ServiceContext::reply(
                200, {{"success", "1"}, {"message", "Number analysed"}, {"prepared_data", std::move(data)}}));
        });
}

void checkEmail(ServiceContext &context, Request &&request, Respond respond)
{
    if (mediaType(request.contentType) != "application/json")
        return respond(ServiceContext::failure(415, "Send the address as a JSON object."));
    // Filled in by the parser when the body is refused, and sent on as the 400 message.
    std::string error;
    const auto body = parseJsonObject(request.body, &error);
    if (!body)
        return respond(ServiceContext::failure(400, error));
    // The type is tested before get<std::string>() below, which would throw on a number or null,
    // and outside offload nothing here turns an exception into a reply.
    const auto email = body->find("email");
    if (email == body->end() || !email->is_string())
        return respond(ServiceContext::failure(400, "The member email is missing or is not a text."));
    // Not offloaded: the verifier takes a callback and reports when it is done. respond moves into
    // that callback, so it must not be used in this function afterwards. An empty smtpServer and
    // an unset catchAll go out as JSON null, which keeps "not known" apart from an empty name or a
    // plain false.
    context.emails().verify(email->get<std::string>(), request.remote, [respond = std::move(respond)](EmailReport r) {
        nlohmann::ordered_json mx = nlohmann::ordered_json::array();
        for (const std::string &host : r.mxRecords)
            mx.push_back(host);
        respond(ServiceContext::reply(
            200,
            {{"success", "1"},
             {"message", "Address checked"},
             {"data",
              {{"status", text(r.status)},
               {"result", text(r.result)},
               {"mx_records", std::move(mx)},
               {"smtp_server", r.smtpServer.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.smtpServer)},
               // A text: the report screen refuses a boolean here.
               {"smtp_check", r.smtpCheck ? "true" : "false"},
               {"reason", r.reason},
               {"role", r.role},
               {"disposable", r.disposable},
               {"catch_all", r.catchAll ? nlohmann::ordered_json(*r.catchAll) : nlohmann::ordered_json()},
               {"cached", r.fromCache}}}}));
    });
}

void checkVersion(ServiceContext &context, Request &&request, Respond respond)
{
    const auto form = formOf(request, respond);
    if (!form)
        return;
    const std::string *version = requiredField(*form, "version", respond);
    if (!version)
        return;
    // Parsed before any work is queued, so a malformed version costs no worker and no store
    // access.
    const auto parts = versionParts(*version);
    if (!parts)
        return respond(ServiceContext::failure(400, "The field version must be dotted numbers such as 1.1."));
    context.offload(respond, [&context, parts = *parts, version = *version](Respond &done) {
        // The store is asked on each check, and the configured minimum serves only when it holds
        // no such setting.
        const std::string minimum =
            context.store().setting("minimum_version").value_or(context.settings().minimumVersion);
        const auto minimumParts = versionParts(minimum);
        // A minimum that does not parse sets no limit: the comparison is skipped and the version
        // is accepted. A version below the minimum is still answered with 200, and success "0"
        // carries the refusal.
        if (minimumParts && versionIsBelow(parts, *minimumParts))
            return done(
                ServiceContext::reply(200,
                                      {{"success", "0"},
                                       {"message",
                                        "Rovuder " + version + " is no longer supported. Please update to version "
                                            + minimum + " or later."}}));
        done(ServiceContext::reply(200, {{"success", "1"}, {"message", "This version is supported."}}));
    });
}

} // namespace rovuder::service
