#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <mutex>

class QQuickItem;
class QQuickWindow;

namespace rovuder {

// When a frame showing something reached the screen. The condition is read while the scene is
// synchronized for a frame (the UI thread is held then, so it may read items); the time is taken
// when that frame has been swapped. Both can run on the render thread, and so can seen().
class FrameProbe : public QObject
{
public:
    struct Times {
        qint64 realtimeNs = 0;  // CLOCK_REALTIME: comparable with other processes' clocks
        qint64 monotonicNs = 0; // CLOCK_MONOTONIC: for intervals inside this process
    };
    using Condition = std::function<bool()>;
    using Seen = std::function<void(const Times &)>;

    explicit FrameProbe(QQuickWindow *window);

    // Waits for the first frame, from the next one on, in which condition holds; seen() is then
    // called once. Arming again replaces a wait that has not ended.
    void arm(Condition condition, Seen seen);

    static Times now();
    // Visible, not fully transparent through its ancestors, and inside the window.
    static bool onScreen(const QQuickItem *item);
    // As onScreen, fully opaque and at rest at the window's origin (its page transition is over).
    static bool settledOnScreen(const QQuickItem *item);
    // "software", "opengl", "vulkan", "other" or "unknown", for the benchmarks' reports.
    static const char *rendererName(const QQuickWindow *window);

private:
    void synchronizing();
    void swapped();

    QPointer<QQuickWindow> m_window;
    std::mutex m_mutex;
    Condition m_condition;
    Seen m_seen;
    bool m_heldInFrame = false;
};

} // namespace rovuder
