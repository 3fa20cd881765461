import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Rovuder

// The root application: the toolkit's default light look and the root stack.
ApplicationWindow {
    id: root
    objectName: "myApp"
    title: "Rovuder"
    width: WindowLimits.minimum.width
    height: WindowLimits.minimum.height
    visible: true
    Material.theme: Material.Light
    // Every screen paints the white page; the window clears to it, so nothing beneath a screen
    // needs its own fill (each full-window fill is redrawn with every frame of the banner).
    color: Theme.page

    property alias rootStack: rootStack

    RootStack {
        id: rootStack
        objectName: "rootStack"
        anchors.fill: parent
        initialItem: StartScreen {}
    }
}
