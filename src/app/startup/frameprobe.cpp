/*
 * Catches the time at which a frame in a wanted state has been swapped. A frame is handled in two
 * halves: synchronizing() evaluates the armed condition and keeps the answer in m_heldInFrame,
 * then swapped() takes the time and, if the answer was yes, disarms the probe and calls back. The
 * mutex guards condition, callback and flag, since arm() may run on another thread than these
 * halves.
 */
#include "app/startup/frameprobe.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <time.h>

namespace rovuder {

namespace {

qint64 clockNs(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

qreal effectiveOpacity(const QQuickItem *item)
{
    qreal opacity = 1.0;
    // Opacity multiplies down the tree: an item at 0.5 inside a parent at 0.5 counts as 0.25, and
    // one ancestor at 0 hides it.
    for (; item; item = item->parentItem())
        opacity *= item->opacity();
    return opacity;
}

} // namespace

FrameProbe::FrameProbe(QQuickWindow *window) : QObject(window), m_window(window)
{
    // Direct, so the condition is read during the synchronization itself; a queued call would come
    // after it.
    connect(
        window, &QQuickWindow::beforeSynchronizing, this, [this] { synchronizing(); }, Qt::DirectConnection);
    connect(
        window, &QQuickWindow::frameSwapped, this, [this] { swapped(); }, Qt::DirectConnection);
}

void FrameProbe::arm(Condition condition, Seen seen)
{
    {
        std::lock_guard lock(m_mutex);
        m_condition = std::move(condition);
        m_seen = std::move(seen);
        // A frame already synchronized was judged by the old condition, so its swap must not set
        // off the new callback.
        m_heldInFrame = false;
    }
    // An idle scene draws nothing, so a frame is asked for to get the wait going.
    if (m_window)
        m_window->update();
}

FrameProbe::Times FrameProbe::now() { return {clockNs(CLOCK_REALTIME), clockNs(CLOCK_MONOTONIC)}; }

bool FrameProbe::onScreen(const QQuickItem *item)
{
    if (!item || !item->window() || !item->isVisible() || effectiveOpacity(item) <= 0.0)
        return false;
    const QRectF onWindow = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return onWindow.intersects(QRectF(QPointF(0, 0), item->window()->size()));
}

bool FrameProbe::settledOnScreen(const QQuickItem *item)
{
    return onScreen(item) && effectiveOpacity(item) >= 1.0 && item->mapToScene(QPointF(0, 0)) == QPointF(0, 0);
}

void FrameProbe::synchronizing()
{
    std::lock_guard lock(m_mutex);
    m_heldInFrame = m_condition && m_condition();
}

void FrameProbe::swapped()
{
    // Taken before the lock, so that waiting for it does not delay the reading.
    const Times at = now();
    Seen seen;
    {
        std::lock_guard lock(m_mutex);
        if (!m_heldInFrame)
            return;
        m_heldInFrame = false;
        m_condition = nullptr;
        seen = std::move(m_seen);
        m_seen = nullptr;
    }
    // Called with the lock released, so the callback may arm the probe again without deadlock.
    if (seen)
        seen(at);
}

const char *FrameProbe::rendererName(const QQuickWindow *window)
{
    const QSGRendererInterface *renderer = window->rendererInterface();
    if (!renderer)
        return "unknown";
    switch (renderer->graphicsApi()) {
    case QSGRendererInterface::Software: return "software";
    case QSGRendererInterface::OpenGL: return "opengl";
    case QSGRendererInterface::Vulkan: return "vulkan";
    default: return "other";
    }
}

} // namespace rovuder
