import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Rovuder

// The screens' blue action button, named by its label for screen readers.
RaisedButton {
    font.weight: 500
    Material.background: Theme.canvas
    Material.foreground: "white"
    Accessible.name: text
}
