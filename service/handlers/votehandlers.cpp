/*
 * Answers requests to list the spam categories and to record, withdraw or show a user's vote on a
 * number. Each handler passes its work to context.offload and answers through the done it is given
 * there. The three vote handlers start with voteRequest, and when it returns nothing they must
 * return without touching done again. Otherwise they call the store with the voter's id and the
 * number's e164 form, and voteReply wraps the outcome.
 */
#include "handlers/access.h"
#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/servicecontext.h"
#include "handlers/spamvotes.h"
#include "store/store.h"
#include "verdicts/phoneanalyzer.h"
#include "verdicts/spamcategory.h"
#include "verdicts/spamscore.h"

#include <ctime>
#include <optional>
#include <string>

namespace rovuder::service {

namespace {

// What the vote operations share: the voter (401 without one), then the number, judged as
// check-phone-number judges it (and refused with its answer). Answers itself and gives nullopt
// when the request goes no further.
struct VoteRequest {
    User voter;
    FormFields form;
    std::string e164;
};

std::optional<VoteRequest> voteRequest(ServiceContext &context, const Request &request, const Respond &done)
{
    // The user is settled before the form is parsed, so a request without one gets its 401
    // whatever its body holds.
    std::optional<User> voter = authenticate(context, request.authorization);
    if (!voter) {
        done(unauthorized());
        return std::nullopt;
    }
    std::optional<FormFields> form = formOf(request, done);
    if (!form)
        return std::nullopt;
    const std::string *region = requiredField(*form, "country_code", done);
    // A missing country_code leaves number null without a second lookup: a form lacking both
    // fields must not be answered twice, as done may be called only once.
    const std::string *number = region ? requiredField(*form, "phone_number", done) : nullptr;
    if (!region || !number)
        return std::nullopt;
    const std::optional<PhoneAnalysis> phone = validNumber(context, *region, *number, done);
    if (!phone)
        return std::nullopt;
    return VoteRequest{std::move(*voter), std::move(*form), phone->e164};
}

Response voteReply(const std::string &message, const std::optional<SpamVote> &vote)
{
    return ServiceContext::reply(200, {{"success", "1"}, {"message", message}, {"data", {{"vote", voteData(vote)}}}});
}

// At 23:00 UTC now % 86400 is 82800, so Retry-After is 3600 seconds; at midnight exactly it is
// 86400, never 0.
Response overDailyLimit(int perDay, std::int64_t now)
{
    Response r = ServiceContext::failure(
        429, "You have reached today's limit of " + std::to_string(perDay) + " reports; try again tomorrow.");
    // The count starts again at midnight UTC.
    r.headers.emplace_back("Retry-After", std::to_string(86400 - now % 86400));
    return r;
}

} // namespace

void spamCategories(ServiceContext &context, Request &&, Respond respond)
{
    context.offload(respond, [&context](Respond &done) {
        nlohmann::ordered_json data = nlohmann::ordered_json::array();
        for (const SpamCategory &c : context.store().spamCategories())
            data.push_back({{"id", c.id}, {"name", c.name}});
        done(ServiceContext::reply(200, {{"success", "1"}, {"message", "Spam categories"}, {"data", std::move(data)}}));
    });
}

void reportNumber(ServiceContext &context, Request &&request, Respond respond)
{
    context.offload(respond, [&context, request = std::move(request)](Respond &done) {
        const std::optional<VoteRequest> vote = voteRequest(context, request, done);
        if (!vote)
            return;
        const std::string *category = requiredField(vote->form, "category", done);
        if (!category)
            return;
        std::optional<SpamVote> recorded;
        // not_spam is accepted without reading the store's list. Another id must have the right
        // form before the list is read, and one that is not in it leaves recorded empty, which
        // gives the 400.
        if (*category == notSpamCategory) {
            recorded = SpamVote{*category, std::string(notSpamName), 0};
        } else if (isCategoryIdForm(*category)) {
            for (const SpamCategory &c : context.store().spamCategories())
                if (c.id == *category)
                    recorded = SpamVote{c.id, c.name, 0};
        }
        if (!recorded)
            return done(ServiceContext::failure(
                400, "The field category must be the id of a spam category (see spam-categories) or not_spam."));
        // One clock reading serves both the store's call and Retry-After, so the two agree on the
        // day even if midnight passes between them.
        const std::int64_t now = std::time(nullptr);
        const int perDay = context.settings().votesPerDay;
        if (context.store().recordSpamVote(vote->voter.id, vote->e164, recorded->category, now, perDay)
            == VoteOutcome::OverDailyLimit)
            return done(overDailyLimit(perDay, now));
        done(voteReply("Your report was recorded", recorded));
    });
}

void withdrawNumberReport(ServiceContext &context, Request &&request, Respond respond)
{
    context.offload(respond, [&context, request = std::move(request)](Respond &done) {
        const std::optional<VoteRequest> vote = voteRequest(context, request, done);
        if (!vote)
            return;
        // With no vote to withdraw the answer is still a 200 with a null vote, so repeating the
        // request is not an error; only the message differs.
        const bool withdrawn = context.store().withdrawSpamVote(vote->voter.id, vote->e164);
        done(voteReply(withdrawn ? "Your report was withdrawn" : "You had not reported this number", std::nullopt));
    });
}

void numberVote(ServiceContext &context, Request &&request, Respond respond)
{
    context.offload(respond, [&context, request = std::move(request)](Respond &done) {
        const std::optional<VoteRequest> vote = voteRequest(context, request, done);
        if (!vote)
            return;
        done(voteReply("Your report on this number", context.store().spamVote(vote->voter.id, vote->e164)));
    });
}

} // namespace rovuder::service
