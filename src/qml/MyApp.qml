import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The root application: the toolkit's default light look and the root stack.
ApplicationWindow {
    id: root
    objectName: "myApp"
    title: "Rovuder"
    width: 1354
    height: 740
    visible: true
    Material.theme: Material.Light

    property alias rootStack: rootStack

    RootStack {
        id: rootStack
        objectName: "rootStack"
        anchors.fill: parent
        initialItem: StartScreen {}
    }
}
