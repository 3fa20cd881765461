/*
 * Redirects the configuration folder through the environment and keeps one store on the file
 * there. The variable must be set before restart(), which asks for the default path.
 */
#include "temppreferences.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

using rovuder::PreferencesStore;

TempPreferences::TempPreferences(bool open) : m_oldXdg(qgetenv("XDG_CONFIG_HOME"))
{
    qputenv("XDG_CONFIG_HOME", m_dir.path().toUtf8());
    restart(open);
}

TempPreferences::~TempPreferences()
{
    delete m_store;
    qputenv("XDG_CONFIG_HOME", m_oldXdg);
}

QString TempPreferences::filePath() const { return PreferencesStore::defaultFilePath(); }

void TempPreferences::restart(bool open)
{
    delete m_store;
    m_store = new PreferencesStore(filePath());
    if (open)
        m_store->open();
}

void TempPreferences::writeRaw(const QByteArray &bytes) const
{
    // The file's folder may not exist before a store has saved, and opening a file does not create
    // it.
    QDir().mkpath(QFileInfo(filePath()).absolutePath());
    QFile f(filePath());
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

QJsonObject TempPreferences::readDocument() const
{
    QFile f(filePath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Unparsable content gives an empty object, just as a missing file does.
    return QJsonDocument::fromJson(f.readAll()).object();
}
