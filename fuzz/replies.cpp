// The client's reading of the service's replies: the text form of reply values and every screen's
// decoding of its reply. The first byte picks the decoder, the rest is the reply body.
#include "app/screens/profilescreenstate.h"
#include "app/screens/profilesummarystate.h"
#include "app/screens/searchbarcardstate.h"
#include "app/screens/searchemailscreenstate.h"
#include "app/screens/searchphonenumberscreenstate.h"
#include "app/screens/shorttext.h"
#include "app/screens/startscreenstate.h"
#include "core/replyvalue.h"
#include "core/serviceclient.h"
#include "fuzzcheck.h"
#include "fuzzqt.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>

using namespace rovuder;

namespace {

// Everything but the body is fixed, so differences in what a screen shows come from the body
// alone.
ServiceResponse ok(const QString &body) { return {true, 200, body, {}}; }

// Sizes are in UTF-16 units. A shown text may pass maxShownLength by one unit and no more.
void checkShown(const QString &text) { FUZZ_CHECK(text.size() <= maxShownLength + 1); }

void textForms(const QString &body)
{
    const DecodedReply decoded = decodeReply(body);
    const DecodedReply object = decodeReplyObject(body);
    // Exactly one of value and error is set: a decoded reply has no error text, and a failed one
    // must have some.
    FUZZ_CHECK(decoded.value.has_value() != !decoded.error.isEmpty());
    // The object decoder accepts just those replies that decode to an object. A body of [1] gives
    // a value from the first call and none from the second.
    FUZZ_CHECK(object.value.has_value() == (decoded.value && decoded.value->is_object()));
    if (!decoded.value)
        return;
    const QString text = textForm(*decoded.value);
    // A string is shown without its JSON quotes, so the body "abc" in quotes becomes abc, while
    // arrays and objects keep their brackets.
    if (decoded.value->is_string())
        FUZZ_CHECK(text == QString::fromStdString(decoded.value->get<std::string>()));
    if (decoded.value->is_array() || decoded.value->is_object())
        FUZZ_CHECK(text.startsWith(QLatin1Char(decoded.value->is_array() ? '[' : '{')));
    // Acceptance needs the string "1"; the number 1 does not compare equal to it. at() throws when
    // the value is no object or lacks the key, which ends the run as well.
    if (isAccepted(*decoded.value))
        FUZZ_CHECK(decoded.value->at("success") == "1");
}

void diallingCodes(const QString &body)
{
    SearchbarCardState card;
    card.setPhoneMode(true);
    // The reply is handed over directly, so no request is made. Codes may come out empty for a
    // body that is not a usable list.
    card.takeCountryCodes(200, body);
    const QVariantList codes = card.dialCodes();
    // The first code of the list is the one selected, and "+1" stands in when there is none.
    if (!codes.isEmpty())
        FUZZ_CHECK(card.selectedDialCode() == codes.first().toMap().value(QStringLiteral("code")).toString());
    else
        FUZZ_CHECK(card.selectedDialCode() == QLatin1String("+1"));
    // A submission with the first code opens its report.
    int navigated = 0;
    // A connection to a lambda without a context object runs directly, so the count is up to date
    // as soon as _handleSubmit() returns.
    QObject::connect(&card, &SearchbarCardState::navigate, [&] { ++navigated; });
    card._handleSubmit(QStringLiteral("2079460000"));
    // Without a list the submission must go nowhere, even though "+1" is shown as selected.
    FUZZ_CHECK(navigated == (codes.isEmpty() ? 0 : 1));
}

void phoneReport(const QString &body)
{
    SearchPhoneNumberScreenState screen;
    screen.takeReply(ok(body));
    // Replies that cannot be decoded must end the loading state too, or the screen would wait
    // forever.
    FUZZ_CHECK(!screen.isLoading());
    const QVariantList rows = screen.rows();
    // The rows are the same nine for any body, and a field the reply lacks still needs some text
    // as its value.
    FUZZ_CHECK(rows.size() == 9);
    for (const QVariant &row : rows) {
        const QString value = row.toMap().value(QStringLiteral("value")).toString();
        FUZZ_CHECK(!value.isEmpty());
        checkShown(value);
    }
    for (const QString &badge : screen.badges())
        checkShown(badge);
    for (const QString &line : screen.addresses()) {
        FUZZ_CHECK(line.startsWith(QLatin1String("- ")));
        // The leading "- " counts towards the length limit.
        checkShown(line);
    }
    if (screen.hasReport())
        FUZZ_CHECK(screen.failure().isEmpty());
}

void emailReport(const QString &body)
{
    SearchEmailScreenState screen;
    screen.takeReply(ok(body));
    FUZZ_CHECK(!screen.isLoading());
    const QVariantList details = screen.details();
    // The details are all or nothing: a partly usable reply must not leave a shorter list.
    FUZZ_CHECK(details.isEmpty() || details.size() == 5);
    if (!details.isEmpty())
        FUZZ_CHECK(screen.failure().isEmpty());
    for (const QVariant &line : details)
        FUZZ_CHECK(!line.toMap().value(QStringLiteral("value")).toString().isEmpty());
    // The capitalisation of any text keeps everything after its first character.
    const QString capital = SearchEmailScreenState::capitalize(body);
    // A first character outside the BMP takes two UTF-16 units, so two are skipped for it and one
    // otherwise. The check uses endsWith() because upper-casing can lengthen a character, as Qt
    // turns "ß" into "SS". Empty text becomes "N/A".
    if (body.isEmpty())
        FUZZ_CHECK(capital == QLatin1String("N/A"));
    else
        FUZZ_CHECK(capital.endsWith(body.mid(body.at(0).isHighSurrogate() && body.size() > 1 ? 2 : 1)));
}

void profile(const QString &body)
{
    const ProfileResult result = ServiceClient::profileResult(ok(body));
    FUZZ_CHECK(result.ok == result.error.isEmpty());
    ProfileScreenState screen;
    screen.takeProfile(0, result);
    ProfileSummaryState summary;
    summary.takeProfile(0, result);
    // Both screens get the same result and must agree on whether it holds a profile.
    FUZZ_CHECK(screen.hasProfile() == (summary.status() == ProfileSummaryState::Shown));
    if (screen.hasProfile()) {
        FUZZ_CHECK(summary.shownValue().startsWith(QLatin1Char(' ')));
        FUZZ_CHECK(screen.nameRowText().startsWith(QLatin1String("Name:  ")));
        (void)screen.pictureUrl().toString();
    }
}

void versionGate(const QString &body)
{
    StartScreenState start;
    int refusals = 0;
    // Refusals are counted, not just noted, so a signal sent twice for one reply fails the check.
    QObject::connect(&start, &StartScreenState::versionRefused, [&](const QString &) { ++refusals; });
    start.judgeVersionReply(ok(body));
    const DecodedReply decoded = decodeReplyObject(body);
    // The expected verdict is worked out separately. Only an object whose "success" is the string
    // "0" refuses; broken JSON, a missing field or the number 0 does not. contains() has to come
    // first, as at() throws on a missing key.
    const bool refused = decoded.value && decoded.value->contains("success") && decoded.value->at("success") == "0";
    FUZZ_CHECK(refusals == (refused ? 1 : 0));
}

// A Content-Type line, then the body's bytes.
void bodyText(const QByteArray &input)
{
    // Without a newline the whole input is the body and the content type is empty.
    const qsizetype eol = input.indexOf('\n');
    const QString contentType = QString::fromLatin1(input.left(eol < 0 ? 0 : eol));
    const QByteArray bytes = eol < 0 ? input : input.mid(eol + 1);
    (void)ServiceClient::decodeBody(bytes, contentType, false);
    // With true, the result must be the plain UTF-8 decoding whatever the content type says. The
    // call with false is run but its result is not compared.
    FUZZ_CHECK(ServiceClient::decodeBody(bytes, contentType, true) == QString::fromUtf8(bytes));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    installQuietQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // Bodies arrive as text decoded from UTF-8 (the service names no other charset).
    const QString body = QString::fromUtf8(rest);
    // bodyText() takes the raw bytes, since decoding them is what it tests. The others get text in
    // which invalid UTF-8 has already become U+FFFD.
    switch (data[0] % 7) {
    case 0: textForms(body); break;
    case 1: diallingCodes(body); break;
    case 2: phoneReport(body); break;
    case 3: emailReport(body); break;
    case 4: profile(body); break;
    case 5: versionGate(body); break;
    case 6: bodyText(rest); break;
    }
    return 0;
}
