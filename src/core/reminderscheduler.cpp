/*
 * Waits for the preferences store, parses one kind's list and gives each time it gets back a
 * repeating timer, whose timeouts compare the clock with that time. Once the store is ready, a
 * load ends in one loaded() signal, after a log line if it failed. Loading a kind again adds a
 * second set of checks beside the first.
 */
#include "core/reminderscheduler.h"

#include "core/logline.h"
#include "core/notifier.h"
#include "core/preferencesstore.h"

#include <QTimer>

namespace rovuder {

ReminderScheduler::ReminderScheduler(PreferencesStore *preferences, Notifier *notifier, QObject *parent, int period,
                                     Clock clock)
    : QObject(parent), m_preferences(preferences), m_notifier(notifier), m_period(period),
      m_clock(clock ? std::move(clock) : Clock([] { return QTime::currentTime(); }))
{}

void ReminderScheduler::load(const Kind &kind)
{
    PreferencesStore *store = m_preferences;
    // kind is captured by reference here and in the timer's lambda: the loaders pass
    // namespace-scope constants, whereas a temporary Kind would dangle.
    store->whenReady(this, [this, store, &kind] {
        auto fail = [this](const QString &why) {
            logLine(QString::fromLatin1(failurePrefix) + why);
            Q_EMIT loaded();
        };
        if (!store->error().isEmpty())
            return fail(store->error());
        const QString key = QString::fromLatin1(kind.key);
        const auto value = store->value(key);
        if (!value) {
            Q_EMIT loaded();
            return;
        }
        const reminderlist::Parsed list = reminderlist::parse(*value, key);
        // The elements before a bad one keep their checks.
        for (const QString &time : list.times)
            startCheck(kind, time);
        if (!list.error.isEmpty())
            return fail(list.error);
        Q_EMIT loaded();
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
    // The format drops the seconds: at the default period a check started at 08:00:20 meets
    // "08:01" once, around 08:01:20, while a shorter period can match several times within that
    // minute.
    if (m_clock().toString(QStringLiteral("HH:mm")) != scheduled)
        return logLine(QString::fromLatin1(kind.notDue));
    logLine(QStringLiteral("Hello, World!"));
    if (m_notifier)
        m_notifier->show(QString::fromLatin1(kind.title), QString::fromLatin1(kind.body));
}

} // namespace rovuder
