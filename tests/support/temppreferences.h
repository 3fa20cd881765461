#pragma once

#include "core/preferencesstore.h"

#include <QByteArray>
#include <QJsonObject>
#include <QTemporaryDir>

// A preferences location of the test's own: XDG_CONFIG_HOME points into a temporary folder, and
// a store of that file for the test's lifetime.
class TempPreferences
{
public:
    // open: whether the store opens by itself; false lets a test decide when the store is ready.
    explicit TempPreferences(bool open = true);
    ~TempPreferences();

    rovuder::PreferencesStore *store() const { return m_store; }
    QString filePath() const;
    // Replaces the store with a fresh one over the same file, as a restart would: whatever held
    // the old one (a token store, a harness) must be made anew too.
    void restart(bool open = true);
    void writeRaw(const QByteArray &bytes) const;
    QJsonObject readDocument() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_oldXdg;
    rovuder::PreferencesStore *m_store = nullptr;
};
