#pragma once

#include "core/reminderlist.h"

#include <QObject>
#include <QString>
#include <QTime>

#include <functional>

namespace rovuder {

class Notifier;
class PreferencesStore;

// Four lists of times of day in the preferences store, turned into notifications: each loader
// reads its list once and starts one check per entry; a check runs every period (the first
// one period after its start) and shows the kind's notification when the local "HH:MM" equals
// the entry's scheduled_time.
class ReminderScheduler : public QObject
{
    Q_OBJECT
public:
    using Kind = ReminderKind;
    static constexpr int periodMs = 60000;
    static constexpr const char *failurePrefix = "Error retrieving data from SettingsVault: ";

    using Clock = std::function<QTime()>;
    // The lists come from preferences, the notifications go to notifier (none: logged only); both
    // must outlive the scheduler. period and clock are for tests; the local wall clock otherwise.
    ReminderScheduler(PreferencesStore *preferences, Notifier *notifier, QObject *parent = nullptr,
                      int period = periodMs, Clock clock = {});

    void retrieveMedicineReminders() { load(reminderkinds::medicine); }
    void retrieveWaterReminders() { load(reminderkinds::water); }
    void retrieveExerciseReminders() { load(reminderkinds::exercise); }
    void retrieveWalkReminders() { load(reminderkinds::walk); }

    int checkCount() const { return m_checks; }

Q_SIGNALS:
    // A loader has finished (scheduled its checks, found nothing, or failed).
    void loaded();

private:
    void load(const Kind &kind);
    void startCheck(const Kind &kind, const QString &scheduled);
    void runCheck(const Kind &kind, const QString &scheduled);

    PreferencesStore *m_preferences;
    Notifier *m_notifier;
    int m_period;
    Clock m_clock;
    int m_checks = 0;
};

} // namespace rovuder
