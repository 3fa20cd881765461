import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Rovuder

// The main window application: its look, and its own stack with the dashboard at the bottom.
// Screens pushed here derive from ScreenPage, which paints the white page over the canvas.
Control {
    id: mainWindowApp
    objectName: "mainWindowApp"
    padding: 0
    font.family: Theme.fontFamily
    Material.theme: Material.Light
    Material.primary: Theme.primary
    Material.background: Theme.canvas

    property alias stack: mainStack

    background: Rectangle { color: Theme.page }

    contentItem: StackView {
        id: mainStack
        objectName: "mainStack"
        initialItem: Dashboardscreen {}
    }
}
