#include "core/preferencesstore.h"

#include "core/logline.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QTimer>

namespace rovuder {

namespace {
QString prefixed(const QString &key) { return PreferencesStore::keyPrefix + key; }
} // namespace

PreferencesStore::PreferencesStore(QString filePath, QObject *parent) : QObject(parent), m_filePath(std::move(filePath))
{}

QString PreferencesStore::defaultFilePath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/rovuder/preferences.json");
}

void PreferencesStore::open()
{
    if (m_ready || m_opening)
        return;
    m_opening = true;
    QTimer::singleShot(0, this, [this] {
        load();
        m_opening = false;
        m_ready = true;
        Q_EMIT ready();
    });
}

void PreferencesStore::whenReady(QObject *context, std::function<void()> fn)
{
    auto run = guarded(context, std::move(fn));
    if (m_ready) {
        QTimer::singleShot(0, this, run);
        return;
    }
    connect(this, &PreferencesStore::ready, this, run, Qt::SingleShotConnection);
}

void PreferencesStore::load()
{
    readDocument();
    // Changes not yet on disk stay on top of what is there.
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        if (it.value())
            m_doc.insert(prefixed(it.key()), *it.value());
        else
            m_doc.remove(prefixed(it.key()));
    }
}

void PreferencesStore::readDocument()
{
    using preferencesfile::ReadResult;
    m_doc = {};
    m_error.clear();
    const ReadResult read = preferencesfile::read(m_filePath);
    m_seen = read.identity;
    switch (read.status) {
    case ReadResult::Missing: return;
    case ReadResult::Unreadable:
        // Unreadable is not corrupt: keep the file untouched and refuse to overwrite it.
        m_error = QStringLiteral("Preferences file %1 cannot be read: %2").arg(m_filePath, read.reason);
        logLine(m_error);
        return;
    case ReadResult::Ok: {
        m_doc = read.document;
        // A token here must not stay readable by others until the next write.
        QFile file(m_filePath);
        constexpr QFileDevice::Permissions others =
            QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther;
        if (m_doc.contains(prefixed(QStringLiteral("token"))) && (file.permissions() & others))
            file.setPermissions(file.permissions() & ~(others | QFileDevice::ExeGroup | QFileDevice::ExeOther));
        return;
    }
    case ReadResult::Unparsable: break;
    }
    const QString aside = m_filePath + QStringLiteral(".unreadable-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddThhmmsszzz"));
    if (QFile::rename(m_filePath, aside)) {
        logLine(QStringLiteral("Preferences file %1 could not be parsed (%2); kept aside as %3, starting empty")
                    .arg(m_filePath, read.reason, aside));
        m_seen = preferencesfile::identify(m_filePath);
    } else {
        m_error =
            QStringLiteral("Preferences file %1 could not be parsed (%2) nor kept aside").arg(m_filePath, read.reason);
        logLine(m_error);
    }
}

void PreferencesStore::reloadIfChanged()
{
    if (m_error.isEmpty() && preferencesfile::identify(m_filePath) == m_seen)
        return;
    load();
}

std::optional<QJsonValue> PreferencesStore::value(const QString &key)
{
    reloadIfChanged();
    if (!m_error.isEmpty())
        return std::nullopt;
    const auto it = m_doc.constFind(prefixed(key));
    if (it == m_doc.constEnd())
        return std::nullopt;
    return it.value();
}

void PreferencesStore::setValue(const QString &key, const QJsonValue &value, QObject *context, Completion done)
{
    write(key, value, context, std::move(done));
}

void PreferencesStore::remove(const QString &key, QObject *context, Completion done)
{
    write(key, std::nullopt, context, std::move(done));
}

void PreferencesStore::write(const QString &key, std::optional<QJsonValue> value, QObject *context, Completion done)
{
    m_pending.insert(key, value);
    if (value)
        m_doc.insert(prefixed(key), *value);
    else
        m_doc.remove(prefixed(key));
    if (done)
        m_waiters.append({CallerGuard(context), std::move(done)});
    // Writes of one turn go to disk together, in the order they were made.
    if (!m_flushScheduled) {
        m_flushScheduled = true;
        QTimer::singleShot(0, this, [this] { flush(); });
    }
}

void PreferencesStore::flush()
{
    if (!m_ready) {
        whenReady(this, [this] { flush(); });
        return;
    }
    // Another writer (the reminders tool) holds the lock for milliseconds; waiting for it must
    // not block the user interface, so the lock is tried again on later turns.
    // Longer than a stale lock lives, so one left by a killed writer is taken over.
    constexpr int lockRetryMs = 20;
    constexpr int lockAttempts = (preferencesfile::staleLockMs + 2000) / lockRetryMs;
    QString error;
    const std::unique_ptr<QLockFile> lock = preferencesfile::tryLock(m_filePath, 0, &error);
    if (!lock && error.isEmpty()) {
        if (++m_lockAttempts < lockAttempts) {
            QTimer::singleShot(lockRetryMs, this, [this] { flush(); });
            return;
        }
        error = QStringLiteral("another program holds %1").arg(preferencesfile::lockPath(m_filePath));
    }
    m_lockAttempts = 0;
    m_flushScheduled = false;
    if (lock) {
        // What is on disk now, with this store's changes on top: nothing another writer just
        // wrote is overwritten.
        load();
        error = m_error;
        if (error.isEmpty())
            error = preferencesfile::write(m_filePath, m_doc);
        if (error.isEmpty()) {
            m_pending.clear();
            m_seen = preferencesfile::identify(m_filePath);
        }
    }
    if (!error.isEmpty()) {
        error = QStringLiteral("Preferences could not be saved to %1: %2").arg(m_filePath, error);
        logLine(error);
    }
    const QList<Waiter> waiters = std::exchange(m_waiters, {});
    for (const Waiter &w : waiters) {
        if (!w.caller.gone())
            w.done(error.isEmpty(), error);
    }
}

} // namespace rovuder
