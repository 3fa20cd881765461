/*
 * Turns the reminder lists kept in the preferences store into repeating checks of the clock. Once
 * the store is ready, load() decodes the JSON text under a kind's key and starts one timer for
 * each element's scheduled_time. At each tick runCheck() compares that text with the current time
 * and either shows the kind's notification or logs its not-due line.
 */
#include "reminderscheduler.h"

#include "logline.h"
#include "notifier.h"
#include "preferencesstore.h"
#include "replyvalue.h"

#include <QTimer>

namespace rovuder {

// The running checks refer to these objects and do not copy them, so a Kind given to load() must
// live as long as the scheduler.
const ReminderScheduler::Kind ReminderScheduler::medicine{
    "api_data", "Medicine Reminder", "Medicine time! Prioritize health, take care of yourself consistently",
    "Not yet take medicine"};
const ReminderScheduler::Kind ReminderScheduler::water{
    "waterapi_data", "Water Reminder", "Hello! It's time to drink water and keep your body refreshed",
    "Not yet drink water"};
const ReminderScheduler::Kind ReminderScheduler::exercise{
    "exerciseapi_data", "Exercise Reminder", "Get active now! Boost energy, mood. Quick exercise for well-being.",
    "Not yet drink Exercise"};
const ReminderScheduler::Kind ReminderScheduler::walk{
    "walkapi_data", "Walk Reminder", "Walk break! Refresh with a brisk stroll for well-being.", "Not yet drink walk"};

// An empty clock falls back to the system's local time; a given one decides what runCheck() takes
// as now. The period is in milliseconds, as QTimer counts.
ReminderScheduler::ReminderScheduler(QObject *parent, int period, Clock clock)
    : QObject(parent), m_period(period), m_clock(clock ? std::move(clock) : Clock([] { return QTime::currentTime(); }))
{
}

void ReminderScheduler::load(const Kind &kind)
{
    PreferencesStore *store = PreferencesStore::shared();
    store->whenReady(this, [this, store, &kind] {
        // Failures end in loaded() too: the signal tells that loading is over, not that it worked.
        auto fail = [this](const QString &why) {
            logLine(QString::fromLatin1(failurePrefix) + why);
            emit loaded();
        };
        if (!store->error().isEmpty())
            return fail(store->error());
        const auto value = store->value(QString::fromLatin1(kind.key));
        // A key that was never stored is no failure: no check starts and nothing is logged.
        if (!value) {
            emit loaded();
            return;
        }
        if (!value->isString())
            return fail(QStringLiteral("the value under %1 is not a text").arg(QString::fromLatin1(kind.key)));
        const DecodedReply decoded = decodeReply(value->toString());
        if (!decoded.value)
            return fail(decoded.error);
        if (!decoded.value->is_array())
            return fail(QStringLiteral("the list under %1 is not a JSON array").arg(QString::fromLatin1(kind.key)));
        int index = 0;
        // Checks start while the list is walked, so a bad element at index 2 leaves those of
        // elements 0 and 1 running and drops the rest.
        for (const Json &element : *decoded.value) {
            const auto time = element.is_object() ? element.find("scheduled_time") : element.end();
            if (!element.is_object() || time == element.end() || !time->is_string())
                return fail(QStringLiteral("element %1 of %2 has no scheduled_time text")
                                .arg(index)
                                .arg(QString::fromLatin1(kind.key)));
            startCheck(kind, QString::fromStdString(time->get<std::string>()));
            ++index;
        }
        emit loaded();
    });
}

void ReminderScheduler::startCheck(const Kind &kind, const QString &scheduled)
{
    // Runs as long as the process: nothing stops a check.
    auto *timer = new QTimer(this);
    timer->setInterval(m_period);
    connect(timer, &QTimer::timeout, this, [this, &kind, scheduled] { runCheck(kind, scheduled); });
    timer->start();
    ++m_checks;
}

void ReminderScheduler::runCheck(const Kind &kind, const QString &scheduled)
{
    // Texts are compared, not times: five past eight gives "08:05", which a stored "8:05" does not
    // equal. Nothing records a shown reminder, so each tick inside the matching minute shows it
    // again.
    if (m_clock().toString(QStringLiteral("HH:mm")) != scheduled)
        return logLine(QString::fromLatin1(kind.notDue));
    logLine(QStringLiteral("Hello, World!"));
    if (Notifier *notifier = Notifier::shared())
        notifier->show(QString::fromLatin1(kind.title), QString::fromLatin1(kind.body));
}

} // namespace rovuder
