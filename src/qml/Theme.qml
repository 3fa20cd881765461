pragma Singleton
import QtQuick

// The main window's look.
QtObject {
    readonly property string fontFamily: "PublicaSans"
    readonly property color primary: "#000000"
    // Background of drop-down menus and other canvas surfaces.
    readonly property color canvas: "#2196F3"
    readonly property color page: "#FFFFFF"
    readonly property font headlineSmall: Qt.font({ family: fontFamily, pixelSize: 46, weight: 800 })
    readonly property color headlineSmallColor: "#000000"

    readonly property color switchOn: "#4CAF50"
    readonly property color switchOffThumb: "#F44336"
    readonly property color switchOffTrack: "#9E9E9E"
    readonly property color divider: "#1F000000"
}
