/*
 * Loads libmpv with dlopen, checks that it is usable and keeps one process-wide handle through
 * which symbols are looked up. load() lists the expected places, opens the library, checks its
 * version function and major version, and stores the handle only once these pass. isLoaded() and
 * resolve() read that atomic handle, so before a successful load they give false and nullptr.
 * diagnostic() turns a failed Result into the text to print.
 */
#include "media/mpvlibrary.h"

#include <QDir>
#include <QFileInfo>

#include <mpv/client.h>

#include <atomic>
#include <dlfcn.h>

namespace rovuder {

namespace {
// Set by the loading thread, read by the UI thread.
std::atomic<void *> g_handle{nullptr};

// The list serves the diagnostic alone: load() hands the bare name to dlopen, which searches by
// its own rules.
QStringList searchPlaces(const QString &nameOrPath)
{
    // dlopen takes a name with a slash as a path and searches nowhere else, so one absolute place
    // is listed.
    if (nameOrPath.contains(QLatin1Char('/')))
        return {QFileInfo(nameOrPath).absoluteFilePath()};
    QStringList places;
#ifdef Q_OS_MACOS
    const char *envName = "DYLD_LIBRARY_PATH";
#else
    const char *envName = "LD_LIBRARY_PATH";
#endif
    for (const QString &dir : qEnvironmentVariable(envName).split(QLatin1Char(':'), Qt::SkipEmptyParts))
        places << QDir(dir).filePath(nameOrPath);
#ifdef Q_OS_MACOS
    places << QStringLiteral("/opt/homebrew/lib/") + nameOrPath << QStringLiteral("/usr/local/lib/") + nameOrPath;
#else
    places << QStringLiteral("the system library cache (/etc/ld.so.cache)");
    for (const char *dir : {"/lib", "/usr/lib", "/usr/local/lib"})
        places << QDir(QString::fromLatin1(dir)).filePath(nameOrPath);
#endif
    return places;
}
} // namespace

MpvLibrary::Result MpvLibrary::load(const QString &nameOrPath)
{
    Result result;
    result.lookedIn = searchPlaces(nameOrPath);
    // Once a library is held, a later call succeeds without opening anything, even under another
    // name.
    if (g_handle) {
        result.ok = true;
        return result;
    }
    void *handle = dlopen(QFile::encodeName(nameOrPath).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears its message when read, so it is read once, straight after the failure.
        result.error = QString::fromLocal8Bit(dlerror());
        return result;
    }
    // A library of that name that is not libmpv, or a libmpv whose client API has another major
    // version than the one built against, counts as missing.
    using VersionFn = unsigned long (*)();
    const auto version = reinterpret_cast<VersionFn>(dlsym(handle, "mpv_client_api_version"));
    if (!version || !dlsym(handle, "mpv_create")) {
        result.error = QStringLiteral("%1 does not provide the libmpv client API").arg(nameOrPath);
        dlclose(handle);
        return result;
    }
    const unsigned long found = version();
    // The major version sits above the low 16 bits: 0x20003 gives major 2, minor 3.
    if (found >> 16 != MPV_CLIENT_API_VERSION >> 16) {
        result.error = QStringLiteral("%1 provides libmpv client API %2.%3; this build needs %4.x")
                           .arg(nameOrPath)
                           .arg(found >> 16)
                           .arg(found & 0xFFFF)
                           .arg(MPV_CLIENT_API_VERSION >> 16);
        dlclose(handle);
        return result;
    }
    g_handle = handle;
    result.ok = true;
    return result;
}

bool MpvLibrary::isLoaded() { return g_handle != nullptr; }

void *MpvLibrary::resolve(const char *symbol)
{
    void *handle = g_handle.load();
    return handle ? dlsym(handle, symbol) : nullptr;
}

QString MpvLibrary::diagnostic(const QString &nameOrPath, const Result &result)
{
    const QString rule(80, QLatin1Char('-'));
    QStringList lines;
    lines << rule
          << QStringLiteral("One or more of the media engine's required libraries were not found: %1").arg(nameOrPath)
          << QStringLiteral("The library was expected at:");
    for (const QString &place : result.lookedIn)
        lines << QStringLiteral("  ") + place;
    if (!result.error.isEmpty())
        lines << QStringLiteral("Loader error: ") + result.error;
    lines << QStringLiteral("Install libmpv (Debian: apt install libmpv2; macOS: brew install mpv).") << rule;
    return lines.join(QLatin1Char('\n'));
}

} // namespace rovuder
