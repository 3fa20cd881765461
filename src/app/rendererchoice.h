#pragma once

namespace rovuder {

// What decides between the GPU scene graph and Qt Quick's software renderer.
struct DisplayFacts {
    bool backendChosenByUser = false; // QT_QUICK_BACKEND or QSG_RHI_BACKEND
    bool softwareGlForced = false;    // LIBGL_ALWAYS_SOFTWARE
    bool gpuRenderNode = true;        // a /dev/dri/renderD* node exists
    bool x11 = false;
    bool x11DirectRendering = true;   // the X server offers DRI3 or DRI2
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

} // namespace rovuder
