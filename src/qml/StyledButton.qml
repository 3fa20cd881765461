import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A Material button with the same shape on every Qt 6. From Qt 6.5 the style draws Material 3
// (a pill, other paddings and height, a lighter text); the screens are drawn with the earlier
// shape, so its geometry and type are fixed here rather than taken from the style's defaults.
Button {
    id: control

    topInset: 6
    bottomInset: 6
    topPadding: 12
    bottomPadding: 12
    leftPadding: 8
    rightPadding: 8
    spacing: 6
    font.pixelSize: 14
    font.weight: Font.Medium
    // Labels show as written ("Retry", "Save"), not in the capitals the style would use.
    font.capitalization: Font.MixedCase
    Material.elevation: flat ? (down || (enabled && hovered) ? 2 : 0) : (down ? 8 : 2)

    background.implicitHeight: 36
    // Set once rather than bound: the background's type is only known as an Item here, and on
    // Qt 6.5 and later the style binds its radius to the pill shape.
    Component.onCompleted: background.radius = 2
    // The style's shadows are shader layers, which the software renderer does not draw.
    background.layer.enabled: false
    // A screen reader's "Press" does what a click does.
    Accessible.onPressAction: clicked()
}
