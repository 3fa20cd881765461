/*
 * Turns a reply body into a JSON value or an error text, and a JSON value into the text shown for
 * it. Decoding measures the nesting before it parses, which also bounds the recursion of the text
 * form for values that were decoded here. The object check and the verdict on acceptance build on
 * the decoded value.
 */
#include "core/replyvalue.h"

#include "common/jsonnesting.h"

#include <charconv>
#include <cmath>

namespace rovuder {

DecodedReply decodeReply(const QString &body)
{
    const QByteArray utf8 = body.toUtf8();
    // Everything that walks a value (text form, copies) goes one frame per level: a reply nested
    // deeper than any real one is refused before it is built.
    if (jsonNestingDepth(std::string_view(utf8.constData(), size_t(utf8.size())), maxReplyDepth) > maxReplyDepth)
        return {std::nullopt, QStringLiteral("the reply is nested more than %1 levels deep").arg(maxReplyDepth)};
    // An empty or malformed body makes the parser throw, so a result carries either a value or an
    // error, not both.
    try {
        return {Json::parse(utf8.constBegin(), utf8.constEnd()), {}};
    } catch (const Json::exception &e) {
        return {std::nullopt, QString::fromUtf8(e.what())};
    }
}

DecodedReply decodeReplyObject(const QString &body)
{
    DecodedReply decoded = decodeReply(body);
    if (decoded.value && !decoded.value->is_object()) {
        decoded.error = QStringLiteral("type error: the reply is a JSON %1, not an object")
                            .arg(QString::fromLatin1(decoded.value->type_name()));
        // The message above needs the value's type name, so the reset comes last. A body of [1]
        // ends up as "a JSON array, not an object" with no value.
        decoded.value.reset();
    }
    return decoded;
}

namespace {
QString numberText(double value)
{
    // Shortest form that reads back to the same number, written without an exponent.
    char buffer[400];
    // In fixed notation the largest double has 309 digits and the tiniest fractions take under 330
    // characters, so 400 are enough.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    QString text = ec == std::errc() ? QString::fromLatin1(buffer, int(end - buffer)) : QString::number(value);
    // to_chars writes 12.0 as "12"; the suffix keeps it apart from the integer 12. A 1e3 in the
    // reply is a float too and becomes 1000.0.
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}
} // namespace

namespace {
// One output buffer for the whole tree: a large reply must not cost a string per node.
void appendTextForm(const Json &value, QString &out)
{
    switch (value.type()) {
    case Json::value_t::string: {
        const std::string &text = value.get_ref<const std::string &>();
        // The size is passed along so that a text with an embedded null character is not cut short
        // there.
        out += QString::fromUtf8(text.data(), qsizetype(text.size()));
        return;
    }
    case Json::value_t::number_integer: out += QString::number(value.get<std::int64_t>()); return;
    // The parser stores non-negative integers as unsigned; read as signed, those above
    // 9223372036854775807 would not keep their value.
    case Json::value_t::number_unsigned: out += QString::number(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += numberText(value.get<double>()); return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? QLatin1StringView("true") : QLatin1StringView("false");
        return;
    case Json::value_t::null: out += QLatin1StringView("null"); return;
    case Json::value_t::array: {
        out += QLatin1Char('[');
        bool first = true;
        for (const Json &item : value) {
            if (!first)
                out += QLatin1StringView(", ");
            first = false;
            appendTextForm(item, out);
        }
        out += QLatin1Char(']');
        return;
    }
    case Json::value_t::object: {
        out += QLatin1Char('{');
        bool first = true;
        // Iterators give access to the keys, and ordered_json keeps the reply's order:
        // {"b":1,"a":"x"} becomes {b: 1, a: x}.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += QLatin1StringView(", ");
            first = false;
            out += QString::fromUtf8(it.key().data(), qsizetype(it.key().size()));
            out += QLatin1StringView(": ");
            appendTextForm(it.value(), out);
        }
        out += QLatin1Char('}');
        return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: return;
    }
}
} // namespace

QString textForm(const Json &value)
{
    QString out;
    appendTextForm(value, out);
    return out;
}

bool isAccepted(const Json &reply)
{
    if (!reply.is_object())
        return false;
    const auto it = reply.find("success");
    // get_ref throws on a value of another type, so is_string() has to come first; {"success":1}
    // is therefore refused, not an error.
    return it != reply.end() && it->is_string() && it->get_ref<const std::string &>() == "1";
}

} // namespace rovuder
