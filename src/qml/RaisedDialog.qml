import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Rovuder

// The style's dialog shadow is a shader layer, which the software renderer does not draw.
Dialog {
    id: raised
    // The earlier Material dialog on every Qt 6 (Qt 6.5 changed its padding and elevation).
    padding: 24
    topPadding: 20
    Material.elevation: 24
    background: Rectangle {
        radius: 2
        color: raised.Material.dialogColor
        Shadow { elevation: raised.Material.elevation }
    }
}
