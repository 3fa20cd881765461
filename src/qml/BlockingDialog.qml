import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A blocking dialog as a page of the root stack: the window dimmed behind it, clicks outside
// swallowed, a raised box of 30 % × 30 % of the window in the root look. Nothing closes it; a
// page pushed above it covers it.
Item {
    id: dialog
    property bool seeThrough: true
    default property alias content: box.contentData
    readonly property font messageFont: Qt.font({ pixelSize: 25, weight: Font.Medium })

    Rectangle {
        objectName: "dialogBarrier"
        anchors.fill: parent
        color: Material.backgroundDimColor
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: wheel => wheel.accepted = true
        }
    }

    Pane {
        id: box
        objectName: "dialogBox"
        anchors.centerIn: parent
        width: dialog.width * 0.3
        height: dialog.height * 0.3
        leftPadding: dialog.width * 0.03
        rightPadding: dialog.width * 0.03
        topPadding: 0
        bottomPadding: 0
        Material.elevation: 16
        background: Rectangle {
            color: Theme.dialogBox
            radius: 2
            Shadow { elevation: box.Material.elevation }
        }
    }
}
