#pragma once

#include "app/screens/appservices.h"
#include "core/startgate.h"
#include "media/mpvlibrary.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

class QQmlApplicationEngine;
class QQuickWindow;

namespace rovuder {

class ConnectivityChecker;
class LibraryWarmup;
class Notifier;
class PreferencesStore;
class ReminderScheduler;
class ServiceClient;
class TokenStore;

struct StartupOptions {
    QString mpvLibrary;                         // empty: the build's ROVUDER_MPV_LIBRARY
    std::function<void(const QString &)> trace; // sees each step's name as it runs
};

// What runs first: prepares the platform services in a fixed order, then shows MyApp. It owns
// every service the application uses and hands the screens theirs through the QML engine.
//
// The media engine's libraries load on a thread of their own while the screens are made with
// the window hidden; nothing talks to the outside (service, probes, credential store) and
// nothing shows before they have loaded. When they cannot be, the diagnostic is written and the
// event loop ends with status 1, the window never shown.
class EntrySequence : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *notificationAppName = "Rovuder";
    // How long after showing the window the screens' requests may wait for its first frame.
    static constexpr std::chrono::milliseconds firstFrameGrace{300};

    explicit EntrySequence(StartupOptions options = {}, QObject *parent = nullptr);
    ~EntrySequence() override;

    // Steps 2 to 7; step 1 is the application object, which must exist. False: start-up
    // stopped at once; the rest of it goes on in the event loop (started() tells its end).
    bool run();

    QQmlApplicationEngine *engine() const { return m_engine.get(); }
    QQuickWindow *window() const;
    Notifier *notifier() const { return m_notifier.get(); }

Q_SIGNALS:
    // The media engine loaded and the window shown (true), or start-up stopped (false).
    void started(bool shown);

private:
    void step(const char *name);
    void loadMediaEngine();
    void mediaEngineLoaded(const MpvLibrary::Result &result);
    void requestMinimumSize();
    void requestMaximumSize();
    void setUpNotifications();
    void startReminderLoaders();
    void makeServices();
    void makeEngine();
    bool makeRootApplication();
    void showRootApplication();

    StartupOptions m_options;
    std::unique_ptr<LibraryWarmup> m_warmup;
    std::thread m_mediaLoader;
    // Held shut until the media engine has loaded; declared before what waits on it.
    StartGate m_outside;
    // In the order they are made; the engine goes first, so no screen outlives its services.
    std::unique_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<TokenStore> m_tokens;
    std::unique_ptr<ServiceClient> m_client;
    std::unique_ptr<ConnectivityChecker> m_connectivity;
    AppServices m_services;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    std::unique_ptr<Notifier> m_notifier;
    std::unique_ptr<ReminderScheduler> m_reminders;
};

// Registrations the toolkit needs before and right after the application object exists.
void registerPlatformIntegrationsEarly();
void registerPlatformIntegrations();

// The whole entry sequence, event loop included.
int rovuderMain(int argc, char **argv, StartupOptions options = {});

} // namespace rovuder
