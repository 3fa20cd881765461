#include "app/startup/librarywarmup.h"

#include <QAccessible>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLibraryInfo>
#include <QSet>
#include <QTextStream>

namespace rovuder {

QStringList LibraryWarmup::screenModules()
{
    return {QStringLiteral("QtQuick"),
            QStringLiteral("QtQuick.Controls"),
            QStringLiteral("QtQuick.Controls.Material"),
            QStringLiteral("QtQuick.Controls.Material.impl"),
            QStringLiteral("QtQuick.Controls.impl"),
            QStringLiteral("QtQuick.Layouts"),
            QStringLiteral("QtQuick.Shapes"),
            QStringLiteral("QtQuick.Templates"),
            QStringLiteral("QtQuick.Window")};
}

QStringList LibraryWarmup::qmlPluginFiles(const QString &importRoot, const QStringList &modules)
{
    QStringList files;
    QSet<QString> seen;
    QStringList queue = modules;
    while (!queue.isEmpty()) {
        const QString module = queue.takeFirst();
        if (module.isEmpty() || seen.contains(module))
            continue;
        seen.insert(module);
        const QString dir = importRoot + QLatin1Char('/') + QString(module).replace(QLatin1Char('.'), QLatin1Char('/'));
        QFile qmldir(dir + QStringLiteral("/qmldir"));
        // A module compiled into the program, or one this Qt does not have: nothing to load.
        if (!qmldir.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        QTextStream in(&qmldir);
        while (!in.atEnd()) {
            const QStringList words = in.readLine().simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (words.isEmpty())
                continue;
            const QString &first = words.first();
            if (first == QLatin1String("plugin")
                || (first == QLatin1String("optional") && words.value(1) == QLatin1String("plugin"))) {
                const int at = first == QLatin1String("plugin") ? 1 : 2;
                const QString name = words.value(at);
                // A plugin may name a folder of its own after its name.
                const QString folder = words.size() > at + 1 ? QDir(dir).filePath(words.value(at + 1)) : dir;
                const QString file = QDir(folder).filePath(QStringLiteral("lib") + name + QStringLiteral(".so"));
                if (!name.isEmpty() && QFileInfo::exists(file))
                    files << file;
            } else if (first == QLatin1String("import") || first == QLatin1String("depends")) {
                queue << words.value(1); // "import QtQuick.Controls.impl auto", "depends QtQuick 2.0"
            } else if (first == QLatin1String("default") && words.value(1) == QLatin1String("import")) {
                queue << words.value(2);
            }
            // "optional import" names the other styles: the one in use is among the modules.
        }
    }
    return files;
}

LibraryWarmup::LibraryWarmup()
{
#if defined(Q_OS_LINUX)
    for (const QString &file : qmlPluginFiles(QLibraryInfo::path(QLibraryInfo::QmlImportsPath), screenModules())) {
        auto loader = std::make_unique<QPluginLoader>(file);
        if (loader->load())
            m_plugins.push_back(std::move(loader));
    }
    // The credential store's Secret Service backend opens libsecret on its first use.
    auto secret = std::make_unique<QLibrary>(QStringLiteral("secret-1"), 0);
    if (secret->load())
        m_libraries.push_back(std::move(secret));
#endif
    // Bytes no format claims: the reader asks every image plugin, and so loads them all (a
    // picture of a format it does not know at once is read that way too).
    QBuffer unknown;
    unknown.setData(QByteArrayLiteral("?"));
    unknown.open(QIODevice::ReadOnly);
    QImageReader(&unknown).canRead();
    // The screen reader's bridge starts its bus connection's thread when first asked.
    QAccessible::isActive();
}

} // namespace rovuder
