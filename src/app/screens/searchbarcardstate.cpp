/*
 * Drives a lookup card that takes either a phone number or an e-mail address, the mode being fixed
 * once the component is complete. In phone mode, completion requests the dialling codes; an
 * accepted, well-formed reply replaces the whole list and selects its first code. Submitting
 * validates the text, publishes the error line if it changed, and emits navigate() only for
 * accepted text. In phone mode the selected code must also be found in the fetched list, so
 * nothing opens until that list has arrived.
 */
#include "app/screens/searchbarcardstate.h"

#include "app/screens/appservices.h"
#include "core/logline.h"
#include "core/replyvalue.h"
#include "core/serviceclient.h"

#include <QRegularExpression>

namespace rovuder {

namespace {
// ECMAScript meaning: \d and \w are ASCII only (no Unicode properties) and "$" is the very end,
// hence \z. PCRE2 matches these without recursing per character, so a pasted megabyte is fine.
const QRegularExpression &digitsOnly()
{
    static const QRegularExpression re(QStringLiteral("^\\d+\\z"));
    return re;
}
const QRegularExpression &emailShape()
{
    static const QRegularExpression re(QStringLiteral("^[\\w-]+(\\.[\\w-]+)*@([\\w-]+\\.)+[a-zA-Z]{2,7}\\z"));
    return re;
}
} // namespace

SearchbarCardState::SearchbarCardState(QObject *parent) : QObject(parent) {}

void SearchbarCardState::setPhoneMode(bool phoneMode)
{
    // componentComplete() reads the mode once to decide on the fetch, so a later switch to phone
    // mode would leave the card without codes.
    if (m_created || phoneMode == m_phoneMode)
        return; // configuration: fixed once the card exists
    m_phoneMode = phoneMode;
    Q_EMIT phoneModeChanged();
}

void SearchbarCardState::setSelectedDialCode(const QString &code)
{
    if (code == m_selectedDialCode)
        return;
    m_selectedDialCode = code;
    Q_EMIT selectedDialCodeChanged();
}

QVariantList SearchbarCardState::dialCodes() const
{
    QVariantList out;
    for (const DialCode &entry : m_dialCodes) {
        // The two-argument arg() fills both places in one pass, so a percent sign in a value is
        // not taken for a place. Code 44 and country GB give "+(44) GB".
        out.append(
            QVariantMap{{QStringLiteral("country_code"), entry.countryCode},
                        {QStringLiteral("code"), entry.code},
                        {QStringLiteral("label"), QStringLiteral("+(%1) %2").arg(entry.code, entry.countryCode)}});
    }
    return out;
}

void SearchbarCardState::componentComplete()
{
    m_created = true;
    if (m_phoneMode)
        _fetchCountryCodes();
}

void SearchbarCardState::setLoadingCodes(bool loading)
{
    if (loading == m_loadingCodes)
        return;
    m_loadingCodes = loading;
    Q_EMIT loadingCodesChanged();
}

void SearchbarCardState::_fetchCountryCodes()
{
    setLoadingCodes(true);
    AppServices::of(this).client->listCountryCodes(this, [this](const ServiceResponse &response) {
        if (!response.ok)
            logLine(QStringLiteral("Error fetching country codes: ") + response.error);
        else
            takeCountryCodes(response.status, response.body);
        // takeCountryCodes() has several early returns; ending the loading state here covers them
        // and the transport failure alike.
        setLoadingCodes(false);
    });
}

void SearchbarCardState::takeCountryCodes(int status, const QString &body)
{
    if (status != 200) {
        logLine(QStringLiteral("Failed to load country codes. Status code: %1").arg(status));
        return;
    }
    const DecodedReply decoded = decodeReplyObject(body);
    if (!decoded.value)
        return logLine(QStringLiteral("Error fetching country codes: ") + decoded.error);
    const Json &reply = *decoded.value;
    if (!isAccepted(reply)) {
        const auto message = reply.find("message");
        logLine(QStringLiteral("Failed to load country codes: ")
                + (message == reply.end() ? QStringLiteral("null") : textForm(*message)));
        return;
    }
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_array())
        return logLine(QStringLiteral("Error fetching country codes: data is not a list"));
    // Collected apart from m_dialCodes: one malformed item drops the whole reply, and the previous
    // list and selection stay.
    QList<DialCode> codes;
    for (const Json &item : *data) {
        if (!item.is_object())
            return logLine(QStringLiteral("Error fetching country codes: an item of data is not an object"));
        const auto country = item.find("country_code");
        const auto isd = item.find("isd_code");
        if (country == item.end() || !country->is_string() || isd == item.end() || !isd->is_string())
            return logLine(
                QStringLiteral("Error fetching country codes: an item lacks a country_code or isd_code text"));
        codes.append({textForm(*country), textForm(*isd)});
    }
    m_dialCodes = codes;
    Q_EMIT dialCodesChanged();
    // Selected after dialCodesChanged, so listeners have already been told of the list that holds
    // the code. An empty list keeps the previous selection.
    if (!m_dialCodes.isEmpty())
        setSelectedDialCode(m_dialCodes.first().code);
}

QString SearchbarCardState::_validateInput(const QString &text) const
{
    if (m_phoneMode) {
        if (text.isEmpty())
            return QStringLiteral("Phone number cannot be empty.");
        if (!digitsOnly().match(text).hasMatch())
            return QStringLiteral("Phone number must contain digits only.");
        // Counts the characters of code and number together: with the initial "+1" (2 characters)
        // six digits reach 8 and pass, five do not.
        if (m_selectedDialCode.size() + text.size() < 8)
            return QStringLiteral("Invalid phone number");
        return {};
    }
    if (text.isEmpty())
        return QStringLiteral("Email cannot be empty");
    // This check and the next only give a more precise message; emailShape() would reject such
    // text as well.
    if (!text.contains(QLatin1Char('@')))
        return QStringLiteral("Email must contain \"@\"");
    if (text.contains(QLatin1Char(' ')))
        return QStringLiteral("Email cannot contain spaces");
    if (!emailShape().match(text).hasMatch())
        return QStringLiteral("Enter a valid email address");
    return {};
}

void SearchbarCardState::_handleSubmit(const QString &text)
{
    const QString error = _validateInput(text);
    if (error != m_inputErrorText) {
        m_inputErrorText = error;
        Q_EMIT inputErrorChanged();
    }
    if (!error.isEmpty())
        return;
    if (!m_phoneMode) {
        Q_EMIT navigate(QString(), text);
        return;
    }
    // Entries are matched by code alone, so the first one with the selected code supplies the
    // country code.
    for (const DialCode &entry : m_dialCodes) {
        if (entry.code == m_selectedDialCode) {
            Q_EMIT navigate(entry.countryCode, text);
            return;
        }
    }
    logLine(
        QStringLiteral("No report opened: no dialling code %1 in the list from the service").arg(m_selectedDialCode));
}

} // namespace rovuder
