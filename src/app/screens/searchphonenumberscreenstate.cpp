#include "app/screens/searchphonenumberscreenstate.h"

#include "app/screens/appservices.h"
#include "app/screens/shorttext.h"

namespace rovuder {

SearchPhoneNumberScreenState::SearchPhoneNumberScreenState(QObject *parent) : ReportScreenState(parent) {}

void SearchPhoneNumberScreenState::_checkPhoneNumber()
{
    const quint64 call = ++m_latestCheck;
    AppServices::of(this).client->checkPhoneNumber(lookupCountry, lookupNumber, this,
                                                   [this, call](const ServiceResponse &r) {
                                                       if (call != m_latestCheck)
                                                           return;
                                                       // A later reply replaces what the earlier one showed.
                                                       reportData.reset();
                                                       failureText.clear();
                                                       takeReply(r);
                                                   });
}

void SearchPhoneNumberScreenState::takeReply(const ServiceResponse &response)
{
    reportReply(
        response, [](int status) { return QStringLiteral("Server error: %1").arg(status); },
        [this](const Json &reply) { handle(reply); });
}

void SearchPhoneNumberScreenState::handle(const Json &reply)
{
    if (isAccepted(reply)) {
        const auto data = reply.find("prepared_data");
        if (data != reply.end() && !data->is_null() && !data->is_object()) {
            failureText = QStringLiteral("Error: prepared_data is not an object");
            return;
        }
        // An accepted reply with prepared_data absent or null sets neither a report nor an error.
        if (data != reply.end() && data->is_object())
            reportData = *data;
        failureText.clear();
        return;
    }
    const auto message = reply.find("message");
    if (message == reply.end() || message->is_null()) {
        failureText = QStringLiteral("Failed to verify number");
    } else if (!message->is_string()) {
        failureText = QStringLiteral("Error: message is not a text");
    } else {
        // An empty message leaves no error and no report: "No data available.".
        failureText = textForm(*message);
    }
}

// The result points into reportData, so it must not be kept past a change of it. A JSON null comes
// back as a non-null pointer, so callers have to test the value's type as well.
const Json *SearchPhoneNumberScreenState::member(const char *key) const
{
    if (!reportData)
        return nullptr;
    const auto it = reportData->find(key);
    return it == reportData->end() ? nullptr : &*it;
}

QVariantMap SearchPhoneNumberScreenState::_buildInfoRow(const QString &label, const Json *value)
{
    QString text = value && !value->is_null() ? textForm(*value) : QString();
    // Covers an absent value, a JSON null and an empty text alike.
    if (text.isEmpty())
        text = QStringLiteral("N/A");
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), shortText(text)}};
}

QStringList SearchPhoneNumberScreenState::_buildBadgeList(const Json *list)
{
    QStringList chips;
    // Anything but an array gives no chips.
    if (list && list->is_array()) {
        for (const Json &badge : *list)
            chips << shortText(textForm(badge));
    }
    return chips;
}

QStringList SearchPhoneNumberScreenState::_buildAddressList(const Json *list)
{
    QStringList lines;
    if (!list || !list->is_array())
        return lines;
    // An empty text is kept as it is, unlike in _buildInfoRow(). {"address": "12 Hill Road"} gives
    // "- 12 Hill Road (type)", and an entry that is not an object gives "- N/A (type)".
    auto field = [](const Json &entry, const char *key, const QString &fallback) {
        if (!entry.is_object())
            return fallback;
        const auto it = entry.find(key);
        return it == entry.end() || it->is_null() ? fallback : textForm(*it);
    };
    for (const Json &entry : *list) {
        lines << shortText(
            QStringLiteral("- %1 (%2)")
                .arg(field(entry, "address", QStringLiteral("N/A")), field(entry, "type", QStringLiteral("type"))));
    }
    return lines;
}

QVariantList SearchPhoneNumberScreenState::rows() const
{
    // Wrapped as Json so that what was looked up goes through the same row builder. Without a
    // report these two rows still show their values and the other seven read N/A.
    const Json number = lookupNumber.toStdString();
    const Json country = lookupCountry.toStdString();
    QVariantList out{_buildInfoRow(QStringLiteral("Phone Number"), &number),
                     _buildInfoRow(QStringLiteral("Country Code"), &country)};
    const std::pair<const char *, const char *> fields[] = {
        {"Name", "name"}, {"Number Type", "numberType"}, {"Carrier", "carrier"},     {"Dialing Code", "dialingCode"},
        {"Type", "type"}, {"Spam Type", "spamType"},     {"Spam Score", "spamScore"}};
    for (const auto &[label, key] : fields)
        out << _buildInfoRow(QString::fromLatin1(label), member(key));
    return out;
}

QStringList SearchPhoneNumberScreenState::badges() const { return _buildBadgeList(member("badges")); }

QStringList SearchPhoneNumberScreenState::addresses() const { return _buildAddressList(member("addresses")); }

} // namespace rovuder
