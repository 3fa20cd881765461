#pragma once

#include <QString>
#include <QStringList>

namespace rovuder {

// libmpv, located and loaded at run time so that a machine without it gets a diagnostic
// instead of a loader failure. The library stays loaded for the life of the process.
class MpvLibrary
{
public:
    struct Result {
        bool ok = false;
        QString error;        // what the loader said
        QStringList lookedIn; // where the library was looked for
    };

    // From any thread (start-up loads it beside the making of the screens), one call at a time.
    static Result load(const QString &nameOrPath);
    static bool isLoaded();
    // A symbol of the loaded library, or nullptr.
    static void *resolve(const char *symbol);

    // The block written to standard output when load() fails: 80 hyphens, the text, 80 hyphens.
    static QString diagnostic(const QString &nameOrPath, const Result &result);
};

} // namespace rovuder
