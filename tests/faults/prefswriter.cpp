// Writes the preferences document over and over through the application's own store, until
// killed: each write sets "counter" to k and "payload" to a text that only k determines, so a
// reader can tell a whole document from a torn one. Prints "ready" once the store is open.
#include "core/preferencesstore.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

using rovuder::PreferencesStore;

QString payloadFor(int k) { return QString(k % 2000, QChar(u'a' + k % 26)); }

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    PreferencesStore store(PreferencesStore::defaultFilePath());
    int k = store.isReady() ? 0 : 0;
    std::function<void()> next = [&] {
        ++k;
        store.setValue(QStringLiteral("counter"), k);
        store.setValue(QStringLiteral("payload"), payloadFor(k), nullptr, [&](bool ok, const QString &error) {
            if (!ok) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                QCoreApplication::exit(1);
                return;
            }
            next();
        });
    };
    QObject::connect(&store, &PreferencesStore::ready, &app, [&] {
        if (const auto counter = store.value(QStringLiteral("counter")))
            k = counter->toInt();
        std::puts("ready");
        std::fflush(stdout);
        next();
    });
    store.open();
    return app.exec();
}
