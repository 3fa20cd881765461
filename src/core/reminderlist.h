#pragma once

#include "core/replyvalue.h"

#include <QJsonValue>
#include <QStringList>

#include <array>

namespace rovuder {

// One kind of reminder: where its list is stored and what it shows.
struct ReminderKind {
    const char *name; // as the reminders tool names it
    const char *key;  // preferences key of its list
    const char *title;
    const char *body;
    const char *notDue;
};

namespace reminderkinds {
extern const ReminderKind medicine;
extern const ReminderKind water;
extern const ReminderKind exercise;
extern const ReminderKind walk;
// In the order the loaders run.
const std::array<const ReminderKind *, 4> &all();
const ReminderKind *byName(const QString &name);
} // namespace reminderkinds

// A stored list: a text holding a JSON array of objects, each with a scheduled_time text.
namespace reminderlist {

// "HH:MM" from 00:00 to 23:59, two ASCII digits each.
bool isTime(const QString &text);

struct Parsed {
    Json array = Json::array();
    // The scheduled times of the elements before the first bad one (all of them when none is).
    QStringList times;
    // Why the value is not a good list; empty when it is (or when there is no value).
    QString error;
};
// value: the stored value, undefined when the key is absent.
Parsed parse(const QJsonValue &value, const QString &key);

// The stored form: compact JSON, members in their order.
QString serialize(const Json &array);

} // namespace reminderlist

} // namespace rovuder
