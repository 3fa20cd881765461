#pragma once

#include <QVersionNumber>

namespace rovuder {

// What decides between the GPU scene graph and Qt Quick's software renderer.
struct DisplayFacts {
    bool backendChosenByUser = false; // QT_QUICK_BACKEND or QSG_RHI_BACKEND
    bool softwareGlForced = false;    // LIBGL_ALWAYS_SOFTWARE
    bool gpuRenderNode = true;        // a /dev/dri/renderD* node exists
    bool x11 = false;
    bool x11DirectRendering = true; // the X server offers DRI3 or DRI2
};

// True where OpenGL could only be a software rasterizer (Mesa's llvmpipe: no GPU, or an X server
// such as Xvfb or a remote one without direct rendering). There the software renderer, which
// repaints only what changed, costs a fraction of the CPU and memory of rasterizing every frame
// whole through emulated OpenGL.
bool prefersSoftwareRenderer(const DisplayFacts &facts);

// The facts of the running application's display; needs the QGuiApplication.
DisplayFacts probeDisplay();

// Whether the running application's X server offers the extension (false off X11).
bool x11HasExtension(const char *name);

// Picks the software renderer when it is preferred; before the first window is made.
void chooseSceneGraphBackend();

// Whether the scene will be drawn through OpenGL, as chosen so far (by the above or the user).
bool drawsThroughOpenGL();

// Whether the scene graph must render on the UI thread with this Qt. Before 6.8, Qt keeps a
// FreeType cache per thread and frees a face on whichever thread lets go of it last; the threaded
// render loop lets go of the UI thread's font engines on its own thread, which leaves a freed face
// in the UI thread's cache, and the next text laid out in that face crashes.
bool needsRenderingOnTheUiThread(const QVersionNumber &qt);

// Renders on the UI thread where the running Qt needs it, unless QSG_RENDER_LOOP says otherwise;
// before the first window is made.
void chooseRenderLoop();

} // namespace rovuder
