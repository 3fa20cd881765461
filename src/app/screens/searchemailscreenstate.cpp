/*
 * Requests a check of lookupEmail and turns the reply into labelled lines for display. The request
 * starts when the component is complete, and takeReply() passes its outcome through the base
 * class's reportReply(), which calls handle() only for a 200 reply holding an object. handle()
 * either sets the error text or replaces all lines together; details() and isStatusValid() read
 * from those lines.
 */
#include "app/screens/searchemailscreenstate.h"

#include "app/screens/appservices.h"
#include "core/serviceclient.h"

namespace rovuder {

SearchEmailScreenState::SearchEmailScreenState(QObject *parent) : ReportScreenState(parent) {}

QString SearchEmailScreenState::capitalize(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("N/A");
    // A character outside the 16-bit range takes two QChars; both are read here and skipped
    // together below, so the pair is not split. "valid" becomes "Valid".
    const char32_t first = text.at(0).isHighSurrogate() && text.size() > 1
        ? QChar::surrogateToUcs4(text.at(0), text.at(1))
        : text.at(0).unicode();
    const int width = QChar::requiresSurrogates(first) ? 2 : 1;
    return QString::fromUcs4(&first, 1).toUpper() + text.mid(width);
}

void SearchEmailScreenState::_fetchEmailDetails()
{
    loading = true;
    failureText.clear();
    Q_EMIT changed();
    AppServices::of(this).client->checkEmail(lookupEmail, this, [this](const ServiceResponse &r) { takeReply(r); });
}

void SearchEmailScreenState::takeReply(const ServiceResponse &response)
{
    reportReply(
        response, [](int status) { return QStringLiteral("Failed to fetch data. Status Code: %1").arg(status); },
        [this](const Json &reply) { handle(reply); });
}

void SearchEmailScreenState::handle(const Json &reply)
{
    if (!isAccepted(reply)) {
        const auto message = reply.find("message");
        failureText = QStringLiteral("API returned an error: ")
            + (message == reply.end() || message->is_null() ? QStringLiteral("Unknown error") : textForm(*message));
        return;
    }
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) {
        failureText = QStringLiteral("Error: data is absent or not an object");
        return;
    }
    QList<QPair<QString, QString>> lines;
    // The flag marks fields that must be texts; the other two take any JSON type in its text form.
    // isStatusValid() relies on Status being first.
    const std::tuple<const char *, const char *, bool> fields[] = {{"Status", "status", true},
                                                                   {"Result", "result", true},
                                                                   {"MX Records", "mx_records", false},
                                                                   {"SMTP Server", "smtp_server", false},
                                                                   {"SMTP Check", "smtp_check", true}};
    for (const auto &[label, key, textOnly] : fields) {
        const auto it = data->find(key);
        QString value;
        // Absent and null both leave value empty, which capitalize() shows as N/A.
        if (it != data->end() && !it->is_null()) {
            if (textOnly && !it->is_string()) {
                failureText = QStringLiteral("Error: %1 is a %2, not a text")
                                  .arg(QLatin1String(key), QLatin1String(it->type_name()));
                return;
            }
            value = textForm(*it);
        }
        lines.append({QString::fromLatin1(label), capitalize(value)});
    }
    // Assigned only once every field has passed, so a type error leaves no half-built list.
    emailDetails = lines;
}

QVariantList SearchEmailScreenState::details() const
{
    QVariantList out;
    for (const auto &[label, value] : emailDetails)
        out.append(QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}});
    return out;
}

bool SearchEmailScreenState::isStatusValid() const
{
    // Lower-casing undoes capitalize(), which stored "valid" as "Valid"; before any lines are
    // stored the answer is false.
    return !emailDetails.isEmpty() && emailDetails.first().second.toLower() == QLatin1String("valid");
}

} // namespace rovuder
