#pragma once

#include <QLibrary>
#include <QPluginLoader>
#include <QStringList>

#include <memory>
#include <vector>

namespace rovuder {

// Loads now what the way to the first frame would otherwise load from disk later: the QML
// modules' plugins, the image format plugins, the credential store's library, the screen
// reader's bridge. While the media engine's libraries load on another thread, the dynamic
// loader's lock (taken by every dlopen and by each new thread) would stall the UI thread on
// each of these. Kept loaded as long as this object lives: the QML engine's own loaders then
// find them loaded and do not call the dynamic loader again.
class LibraryWarmup
{
public:
    // The modules the screens up to the dashboard import; the plugins they need are found
    // through their qmldir files (imports and dependencies followed).
    static QStringList screenModules();

    LibraryWarmup();
    // The plugin files the modules' qmldir files name, for modules under importRoot.
    static QStringList qmlPluginFiles(const QString &importRoot, const QStringList &modules);

private:
    std::vector<std::unique_ptr<QPluginLoader>> m_plugins;
    std::vector<std::unique_ptr<QLibrary>> m_libraries;
};

} // namespace rovuder
