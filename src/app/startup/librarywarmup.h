#pragma once

#include <QLibrary>
#include <QPluginLoader>
#include <QStringList>

#include <memory>
#include <vector>

namespace rovuder {

// Does now what the way to the first frame would otherwise do later under the dynamic loader's
// locks: loads the QML modules' plugins, the image format plugins, the credential store's
// library, the windowing system's OpenGL integration where the scene is drawn through OpenGL
// and the screen reader's bridge; sets up, on this thread, the thread-local state of the JPEG
// decoder and of the animation clock; makes the banner decoder's pool threads. While the media
// engine's libraries load on another thread, the loader holds those locks, and each of these
// would stall the UI thread until the load ends. Kept loaded as long as this object lives: the
// QML engine's own loaders then find the plugins loaded and do not call the loader again.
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
