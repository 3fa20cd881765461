/*
 * Holds one number's report on the service: reads it at start, lets the user place or withdraw
 * one, and loads the categories to choose from. Once a stored token is found, componentComplete()
 * asks for the present vote. Reports and withdrawals pass through begin(), which admits one
 * request at a time, and end in finish(). The first read and both kinds of change share
 * readVote(), so the row shows what the service answered, not what was asked for. Categories load
 * separately, with a loading flag and error text of their own.
 */
#include "app/screens/numbervotestate.h"

#include "app/screens/appservices.h"
#include "app/screens/shorttext.h"
#include "core/logline.h"
#include "core/serviceclient.h"
#include "core/tokenstore.h"

namespace rovuder {

namespace {

// The member key of object when it is a text that is not empty.
const Json *nonEmptyText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    // The pointer leads into object, so it must not outlive it.
    return it != object.end() && it->is_string() && !it->get<std::string>().empty() ? &*it : nullptr;
}

// A reply's own message when it has one, else what its status says.
QString failureOf(const ServiceResponse &r, const Json *reply)
{
    // The service's own words win over the status: a 500 with the message "Busy" shows "Busy", and
    // without a message "Server error: 500".
    if (const Json *message = reply ? nonEmptyText(*reply, "message") : nullptr)
        return shortText(textForm(*message));
    if (r.status != 200)
        return QStringLiteral("Server error: %1").arg(r.status);
    return QStringLiteral("The service refused the request");
}

// The reply object of a request the service accepted (status 200, success "1"), or the short
// text the row shows instead.
struct Accepted {
    std::optional<Json> reply;
    QString failure;
};

// A body that does not decode is blamed on the status first: an undecodable 502 gives "Server
// error: 502", while an undecodable 200 gives the decoder's error.
Accepted accepted(const ServiceResponse &r)
{
    if (!r.ok)
        return {std::nullopt, QStringLiteral("Error: ") + r.error};
    DecodedReply decoded = decodeReplyObject(r.body);
    if (!decoded.value)
        return {std::nullopt, r.status != 200 ? failureOf(r, nullptr) : QStringLiteral("Error: ") + decoded.error};
    if (r.status != 200 || !isAccepted(*decoded.value))
        return {std::nullopt, failureOf(r, &*decoded.value)};
    return {std::move(decoded.value), {}};
}

} // namespace

NumberVoteState::NumberVoteState(QObject *parent) : QObject(parent) {}

QString NumberVoteState::voteText() const
{
    return m_voteName ? QString::fromLatin1(votePrefix) + *m_voteName : QString();
}

void NumberVoteState::componentComplete()
{
    ServiceClient *client = AppServices::of(this).client;
    // Only whether there is a token is kept here; the token itself stays in the store.
    client->tokens()->read(this, [this, client](const TokenStore::Result &token) {
        if (!token.ok || !token.token || token.token->isEmpty())
            return;
        m_available = true;
        // Busy from the first read on, so that no report can start before it is answered and then
        // be overwritten by the older vote.
        m_busy = true;
        Q_EMIT changed();
        client->numberVote(m_country, m_number, this, [this](const ServiceResponse &r) {
            const Outcome outcome = readVote(r);
            m_busy = false;
            if (outcome.ok)
                m_voteName = outcome.vote;
            else
                m_message = outcome.failure;
            Q_EMIT changed();
        });
    });
}

// A null vote is a success meaning that no report stands, and leaves the name unset. A missing
// vote, or data that is no object, is a failure, so a malformed reply is not taken for a withdrawn
// report.
NumberVoteState::Outcome NumberVoteState::readVote(const ServiceResponse &r)
{
    const Accepted a = accepted(r);
    if (!a.reply)
        return {false, {}, a.failure};
    const Json &reply = *a.reply;
    const auto data = reply.find("data");
    const Json *vote = nullptr;
    if (data != reply.end() && data->is_object()) {
        const auto it = data->find("vote");
        if (it != data->end())
            vote = &*it;
    }
    if (!vote)
        return {false, {}, QStringLiteral("Error: the reply holds no report")};
    if (vote->is_null())
        return {true, std::nullopt, {}};
    if (!vote->is_object())
        return {false, {}, QStringLiteral("Error: the report is not an object")};
    // The name is preferred: an empty name with the category "scam" gives "scam".
    for (const char *key : {"name", "category"}) {
        if (const Json *text = nonEmptyText(*vote, key))
            return {true, shortText(textForm(*text)), {}};
    }
    return {false, {}, QStringLiteral("Error: the report has no name")};
}

