/*
 * Times two moments of start-up in test builds: the first swapped frame with the item named
 * dashboard on screen, then the first in which that item has settled. One probe on the window
 * serves both waits in turn, the second being armed only once the first has reported. Without the
 * test hooks the reporting function has an empty body.
 */
#include "app/startup/dashboardframes.h"

#ifdef ROVUDER_TEST_HOOKS
#include "app/startup/frameprobe.h"

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>
#endif

namespace rovuder {

#ifdef ROVUDER_TEST_HOOKS
namespace {

// Walked until found; the dashboard at the bottom of the main window's stack lives as long as
// the window.
QQuickItem *findDashboard(QQuickItem *root)
{
    // Breadth first over the visual children, so the match nearest the root wins.
    QList<QQuickItem *> queue{root};
    while (!queue.isEmpty()) {
        QQuickItem *item = queue.takeFirst();
        if (item->objectName() == QLatin1String("dashboard"))
            return item;
        queue.append(item->childItems());
    }
    return nullptr;
}

} // namespace
#endif

void reportDashboardFrames([[maybe_unused]] QQuickWindow *window)
{
#ifdef ROVUDER_TEST_HOOKS
    if (!window || qEnvironmentVariableIsEmpty("ROVUDER_TEST_REPORT_FIRST_FRAME"))
        return;
    auto *probe = new FrameProbe(window);
    // Shared by the copies of find, so the tree is walked only until the dashboard turns up. The
    // QPointer clears itself if the item is destroyed, and the next call then searches again.
    auto dashboard = std::make_shared<QPointer<QQuickItem>>();
    auto find = [window, dashboard] {
        if (!*dashboard)
            *dashboard = findDashboard(window->contentItem());
        return dashboard->data();
    };
    auto print = [window](const char *what, const FrameProbe::Times &at) {
        std::fprintf(stderr, "rovuder: %s %lld %s\n", what, static_cast<long long>(at.realtimeNs),
                     FrameProbe::rendererName(window));
        std::fflush(stderr);
    };
    probe->arm([find] { return FrameProbe::onScreen(find()); },
               [probe, find, print](const FrameProbe::Times &at) {
                   print("first dashboard frame", at);
                   // Armed from the thread that swapped: the next frame is the earliest it can see.
                   QMetaObject::invokeMethod(
                       probe,
                       [probe, find, print] {
                           probe->arm(
                               [find] { return FrameProbe::settledOnScreen(find()); },
                               [print](const FrameProbe::Times &settled) { print("dashboard settled", settled); });
                       },
                       Qt::QueuedConnection);
               });
#endif
}

} // namespace rovuder
