/*
 * Runs the application's entry sequence with its libmpv path pointing into /nonexistent, and
 * returns its exit status.
 */
#include "app/startup/entrysequence.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(RovuderPlugin)

int main(int argc, char **argv)
{
    rovuder::StartupOptions options;
    options.mpvLibrary = QStringLiteral("/nonexistent/rovuder-test/libmpv.so.2");
    return rovuder::rovuderMain(argc, argv, options);
}
