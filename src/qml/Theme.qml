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

    // The toolkit's default surfaces as Material 2 draws them in the light theme. Qt 6.5 and
    // later draw Material 3 (a tinted dialog, another button fill), and Qt 6.4 leaves a button
    // inside a raised pane unfilled; named here so every Qt draws the same.
    readonly property color dialogBox: "#FAFAFA"
    readonly property color raisedButton: "#D6D7D7"
}
