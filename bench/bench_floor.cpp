// Floor programs for the at-rest figures: a window of the application's size and style with
// libmpv loaded and nothing in it, or (with --banner) only the dashboard's looping banner at the
// size the dashboard draws it. Whatever the application costs beyond these is its own.
// --video adds the dashboard's real video panel at the strip's size; --stall SECONDS runs that
// long, then prints the longest time the UI thread went without turning its event loop.
// --first-frame prints the CLOCK_REALTIME time of the first frame swapped ("bench_floor: first
// frame NS RENDERER") and quits: the floor of the start-up figure.
#include "app/startup/frameprobe.h"
#include "core/buildconfig.h"
#include "media/mpvlibrary.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTextStream>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <clocale>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(RovuderPlugin)

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool banner = args.contains(QStringLiteral("--banner"));
    const bool video = args.contains(QStringLiteral("--video"));
    const bool firstFrame = args.contains(QStringLiteral("--first-frame"));
    const int stallIndex = int(args.indexOf(QStringLiteral("--stall")));
    const int stallSeconds = stallIndex > 0 ? args.value(stallIndex + 1).toInt() : 0;

    const auto mpv = rovuder::MpvLibrary::load(QString::fromUtf8(rovuder::build::mpvLibrary));
    if (!mpv.ok) {
        QTextStream(stderr) << "bench_floor: libmpv could not be loaded: " << mpv.error << '\n';
        return 1;
    }
    std::setlocale(LC_NUMERIC, "C");
    QQuickStyle::setStyle(QStringLiteral("Material"));

    const QString bannerUrl = QUrl::fromLocalFile(QStringLiteral(ROVUDER_SOURCE_DIR "/assets/images/2.gif")).toString();
    const QString content = banner ? QStringLiteral(R"(
        AnimatedImage {
            y: (parent.height - height) / 2
            x: (parent.width * 0.7 - width) / 2
            source: "%1"
            width: parent.width * 0.4
            height: sourceSize.width > 0 ? width * sourceSize.height / sourceSize.width : 0
            fillMode: Image.Stretch
            playing: true
        })")
                                         .arg(bannerUrl)
                                   : QString();
    const QString panel = video ? QStringLiteral(R"(
        // Made a second after the window, so that the stall figure sees the player start.
        Loader {
            id: videoLoader
            x: 1354 * 0.7 + 40; y: parent.height - 90; width: 1354 * 0.3 - 80; height: 50
            active: false
            sourceComponent: OneTimeVideoPlayer {}
        }
        Timer { interval: 1000; running: true; onTriggered: videoLoader.active = true })")
                                : QString();
    const QString qml = QStringLiteral(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        import Rovuder
        ApplicationWindow {
            title: "Rovuder floor"
            width: 1354
            height: 740
            visible: true
            Material.theme: Material.Light
            %1
            %2
        })")
                            .arg(content, panel);

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    qint64 longest = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    if (stallSeconds > 0) {
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = qMax(longest, sinceTick.nsecsElapsed());
            sinceTick.restart();
        });
        QTimer::singleShot(stallSeconds * 1000, &app, [&] {
            QTextStream(stdout) << "longest UI stall: " << QString::number(longest / 1e6, 'f', 1) << " ms\n";
            app.quit();
        });
    }
    engine.loadData(qml.toUtf8());
    if (engine.rootObjects().isEmpty())
        return 1;
    if (firstFrame) {
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
        auto *probe = new rovuder::FrameProbe(window);
        probe->arm([] { return true; },
                   [window](const rovuder::FrameProbe::Times &at) {
                       std::fprintf(stderr, "bench_floor: first frame %lld %s\n", static_cast<long long>(at.realtimeNs),
                                    rovuder::FrameProbe::rendererName(window));
                       std::fflush(stderr);
                       QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
                   });
    }
    if (stallSeconds > 0) {
        // From half a second in, once the window's first frames are drawn: start-up itself is
        // not a stall. The video panel comes at one second.
        QTimer::singleShot(500, &app, [&] {
            sinceTick.start();
            ticker.start();
        });
    }
    return app.exec();
}
