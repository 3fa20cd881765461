import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A single-line field in an outlined border (radius 5, 1 wide): grey without the focus, blue with
// it. Its label is the hint while the field is empty and unfocused, and sits on the border otherwise.
PlainTextField {
    id: field

    property string label
    readonly property color idleColor: "#949494"
    readonly property bool labelRaised: activeFocus || text.length > 0

    implicitHeight: 48
    leftPadding: 12
    rightPadding: 12
    topPadding: 8
    bottomPadding: 8
    verticalAlignment: TextInput.AlignVCenter
    font.pixelSize: 16
    selectByMouse: true
    Material.accent: Theme.canvas
    Accessible.name: label

    background: Rectangle {
        objectName: "fieldBorder"
        radius: 5
        color: "transparent"
        border.width: 1
        border.color: field.activeFocus ? Theme.canvas : field.idleColor

        // Opens the border where the raised label lies on it.
        Rectangle {
            visible: field.labelRaised
            x: fieldLabel.x - 4
            y: fieldLabel.y
            width: fieldLabel.width + 8
            height: fieldLabel.height
            color: field.Material.background
        }
        Label {
            id: fieldLabel
            objectName: "fieldLabel"
            x: field.leftPadding
            y: field.labelRaised ? -height / 2 : (parent.height - height) / 2
            text: field.label
            font.pixelSize: field.labelRaised ? 12 : 16
            color: field.activeFocus ? Theme.canvas : field.idleColor
        }
    }
}
