import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A screen's title with the back arrow that closes the screen.
ToolBar {
    id: bar
    property string title
    signal back()

    Material.background: Theme.page
    Material.foreground: Theme.primary
    // The style's bar shadow is a shader layer, which the software renderer does not draw.
    background: Rectangle {
        implicitHeight: 48
        color: bar.Material.toolBarColor
        Shadow { elevation: bar.Material.elevation }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 8
        ToolButton {
            objectName: "backButton"
            text: "\u2190"
            font.pixelSize: 24
            Accessible.name: "Back"
            Accessible.onPressAction: clicked()
            onClicked: bar.back()
        }
        Label {
            text: bar.title
            font.pixelSize: 22
            font.weight: Font.Medium
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
    }
}
