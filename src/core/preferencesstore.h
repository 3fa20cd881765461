#pragma once

#include "core/callerguard.h"
#include "core/preferencesfile.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

namespace rovuder {

// The per-user preferences: one typed JSON document (booleans stay booleans, texts stay texts).
// Keys are stored with keyPrefix in front. Writes are atomic (temporary file + rename) and made
// under the document's advisory lock from a fresh read of it, and a document changed by another
// program is re-read before it is read from, so nothing that arrives from outside is lost.
class PreferencesStore : public QObject
{
    Q_OBJECT
public:
    static constexpr QLatin1StringView keyPrefix{"rovuder."};

    using Completion = std::function<void(bool ok, const QString &error)>;

    explicit PreferencesStore(QString filePath, QObject *parent = nullptr);

    // $XDG_CONFIG_HOME/rovuder/preferences.json, or ~/.config/rovuder/preferences.json.
    static QString defaultFilePath();

    QString filePath() const { return m_filePath; }

    // Reads the document on a later turn of the event loop; ready() follows.
    void open();
    bool isReady() const { return m_ready; }
    // Runs fn once the store is ready (on a later turn if it already is), unless context is gone.
    // Waiting does not open the store: its maker does, a test may hold it closed.
    void whenReady(QObject *context, std::function<void()> fn);

    // Valid once ready. An error means the document exists but could not be read.
    QString error() const { return m_error; }
    std::optional<QJsonValue> value(const QString &key);
    void setValue(const QString &key, const QJsonValue &value, QObject *context = nullptr, Completion done = {});
    void remove(const QString &key, QObject *context = nullptr, Completion done = {});

Q_SIGNALS:
    void ready();

private:
    struct Waiter {
        CallerGuard caller;
        Completion done;
    };

    void load();
    void readDocument();
    void reloadIfChanged();
    void write(const QString &key, std::optional<QJsonValue> value, QObject *context, Completion done);
    void flush();

    QString m_filePath;
    QJsonObject m_doc;
    QString m_error;
    bool m_ready = false;
    bool m_opening = false;
    bool m_flushScheduled = false;
    int m_lockAttempts = 0;
    preferencesfile::Identity m_seen;
    QHash<QString, std::optional<QJsonValue>> m_pending;
    QList<Waiter> m_waiters;
};

} // namespace rovuder
