#include "app/screens/numbervotestate.h"

#include "app/screens/appservices.h"
#include "app/screens/shorttext.h"
#include "core/logline.h"
#include "core/serviceclient.h"
#include "core/tokenstore.h"

namespace rovuder {

namespace {

// A reply's own message when it has one, else what its status says.
QString failureOf(const ServiceResponse &r, const Json *reply)
{
    if (reply) {
        const auto message = reply->find("message");
        if (message != reply->end() && message->is_string() && !message->get<std::string>().empty())
            return shortText(textForm(*message));
    }
    if (r.status != 200)
        return QStringLiteral("Server error: %1").arg(r.status);
    return QStringLiteral("The service refused the request");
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

NumberVoteState::Outcome NumberVoteState::readVote(const ServiceResponse &r)
{
    if (!r.ok)
        return {false, {}, QStringLiteral("Error: ") + r.error};
    const DecodedReply decoded = decodeReplyObject(r.body);
    if (!decoded.value) {
        if (r.status != 200)
            return {false, {}, failureOf(r, nullptr)};
        return {false, {}, QStringLiteral("Error: ") + decoded.error};
    }
    const Json &reply = *decoded.value;
    if (r.status != 200 || !isAccepted(reply))
        return {false, {}, failureOf(r, &reply)};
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
    for (const char *key : {"name", "category"}) {
        const auto it = vote->find(key);
        if (it != vote->end() && it->is_string() && !it->get<std::string>().empty())
            return {true, shortText(textForm(*it)), {}};
    }
    return {false, {}, QStringLiteral("Error: the report has no name")};
}

void NumberVoteState::loadCategories()
{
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
    const DecodedReply decoded = r.ok ? decodeReplyObject(r.body) : DecodedReply{};
    if (!r.ok) {
        m_categoriesError = QStringLiteral("Error: ") + r.error;
    } else if (!decoded.value) {
        m_categoriesError = r.status != 200 ? failureOf(r, nullptr) : QStringLiteral("Error: ") + decoded.error;
    } else if (r.status != 200 || !isAccepted(*decoded.value)) {
        m_categoriesError = failureOf(r, &*decoded.value);
    } else {
        const auto data = decoded.value->find("data");
        if (data != decoded.value->end() && data->is_array()) {
            for (const Json &entry : *data) {
                if (m_categories.size() == maxCategories)
                    break;
                if (!entry.is_object())
                    continue;
                const auto id = entry.find("id");
                const auto name = entry.find("name");
                if (id == entry.end() || !id->is_string() || id->get<std::string>().empty()
                    || qsizetype(id->get<std::string>().size()) > maxCategoryIdLength)
                    continue;
                const QString idText = textForm(*id);
                const QString nameText = name != entry.end() && name->is_string() && !name->get<std::string>().empty()
                    ? textForm(*name)
                    : idText;
                m_categories.append(
                    QVariantMap{{QStringLiteral("id"), idText}, {QStringLiteral("name"), shortText(nameText)}});
            }
        }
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

void NumberVoteState::send(const QString &category)
{
    if (m_busy || !m_available)
        return;
    m_busy = true;
    m_message.clear();
    Q_EMIT changed();
    logLine(QStringLiteral("Reporting number %1 (%2) as %3").arg(m_number, m_country, category));
    AppServices::of(this).client->reportNumber(m_country, m_number, category, this, [this](const ServiceResponse &r) {
        finish("number reported successfully", r);
    });
}

void NumberVoteState::withdraw()
{
    if (m_busy || !m_available)
        return;
    m_busy = true;
    m_message.clear();
    Q_EMIT changed();
    logLine(QStringLiteral("Withdrawing the report on number %1 (%2)").arg(m_number, m_country));
    AppServices::of(this).client->withdrawNumberReport(
        m_country, m_number, this, [this](const ServiceResponse &r) { finish("report withdrawn successfully", r); });
}

void NumberVoteState::finish(const char *success, const ServiceResponse &r)
{
    m_busy = false;
    if (r.ok) {
        logLine(QStringLiteral("Response status code: %1").arg(r.status));
        logLine(QStringLiteral("Response body: ") + r.body);
    }
    const Outcome outcome = readVote(r);
    if (outcome.ok) {
        logLine(QString::fromLatin1(success));
        m_voteName = outcome.vote;
    } else {
        // Nothing changes: the row keeps what it said.
        logLine(outcome.failure.startsWith(QLatin1String("Error: ")) ? outcome.failure
                                                                     : QStringLiteral("Error: ") + outcome.failure);
        m_message = outcome.failure;
    }
    Q_EMIT changed();
    if (outcome.ok)
        Q_EMIT reportChanged();
}

} // namespace rovuder
