#pragma once

class QQuickWindow;

namespace rovuder {

// Test builds only, and only with ROVUDER_TEST_REPORT_FIRST_FRAME set: writes to standard error
// the CLOCK_REALTIME time of the first frame swapped with the dashboard on screen
// ("rovuder: first dashboard frame NS RENDERER") and of the first with its page transition over
// ("rovuder: dashboard settled NS RENDERER"). Anything else: nothing at all.
void reportDashboardFrames(QQuickWindow *window);

} // namespace rovuder
