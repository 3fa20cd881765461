import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Rovuder

// The main window application: its look, and its own stack with the dashboard at the bottom.
// The canvas colour is the Material background of everything inside (drop-down menus take it);
// screens derive from ScreenPage, which paints the white page over it.
Control {
    id: mainWindowApp
    objectName: "mainWindowApp"
    padding: 0
    font.family: Theme.fontFamily
    Material.theme: Material.Light
    Material.primary: Theme.primary
    Material.background: Theme.canvas

    property alias stack: mainStack

    background: null

    contentItem: StackView {
        id: mainStack
        objectName: "mainStack"
        initialItem: Dashboardscreen {}
    }
}
