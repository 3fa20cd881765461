/*
 * Starts the program by handing the command line to rovuderMain.
 */
#include "app/startup/entrysequence.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(RovuderPlugin)

int main(int argc, char **argv) { return rovuder::rovuderMain(argc, argv); }
