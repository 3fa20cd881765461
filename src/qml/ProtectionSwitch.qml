import QtQuick
import QtQuick.Controls
import Rovuder

// Green when on; a red thumb on a grey track when off. Drawn with plain items so it looks the
// same on every scene-graph backend.
Switch {
    id: control

    property bool on: true
    signal flipped(bool value)

    checked: on
    onToggled: {
        flipped(checked)
        checked = Qt.binding(() => control.on)
    }

    Accessible.name: "Protection"
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: checked
    // A screen reader's "Press" or "Toggle" flips it as a click does.
    Accessible.onPressAction: { toggle(); toggled() }
    Accessible.onToggleAction: { toggle(); toggled() }

    indicator: Item {
        implicitWidth: 48
        implicitHeight: 32
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2

        Rectangle {
            objectName: "switchTrack"
            width: 36
            height: 14
            radius: 7
            anchors.centerIn: parent
            color: control.checked ? Qt.rgba(0.298, 0.686, 0.314, 0.5) : Theme.switchOffTrack
        }
        Rectangle {
            objectName: "switchThumb"
            width: 20
            height: 20
            radius: 10
            anchors.verticalCenter: parent.verticalCenter
            x: control.checked ? parent.width - width - 4 : 4
            color: control.checked ? Theme.switchOn : Theme.switchOffThumb
            border.color: Qt.rgba(0, 0, 0, 0.12)
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
}
