import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A drop-down whose menu takes the canvas colour of the look it stands in (the Material
// background it inherits). Material's own menu is painted in a fixed dialog colour instead.
ComboBox {
    id: control
    // The earlier Material shape on every Qt 6: from Qt 6.5 the style draws this control as an
    // outlined text field instead of a raised box.
    topInset: 6
    bottomInset: 6
    Material.elevation: flat ? (pressed || (enabled && hovered) ? 2 : 0) : (pressed ? 8 : 2)
    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 36
        radius: control.flat ? 0 : 2
        color: !control.editable ? control.Material.dialogColor : "transparent"
        // A nine-patch shadow: the style's shadows are shader layers, which the software
        // renderer does not draw.
        Shadow {
            elevation: control.enabled && !control.editable && control.Material.background.a > 0
                       ? control.Material.elevation : 0
        }
        Ripple {
            clip: control.flat
            clipRadius: control.flat ? 0 : 2
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: enabled && (control.pressed || control.visualFocus || control.hovered)
            color: control.Material.rippleColor
        }
    }
    // A screen reader's "Press" opens and closes the menu as a click does.
    Accessible.onPressAction: popup.visible ? popup.close() : popup.open()
    // The menu lives in the window's overlay, outside the look it opens from: it takes that
    // look's font explicitly.
    popup.font.family: control.font.family
    popup.verticalPadding: 0 // Qt 6.5 and later pad the menu and size it by this
    popup.background: Rectangle {
        radius: 2
        color: control.Material.background
        Shadow { elevation: control.enabled ? 8 : 0 }
    }
}
