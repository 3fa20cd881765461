import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A drop-down whose menu takes the canvas colour of the look it stands in (the Material
// background it inherits). Material's own menu is painted in a fixed dialog colour instead.
ComboBox {
    id: control
    // The menu lives in the window's overlay, outside the look it opens from: it takes that
    // look's font explicitly.
    popup.font.family: control.font.family
    popup.background: Rectangle {
        radius: 2
        color: control.Material.background
        layer.enabled: control.enabled
        layer.effect: ElevationEffect { elevation: 8 }
    }
}
