/*
 * Defines the four reminder kinds and converts a kind's stored list between its preference value
 * and JSON. The stored value is a text that itself holds a JSON array, so parse() checks the outer
 * value, decodes the text, then checks each element, and serialize() produces such a text again.
 * Problems in the data are reported in Parsed::error.
 */
#include "core/reminderlist.h"

namespace rovuder {

namespace reminderkinds {
const ReminderKind medicine{"medicine", "api_data", "Medicine Reminder",
                            "Medicine time! Prioritize health, take care of yourself consistently",
                            "Not yet take medicine"};
const ReminderKind water{"water", "waterapi_data", "Water Reminder",
                         "Hello! It's time to drink water and keep your body refreshed", "Not yet drink water"};
const ReminderKind exercise{"exercise", "exerciseapi_data", "Exercise Reminder",
                            "Get active now! Boost energy, mood. Quick exercise for well-being.",
                            "Not yet drink Exercise"};
const ReminderKind walk{"walk", "walkapi_data", "Walk Reminder",
                        "Walk break! Refresh with a brisk stroll for well-being.", "Not yet drink walk"};

// The pointers refer to the constants above and stay valid until the program ends.
const std::array<const ReminderKind *, 4> &all()
{
    static const std::array<const ReminderKind *, 4> kinds{&medicine, &water, &exercise, &walk};
    return kinds;
}

// The match is exact and case-sensitive; an unknown name gives null.
const ReminderKind *byName(const QString &name)
{
    for (const ReminderKind *kind : all())
        if (name == QLatin1StringView(kind->name))
            return kind;
    return nullptr;
}
} // namespace reminderkinds

namespace reminderlist {

// Accepts "07:05" but not "7:05" or "24:00". Checking the digits first keeps out texts such as
// "+7:05", whose "+7" toInt() would accept.
bool isTime(const QString &text)
{
    if (text.size() != 5 || text[2] != u':')
        return false;
    for (int i : {0, 1, 3, 4})
        if (text[i] < u'0' || text[i] > u'9')
            return false;
    const int hour = text.mid(0, 2).toInt();
    const int minute = text.mid(3, 2).toInt();
    return hour <= 23 && minute <= 59;
}

Parsed parse(const QJsonValue &value, const QString &key)
{
    Parsed parsed;
    // Nothing stored under the key is no error: the result is simply empty.
    if (value.isUndefined())
        return parsed;
    if (!value.isString()) {
        parsed.error = QStringLiteral("the value under %1 is not a text").arg(key);
        return parsed;
    }
    DecodedReply decoded = decodeReply(value.toString());
    if (!decoded.value) {
        parsed.error = decoded.error;
        return parsed;
    }
    if (!decoded.value->is_array()) {
        parsed.error = QStringLiteral("the list under %1 is not a JSON array").arg(key);
        return parsed;
    }
    // Moved before the elements are checked, so after a bad element the array is still filled and
    // times holds only the entries before it.
    parsed.array = std::move(*decoded.value);
    int index = 0;
    for (const Json &element : parsed.array) {
        const auto time = element.is_object() ? element.find("scheduled_time") : element.end();
        if (!element.is_object() || time == element.end() || !time->is_string()) {
            parsed.error = QStringLiteral("element %1 of %2 has no scheduled_time text").arg(index).arg(key);
            return parsed;
        }
        // One entry per element, so times and array share their indexes. The text is taken as it
        // is, without isTime().
        parsed.times << QString::fromStdString(time->get<std::string>());
        ++index;
    }
    return parsed;
}

// An indent of -1 keeps everything on one line, and false leaves non-ASCII characters unescaped.
QString serialize(const Json &array)
{
    // Never throws: a text that is not valid UTF-8 is written with replacement characters.
    return QString::fromStdString(array.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace reminderlist

} // namespace rovuder