void NumberVoteState::loadCategories()
{
    // A filled list is kept for good. After a failure it is still empty, so the next call asks
    // again.
    if (m_categoriesLoading || !m_categories.isEmpty())
        return;
    m_categoriesLoading = true;
    m_categoriesError.clear();
    Q_EMIT categoriesChanged();
    AppServices::of(this).client->listSpamCategories(this, [this](const ServiceResponse &r) { takeCategories(r); });
}

void NumberVoteState::takeCategories(const ServiceResponse &r)
{
    m_categoriesLoading = false;
    const Accepted a = accepted(r);
    if (!a.reply) {
        m_categoriesError = a.failure;
    } else {
        const auto data = a.reply->find("data");
        if (data != a.reply->end() && data->is_array()) {
            for (const Json &entry : *data) {
                // Counts the entries kept, so skipped ones do not use up the limit.
                if (m_categories.size() == maxCategories)
                    break;
                if (!entry.is_object())
                    continue;
                const Json *id = nonEmptyText(entry, "id");
                // The length is in bytes of the encoded text, not characters. A longer id is
                // dropped rather than cut, as a cut id would no longer match its category.
                if (!id || qsizetype(id->get<std::string>().size()) > maxCategoryIdLength)
                    continue;
                const QString idText = textForm(*id);
                const Json *name = nonEmptyText(entry, "name");
                const QString nameText = name ? textForm(*name) : idText;
                m_categories.append(
                    QVariantMap{{QStringLiteral("id"), idText}, {QStringLiteral("name"), shortText(nameText)}});
            }
        }
        // Also reached when data is no array or every entry was skipped.
        if (m_categories.isEmpty())
            m_categoriesError = QStringLiteral("The service offers no categories");
    }
    Q_EMIT categoriesChanged();
}

void NumberVoteState::reportSpam(const QString &categoryId)
{
    if (!categoryId.isEmpty() && categoryId != QLatin1String(notSpam))
        send(categoryId);
}

void NumberVoteState::reportNotSpam() { send(QString::fromLatin1(notSpam)); }

bool NumberVoteState::begin(const QString &sending)
{
    // Callers must send nothing on false. After true, the flag stays set until finish() clears it.
    if (m_busy || !m_available)
        return false;
    m_busy = true;
    m_message.clear();
    Q_EMIT changed();
    logLine(sending);
    return true;
}

void NumberVoteState::send(const QString &category)
{
    if (!begin(QStringLiteral("Reporting number %1 (%2) as %3").arg(m_number, m_country, category)))
        return;
    AppServices::of(this).client->reportNumber(m_country, m_number, category, this, [this](const ServiceResponse &r) {
        finish("number reported successfully", r);
    });
}

void NumberVoteState::withdraw()
{
    if (!begin(QStringLiteral("Withdrawing the report on number %1 (%2)").arg(m_number, m_country)))
        return;
    AppServices::of(this).client->withdrawNumberReport(
        m_country, m_number, this, [this](const ServiceResponse &r) { finish("report withdrawn successfully", r); });
}

void NumberVoteState::finish(const char *success, const ServiceResponse &r)
{
    // Cleared before the signals below, so that a handler may start the next request.
    m_busy = false;
    if (r.ok) {
        logLine(QStringLiteral("Response status code: %1").arg(r.status));
        logLine(QStringLiteral("Response body: ") + r.body);
    }
    const Outcome outcome = readVote(r);
    if (outcome.ok) {
        logLine(QString::fromLatin1(success));
        // A null vote in the reply resets the name, which empties voteText().
        m_voteName = outcome.vote;
    } else {
        // Nothing changes: the row keeps what it said.
        logLine(outcome.failure.startsWith(QLatin1String("Error: ")) ? outcome.failure
                                                                     : QStringLiteral("Error: ") + outcome.failure);
        // The row gets the text as it is, while the log line has the prefix exactly once: "Server
        // error: 500" is logged as "Error: Server error: 500".
        m_message = outcome.failure;
    }
    Q_EMIT changed();
    // Comes after changed(), when the new vote is already in place; a failed request does not
    // announce a report.
    if (outcome.ok)
        Q_EMIT reportChanged();
}

} // namespace rovuder
