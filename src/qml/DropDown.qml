import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A drop-down whose menu takes the canvas colour of the look it stands in (the Material
// background it inherits). Material's own menu is painted in a fixed dialog colour instead.
ComboBox {
    id: control
    // The style's shadows are shader layers, which the software renderer does not draw.
    background.layer.enabled: false
    // A screen reader's "Press" opens and closes the menu as a click does.
    Accessible.onPressAction: popup.visible ? popup.close() : popup.open()
    Shadow {
        parent: control.background
        elevation: control.enabled && !control.editable && control.Material.background.a > 0
                   ? control.Material.elevation : 0
    }
    // The menu lives in the window's overlay, outside the look it opens from: it takes that
    // look's font explicitly.
    popup.font.family: control.font.family
    popup.background: Rectangle {
        radius: 2
        color: control.Material.background
        Shadow { elevation: control.enabled ? 8 : 0 }
    }
}
