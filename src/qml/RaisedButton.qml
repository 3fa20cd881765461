import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A raised button whose shadow is a nine-patch (Shadow.qml) in place of the style's shader layer:
// the software renderer does not draw that layer at all, so the button would vanish.
StyledButton {
    id: control

    Shadow {
        parent: control.background
        // Read from the drawn background: the style's button colour is a property on some Qt
        // versions and a function on others.
        elevation: control.enabled && !control.flat && control.background.color.a > 0 ? control.Material.elevation : 0
    }
}
