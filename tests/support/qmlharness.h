#pragma once

#include <QAccessible>
#include <QList>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <functional>
#include <memory>

// Loads the real QML module and drives it as a user would: real clicks and keys into a real
// window (run under Xvfb).
class QmlHarness
{
public:
    QmlHarness();
    ~QmlHarness();

    QQmlApplicationEngine &engine() { return *m_engine; }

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
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
};

// Registrations that start-up makes before MyApp is loaded (style, fonts); the connectivity
// checks reach a listener of the test's, so the screens are online.
void initTestApplication();
// A loopback port nobody listens on: a connection there is refused at once.
quint16 closedPort();
// The connectivity checks are refused at once, until initTestApplication() again.
void goOffline();
