// Floor programs for the at-rest figures: a window of the application's size and style with
// libmpv loaded and nothing in it, or (with --banner) only the dashboard's looping banner at the
// size the dashboard draws it. Whatever the application costs beyond these is its own.
#include "buildconfig.h"
#include "mpvlibrary.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QTextStream>
#include <QUrl>

#include <clocale>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const bool banner = app.arguments().contains(QStringLiteral("--banner"));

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
        })").arg(bannerUrl)
                                   : QString();
    const QString qml = QStringLiteral(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        ApplicationWindow {
            title: "Rovuder floor"
            width: 1354
            height: 740
            visible: true
            Material.theme: Material.Light
            %1
        })").arg(content);

    QQmlApplicationEngine engine;
    engine.loadData(qml.toUtf8());
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
