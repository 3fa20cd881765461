/*
 * Hangs a pointer to the services on the QML engine as a dynamic property and reads it back
 * through the engine of the asking object.
 */
#include "app/screens/appservices.h"

#include <QQmlEngine>

namespace rovuder {

namespace {
constexpr const char *property = "rovuderAppServices";
}

void AppServices::provide(QQmlEngine &engine, const AppServices *services)
{
    // QVariant carries the pointer as a plain void *, hence the casts; of() restores the const.
    engine.setProperty(property, QVariant::fromValue(const_cast<void *>(static_cast<const void *>(services))));
}

const AppServices &AppServices::of(const QObject *object)
{
    const QQmlEngine *engine = qmlEngine(object);
    const void *services = engine ? engine->property(property).value<void *>() : nullptr;
    if (!services)
        qFatal("%s was made outside a QML engine given the application's services", object->metaObject()->className());
    return *static_cast<const AppServices *>(services);
}

} // namespace rovuder
