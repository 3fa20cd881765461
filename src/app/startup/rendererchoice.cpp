/*
 * Settles how Qt Quick will draw before any window exists: which thread renders, and whether the
 * GPU or the software renderer does the work. probeDisplay() gathers facts from the environment,
 * the device folder and the X server, and prefersSoftwareRenderer() judges them without touching
 * the system. The outcome is kept in Qt's own settings and the environment, where
 * drawsThroughOpenGL() reads it back.
 */
#include "app/startup/rendererchoice.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>

#if defined(Q_OS_LINUX) && QT_CONFIG(xcb)
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <xcb/xcb.h>
#define ROVUDER_HAVE_XCB 1
#endif

namespace rovuder {

bool prefersSoftwareRenderer(const DisplayFacts &facts)
{
    if (facts.backendChosenByUser)
        return false;
    // Without a render node the answer is true on Wayland as well; the X11 test below matters only
    // when a node exists.
    if (facts.softwareGlForced || !facts.gpuRenderNode)
        return true;
    return facts.x11 && !facts.x11DirectRendering;
}

bool x11HasExtension(const char *name)
{
#ifdef ROVUDER_HAVE_XCB
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    const xcb_query_extension_cookie_t cookie = xcb_query_extension(connection, uint16_t(qstrlen(name)), name);
    // Blocks for a round trip to the server. A failed request gives a null reply, which counts as
    // absent; the reply is ours to free.
    xcb_query_extension_reply_t *reply = xcb_query_extension_reply(connection, cookie, nullptr);
    const bool present = reply && reply->present;
    std::free(reply);
    return present;
#else
    Q_UNUSED(name);
    return false;
#endif
}

DisplayFacts probeDisplay()
{
    DisplayFacts facts;
    facts.backendChosenByUser =
        !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
    const QByteArray forced = qgetenv("LIBGL_ALWAYS_SOFTWARE");
    // "1" and "true" force it; unset, empty, "0" and "False" do not.
    facts.softwareGlForced = !forced.isEmpty() && forced != "0" && forced.toLower() != "false";
#ifdef Q_OS_LINUX
    // Device nodes are not regular files: without QDir::System the list would leave them out.
    facts.gpuRenderNode =
        !QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System | QDir::Files).isEmpty();
#endif
#ifdef ROVUDER_HAVE_XCB
    facts.x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>() != nullptr;
    if (facts.x11)
        facts.x11DirectRendering = x11HasExtension("DRI3") || x11HasExtension("DRI2");
#endif
    return facts;
}

bool needsRenderingOnTheUiThread(const QVersionNumber &qt) { return qt < QVersionNumber(6, 8); }

void chooseRenderLoop()
{
    if (!qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP"))
        return;
    // qVersion() is the Qt loaded at run time, not the one compiled against: 6.7.3 gets "basic",
    // 6.8.0 keeps Qt's default.
    if (needsRenderingOnTheUiThread(QVersionNumber::fromString(QString::fromLatin1(qVersion()))))
        qputenv("QSG_RENDER_LOOP", "basic");
}

bool drawsThroughOpenGL()
{
    // The software renderer is a scene graph backend of its own; the hardware one names its API.
    QString backend = QQuickWindow::sceneGraphBackend();
    if (backend.isEmpty()) // the variable is read only once a window exists
        backend = qEnvironmentVariable("QT_QUICK_BACKEND");
    return (backend.isEmpty() || backend == QLatin1String("rhi"))
        && QQuickWindow::graphicsApi() == QSGRendererInterface::OpenGL;
}

void chooseSceneGraphBackend()
{
#ifdef Q_OS_LINUX
    // When false, nothing is set and Qt's or the user's choice stands.
    if (prefersSoftwareRenderer(probeDisplay()))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
#endif
}

} // namespace rovuder
