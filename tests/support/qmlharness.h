#pragma once

#include "app/screens/appservices.h"

#include <QAccessible>
#include <QList>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <functional>
#include <memory>

namespace rovuder {
class ServiceClient;
class TokenStore;
class PreferencesStore;
} // namespace rovuder

// Loads the real QML module and drives it as a user would: real clicks and keys into a real
// window (run under Xvfb).
class QmlHarness
{
public:
    // The screens use services; what it leaves empty the harness makes as start-up would (the
    // build's service, the preferences at their default place, the platform's picker), except
    // the connectivity checks, which go to testConnectivity().
    explicit QmlHarness(rovuder::AppServices services = {});
    ~QmlHarness();

    QQmlApplicationEngine &engine() { return *m_engine; }
    // What the screens use; a member changed here is used from the next call on.
    rovuder::AppServices &services() { return m_services; }

    // Shows MyApp as start-up does and waits until the dashboard is on screen.
    QQuickWindow *startApp();
    QQuickWindow *window() const { return m_window; }
    QQuickItem *dashboard() const;

    // Every item below root (root included), StackView pages and popups too.
    static QList<QQuickItem *> allItems(QQuickItem *root);
    static QQuickItem *findItem(QQuickItem *root, const QString &objectName);
    // The control that a screen reader knows by this name.
    static QQuickItem *findAccessible(QQuickItem *root, const QString &name);
    static QAccessibleInterface *accessible(QQuickItem *item);
    // The labels of the buttons below root whose text the font shows otherwise than written
    // (capitals, small capitals).
    static QStringList recasedButtonLabels(QQuickItem *root);

    void click(QQuickItem *item);
    // Types text into whatever has the keyboard focus, one key event per character.
    void typeText(const QString &text);
    // False when the window did not take the size or its layout did not settle.
    bool resizeWindow(int width, int height);
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000);
    // True when every StackView below root has finished its transitions.
    static bool stacksSettled(QQuickItem *root);

private:
    std::unique_ptr<rovuder::PreferencesStore> m_ownPreferences;
    std::unique_ptr<rovuder::TokenStore> m_ownTokens;
    std::unique_ptr<rovuder::ServiceClient> m_ownClient;
    std::unique_ptr<QObject> m_ownPicker;
    rovuder::AppServices m_services;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
};

// For a screen's state that a test makes in C++: an engine that hands it services, as the
// application's engine does for the states its screens make.
class ServicesScope
{
public:
    explicit ServicesScope(rovuder::AppServices services) : m_services(services)
    {
        rovuder::AppServices::provide(m_engine, &m_services);
    }
    // object finds these services from now on; it must go before the scope.
    void adopt(QObject *object) { QQmlEngine::setContextForObject(object, m_engine.rootContext()); }

private:
    rovuder::AppServices m_services;
    QQmlEngine m_engine;
};

// Registrations that start-up makes before MyApp is loaded (style, fonts); the connectivity
// checks reach a listener of the test's, so the screens are online.
void initTestApplication();
// The connectivity checker that a harness's screens use unless told otherwise; made by
// initTestApplication().
rovuder::ConnectivityChecker *testConnectivity();
// A loopback port nobody listens on: a connection there is refused at once.
quint16 closedPort();
// The connectivity checks are refused at once, until initTestApplication() again.
void goOffline();
