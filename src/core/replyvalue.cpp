#include "replyvalue.h"

#include <QStringList>

#include <charconv>
#include <cmath>

namespace rovuder {

DecodedReply decodeReply(const QString &body)
{
    const QByteArray utf8 = body.toUtf8();
    try {
        return {Json::parse(utf8.constBegin(), utf8.constEnd()), {}};
    } catch (const Json::exception &e) {
        return {std::nullopt, QString::fromUtf8(e.what())};
    }
}

namespace {
QString numberText(double value)
{
    // Shortest form that reads back to the same number, written without an exponent.
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    QString text = ec == std::errc() ? QString::fromLatin1(buffer, int(end - buffer)) : QString::number(value);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}
} // namespace

QString textForm(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string &>());
    case Json::value_t::number_integer:
        return QString::number(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return QString::number(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return numberText(value.get<double>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::null:
        return QStringLiteral("null");
    case Json::value_t::array: {
        QStringList items;
        for (const Json &item : value)
            items << textForm(item);
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Json::value_t::object: {
        QStringList members;
        for (auto it = value.begin(); it != value.end(); ++it)
            members << QString::fromStdString(it.key()) + QStringLiteral(": ") + textForm(it.value());
        return QLatin1Char('{') + members.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    return QString();
}

bool isAccepted(const Json &reply)
{
    if (!reply.is_object())
        return false;
    const auto it = reply.find("success");
    return it != reply.end() && it->is_string() && it->get_ref<const std::string &>() == "1";
}

} // namespace rovuder
