#include "preferencesstore.h"

#include "logline.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QTimer>

namespace rovuder {

namespace {
QPointer<PreferencesStore> g_shared;

QString prefixed(const QString &key) { return PreferencesStore::keyPrefix + key; }
} // namespace

PreferencesStore::PreferencesStore(QString filePath, QObject *parent)
    : QObject(parent), m_filePath(std::move(filePath))
{
}

QString PreferencesStore::defaultFilePath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/rovuder/preferences.json");
}

PreferencesStore *PreferencesStore::shared()
{
    if (!g_shared) {
        g_shared = new PreferencesStore(defaultFilePath(), QCoreApplication::instance());
        g_shared->open();
    }
    return g_shared;
}

void PreferencesStore::setShared(PreferencesStore *store) { g_shared = store; }

void PreferencesStore::open()
{
    if (m_ready || m_opening)
        return;
    m_opening = true;
    QTimer::singleShot(0, this, [this] {
        load();
        m_opening = false;
        m_ready = true;
        emit ready();
    });
}

void PreferencesStore::whenReady(QObject *context, std::function<void()> fn)
{
    QPointer<QObject> guard(context);
    auto run = [guard, hasContext = context != nullptr, fn = std::move(fn)] {
        if (!hasContext || guard)
            fn();
    };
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
    m_doc = {};
    m_error.clear();
    QFile file(m_filePath);
    if (!file.exists()) {
        rememberDiskState();
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        // Unreadable is not corrupt: keep the file untouched and refuse to overwrite it.
        m_error = QStringLiteral("Preferences file %1 cannot be read: %2").arg(m_filePath, file.errorString());
        logLine(m_error);
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    rememberDiskState();

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error == QJsonParseError::NoError && doc.isObject()) {
        m_doc = doc.object();
        // A token here must not stay readable by others until the next write.
        constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::ReadOther
                                                    | QFileDevice::WriteGroup | QFileDevice::WriteOther;
        if (m_doc.contains(prefixed(QStringLiteral("token"))) && (file.permissions() & others))
            file.setPermissions(file.permissions() & ~(others | QFileDevice::ExeGroup | QFileDevice::ExeOther));
        return;
    }
    const QString reason = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                        : QStringLiteral("not a JSON object");
    const QString aside = m_filePath + QStringLiteral(".unreadable-")
                          + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddThhmmsszzz"));
    if (QFile::rename(m_filePath, aside)) {
        logLine(QStringLiteral("Preferences file %1 could not be parsed (%2); kept aside as %3, starting empty")
                    .arg(m_filePath, reason, aside));
        rememberDiskState();
    } else {
        m_error = QStringLiteral("Preferences file %1 could not be parsed (%2) nor kept aside").arg(m_filePath, reason);
        logLine(m_error);
    }
}

void PreferencesStore::rememberDiskState()
{
    const QFileInfo info(m_filePath);
    m_seenModified = info.exists() ? info.lastModified() : QDateTime();
    m_seenSize = info.exists() ? info.size() : -1;
}

void PreferencesStore::reloadIfChanged()
{
    const QFileInfo info(m_filePath);
    const QDateTime modified = info.exists() ? info.lastModified() : QDateTime();
    const qint64 size = info.exists() ? info.size() : -1;
    if (m_error.isEmpty() && modified == m_seenModified && size == m_seenSize)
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

void PreferencesStore::write(const QString &key, std::optional<QJsonValue> value, QObject *context,
                             Completion done)
{
    m_pending.insert(key, value);
    if (value)
        m_doc.insert(prefixed(key), *value);
    else
        m_doc.remove(prefixed(key));
    if (done)
        m_waiters.append({context, context != nullptr, std::move(done)});
    // Writes of one turn go to disk together, in the order they were made.
    if (!m_flushScheduled) {
        m_flushScheduled = true;
        QTimer::singleShot(0, this, [this] {
            m_flushScheduled = false;
            flush();
        });
    }
}

void PreferencesStore::flush()
{
    if (!m_ready) {
        whenReady(this, [this] { flush(); });
        return;
    }
    reloadIfChanged();
    QString error = m_error;
    if (error.isEmpty()) {
        // The folder is the owner's alone: what it holds may include a token.
        const QString folder = QFileInfo(m_filePath).absolutePath();
        if (!QFileInfo::exists(folder)) {
            QDir().mkpath(QFileInfo(folder).absolutePath());
            QDir().mkdir(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        QSaveFile file(m_filePath);
        if (file.open(QIODevice::WriteOnly)) {
            // A token left by earlier installations may live here: owner only.
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            file.write(QJsonDocument(m_doc).toJson(QJsonDocument::Indented));
            if (!file.commit())
                error = file.errorString();
        } else {
            error = file.errorString();
        }
        if (error.isEmpty()) {
            m_pending.clear();
            rememberDiskState();
        } else {
            error = QStringLiteral("Preferences could not be saved to %1: %2").arg(m_filePath, error);
            logLine(error);
        }
    }
    const QList<Waiter> waiters = std::exchange(m_waiters, {});
    for (const Waiter &w : waiters) {
        if (!w.hasContext || w.context)
            w.done(error.isEmpty(), error);
    }
}

} // namespace rovuder
