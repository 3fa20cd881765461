#pragma once

class QObject;
class QQmlEngine;

namespace rovuder {

class ConnectivityChecker;
class ImagePicker;
class PreferencesStore;
class ServiceClient;

// What the screens reach beyond themselves. Start-up (or a test) makes these objects, hands them
// to the QML engine that shows the screens, and keeps them alive as long as that engine.
struct AppServices {
    PreferencesStore *preferences = nullptr;
    ServiceClient *client = nullptr;
    ConnectivityChecker *connectivity = nullptr;
    ImagePicker *picker = nullptr;

    // Every object that engine creates finds services through of(); they are read at each use,
    // so the maker may change a member while the engine runs.
    static void provide(QQmlEngine &engine, const AppServices *services);
    // The services of the engine that created object. An object made outside such an engine is
    // a programming error: fatal, with its class named.
    static const AppServices &of(const QObject *object);
};

} // namespace rovuder
