// rovuder-reminders: lists, adds and removes the times of the four reminder lists in the
// preferences document that the application reads at start.
#include "core/preferencesfile.h"
#include "core/preferencesstore.h"
#include "core/reminderlist.h"

#include <QCoreApplication>
#include <QLockFile>

#include <cstdio>
#include <optional>

using namespace rovuder;

namespace {

// Usage also covers an unknown kind and a malformed time. Removing a time that is not in the list
// is Failed, while adding one that is already there is Done.
enum Exit { Done = 0, Failed = 1, Usage = 2 };

void out(const QString &text) { std::fprintf(stdout, "%s\n", text.toLocal8Bit().constData()); }
void err(const QString &text) { std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData()); }

int usage()
{
    err(QStringLiteral("Usage: rovuder-reminders list [KIND]\n"
                       "       rovuder-reminders add KIND HH:MM\n"
                       "       rovuder-reminders remove KIND HH:MM\n"
                       "KIND is medicine, water, exercise or walk; HH:MM a time of day from 00:00 to 23:59.\n"
                       "remove takes away every entry of that time. Rovuder reads the lists when it starts."));
    return Usage;
}

QString storedKey(const ReminderKind &kind) { return PreferencesStore::keyPrefix + QLatin1StringView(kind.key); }

// The document, or nothing after saying why it cannot be used (a missing file is an empty one).
std::optional<QJsonObject> readDocument(const QString &path)
{
    using preferencesfile::ReadResult;
    const ReadResult read = preferencesfile::read(path);
    switch (read.status) {
    case ReadResult::Missing:
    case ReadResult::Ok: return read.document;
    case ReadResult::Unreadable:
        err(QStringLiteral("The preferences file %1 cannot be read: %2").arg(path, read.reason));
        return std::nullopt;
    case ReadResult::Unparsable:
        err(QStringLiteral("The preferences file %1 cannot be parsed (%2); it is left as it is.")
                .arg(path, read.reason));
        return std::nullopt;
    }
    // Reached only with a status outside the cases above; with no default there, the compiler can
    // warn when a new status is left out.
    return std::nullopt;
}

// Prints one list, or every list when `only` is null. It takes no lock, as it writes nothing.
// `only` is compared by address, so it has to point at an entry that reminderkinds::all() gives.
int list(const QString &path, const ReminderKind *only)
{
    const std::optional<QJsonObject> document = readDocument(path);
    if (!document)
        return Failed;
    int status = Done;
    for (const ReminderKind *kind : reminderkinds::all()) {
        if (only && only != kind)
            continue;
        const reminderlist::Parsed parsed =
            reminderlist::parse(document->value(storedKey(*kind)), QString::fromLatin1(kind->key));
        const QString name = QString::fromLatin1(kind->name);
        if (!parsed.error.isEmpty()) {
            err(QStringLiteral("%1: cannot be read: %2").arg(name, parsed.error));
            // One bad list does not hide the others: the loop goes on, and the exit status stays
            // Failed even when the later lists print well.
            status = Failed;
            continue;
        }
        out(QStringLiteral("%1: %2").arg(name,
                                         parsed.times.isEmpty() ? QStringLiteral("none") : parsed.times.join(u' ')));
    }
    return status;
}

// Adds or removes one time by reading the whole document, altering one list and writing everything
// back. The lock is held from before the read until the return; otherwise a change that the
// application saved between the read and the write would be lost.
int change(const QString &path, const ReminderKind &kind, bool add, const QString &time)
{
    QString error;
    // The application takes the same lock around its own writes, which last milliseconds.
    std::unique_ptr<QLockFile> lock = preferencesfile::tryLock(path, 0, &error);
    // The first try does not wait. A null lock with no error means that another program holds it,
    // which is worth a longer try, announced first so that the pause is explained. A null lock
    // with an error is reported at once.
    if (!lock && error.isEmpty()) {
        err(QStringLiteral("Waiting for another program to finish with the preferences file…"));
        lock = preferencesfile::tryLock(path, 10000, &error);
    }
    if (!lock) {
        err(error.isEmpty()
                ? QStringLiteral("The preferences file %1 is locked by another program; try again.").arg(path)
                : QStringLiteral("The preferences file %1 cannot be locked: %2").arg(path, error));
        return Failed;
    }
    std::optional<QJsonObject> document = readDocument(path);
    if (!document)
        return Failed;
    const QString name = QString::fromLatin1(kind.name);
    reminderlist::Parsed parsed = reminderlist::parse(document->value(storedKey(kind)), QString::fromLatin1(kind.key));
    if (!parsed.error.isEmpty()) {
        // Entries after a bad one would never be scheduled: leave the list for the user to mend.
        err(QStringLiteral("The %1 list cannot be read (%2); it is left as it is.").arg(name, parsed.error));
        return Failed;
    }
    if (add) {
        // A time is kept once: adding 08:30 to a list that has it ends here, with success and
        // without touching the file.
        if (parsed.times.contains(time)) {
            out(QStringLiteral("%1 is already in the %2 list.").arg(time, name));
            return Done;
        }
        // Goes to the end of the array; the list is not sorted.
        parsed.array.push_back(Json{{"scheduled_time", time.toStdString()}});
    } else {
        if (!parsed.times.contains(time)) {
            err(QStringLiteral("%1 is not in the %2 list.").arg(time, name));
            return Failed;
        }
        // Builds a new array of the entries to keep, whole and in their order. Removing 08:00 from
        // 08:00, 12:30, 08:00 leaves just 12:30. Reading scheduled_time as a string relies on the
        // parse error check above.
        Json kept = Json::array();
        for (Json &element : parsed.array)
            if (element["scheduled_time"].get<std::string>() != time.toStdString())
                kept.push_back(std::move(element));
        parsed.array = std::move(kept);
    }
    // Replaces this kind's key alone; the other preferences go back as they were read under the
    // same lock.
    document->insert(storedKey(kind), reminderlist::serialize(parsed.array));
    error = preferencesfile::write(path, *document);
    if (!error.isEmpty()) {
        err(QStringLiteral("The preferences file %1 cannot be written: %2").arg(path, error));
        return Failed;
    }
    out(add ? QStringLiteral("Added %1 to the %2 list.").arg(time, name)
            : QStringLiteral("Removed %1 from the %2 list.").arg(time, name));
    return Done;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString path = PreferencesStore::defaultFilePath();
    if (args.isEmpty())
        return usage();
    const QString &command = args[0];
    // Null when no kind was given, which for list means all of them.
    const ReminderKind *kind = args.size() > 1 ? reminderkinds::byName(args[1]) : nullptr;
    // An unknown kind ends here, so with three arguments `kind` is not null and can be
    // dereferenced for change() below.
    if (args.size() > 1 && !kind) {
        err(QStringLiteral("Unknown reminder kind \"%1\".").arg(args[1]));
        return usage();
    }
    if (command == QLatin1StringView("list") && args.size() <= 2)
        return list(path, kind);
    if ((command == QLatin1StringView("add") || command == QLatin1StringView("remove")) && args.size() == 3) {
        if (!reminderlist::isTime(args[2])) {
            err(QStringLiteral("\"%1\" is not a time of day: give HH:MM, from 00:00 to 23:59.").arg(args[2]));
            return Usage;
        }
        return change(path, *kind, command == QLatin1StringView("add"), args[2]);
    }
    // Takes unknown commands and wrong argument counts, such as "list water 08:00" or "add water".
    return usage();
}
