import QtQuick
import Rovuder

// A horizontal rule 2 thick in a band 30 high.
Item {
    implicitHeight: 30
    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        height: 2
        color: Theme.divider
    }
}
