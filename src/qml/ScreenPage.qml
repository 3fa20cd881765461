import QtQuick
import QtQuick.Controls
import Rovuder

// A screen of the main window: white page, the main window's font.
Page {
    padding: 0
    background: Rectangle { color: Theme.page }
}
