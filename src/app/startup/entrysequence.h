#pragma once

#include "app/screens/appservices.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace rovuder {

class ConnectivityChecker;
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
class EntrySequence : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *notificationAppName = "Rovuder";

    explicit EntrySequence(StartupOptions options = {}, QObject *parent = nullptr);
    ~EntrySequence() override;

    // Steps 2 to 7; step 1 is the application object, which must exist. False: start-up stops.
    bool run();

    QQmlApplicationEngine *engine() const { return m_engine.get(); }
    QQuickWindow *window() const;
    Notifier *notifier() const { return m_notifier.get(); }

private:
    void step(const char *name);
    bool loadMediaEngine();
    void requestMinimumSize();
    void requestMaximumSize();
    void setUpNotifications();
    void startReminderLoaders();
    bool showRootApplication();

    StartupOptions m_options;
    // In the order they are made; the engine goes first, so no screen outlives its services.
    std::unique_ptr<Notifier> m_notifier;
    std::unique_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<ReminderScheduler> m_reminders;
    std::unique_ptr<TokenStore> m_tokens;
    std::unique_ptr<ServiceClient> m_client;
    std::unique_ptr<ConnectivityChecker> m_connectivity;
    AppServices m_services;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
};

// Registrations the toolkit needs before and right after the application object exists.
void registerPlatformIntegrationsEarly();
void registerPlatformIntegrations();

// The whole entry sequence, event loop included.
int rovuderMain(int argc, char **argv, StartupOptions options = {});

} // namespace rovuder
