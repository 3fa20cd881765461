import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A Material button whose shadow is a nine-patch (Shadow.qml) in place of the style's shader
// layer: the software renderer does not draw that layer at all, so the button would vanish.
Button {
    id: control
    background.layer.enabled: false
    // A screen reader's "Press" does what a click does.
    Accessible.onPressAction: clicked()

    Shadow {
        parent: control.background
        elevation: control.enabled && control.Material.buttonColor.a > 0 ? control.Material.elevation : 0
    }
}
