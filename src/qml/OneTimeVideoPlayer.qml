import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Shapes
import QtQuick.Window
import Rovuder

// The dashboard's video strip: the slowed-down video, played once, in an 800 × 120 box scaled to
// cover the strip. The controls show while the pointer is over it.
Item {
    id: panel
    objectName: "videoPanel"
    implicitHeight: 50
    clip: true

    property alias stateObject: playerState
    property alias box: box
    property bool fullScreen: false

    OneTimeVideoPlayerState { id: playerState }

    HoverHandler { id: hover }

    Item {
        id: box
        objectName: "videoBox"
        width: 800
        height: 120
        x: (panel.width - width) / 2
        y: (panel.height - height) / 2
        scale: Math.max(panel.width / 800, panel.height / 120)

        Rectangle { anchors.fill: parent; color: "black" }

        VideoDisplay {
            objectName: "videoDisplay"
            anchors.fill: parent
            output: playerState.videoController
            fillMode: VideoDisplay.Cover
        }

        // Made on the first hover: most people never point at the strip.
        Loader {
            id: controlsLoader
            anchors.fill: parent
            active: false
            visible: hover.hovered || (item !== null && item.pressed)
            sourceComponent: VideoControls {}
            Connections {
                target: hover
                function onHoveredChanged() { if (hover.hovered) controlsLoader.active = true }
            }
        }
    }

    Loader {
        active: panel.fullScreen
        sourceComponent: Window {
            objectName: "videoFullScreen"
            title: "Rovuder"
            color: "black"
            visibility: Window.FullScreen
            visible: true
            onClosing: panel.fullScreen = false
            // Keys (Escape) go to the full-screen window from the start.
            Component.onCompleted: requestActivate()

            Shortcut { sequence: "Escape"; onActivated: panel.fullScreen = false }

            HoverHandler { id: fullHover }
            VideoDisplay {
                anchors.fill: parent
                output: playerState.videoController
                fillMode: VideoDisplay.Fit
            }
            VideoControls {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 120
                visible: fullHover.hovered || pressed
            }
        }
    }

    // Play and pause, position, volume and full screen, white on a dark veil.
    component VideoControls: Rectangle {
        id: controls
        color: "#8C000000"
        readonly property bool pressed: seekBar.pressed || volumeBar.pressed

        function clock(seconds) {
            const s = Math.max(0, Math.floor(seconds))
            return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0")
        }

        Row {
            anchors.fill: parent
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            spacing: 16

            ControlButton {
                objectName: "playPauseButton"
                anchors.verticalCenter: parent.verticalCenter
                Accessible.name: playerState.playing ? "Pause" : "Play"
                onClicked: playerState.togglePause()
                Shape {
                    anchors.centerIn: parent
                    width: 28; height: 32
                    visible: !playerState.playing
                    ShapePath {
                        strokeWidth: -1
                        fillColor: "white"
                        startX: 2; startY: 0
                        PathLine { x: 28; y: 16 }
                        PathLine { x: 2; y: 32 }
                        PathLine { x: 2; y: 0 }
                    }
                }
                Row {
                    anchors.centerIn: parent
                    spacing: 8
                    visible: playerState.playing
                    Rectangle { width: 9; height: 30; color: "white" }
                    Rectangle { width: 9; height: 30; color: "white" }
                }
            }

            Label {
                objectName: "videoTime"
                anchors.verticalCenter: parent.verticalCenter
                width: 130
                color: "white"
                font.pixelSize: 26
                text: controls.clock(playerState.position) + " / " + controls.clock(playerState.duration)
            }

            Slider {
                id: seekBar
                objectName: "seekBar"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - x - muteButton.width - volumeBar.width - fullScreenButton.width - 3 * parent.spacing
                from: 0
                to: Math.max(playerState.duration, 0.001)
                Material.accent: "white"
                Accessible.name: "Position"
                Binding on value { value: playerState.position; when: !seekBar.pressed }
                onMoved: playerState.seek(value)
            }

            ControlButton {
                id: muteButton
                objectName: "muteButton"
                anchors.verticalCenter: parent.verticalCenter
                Accessible.name: playerState.muted ? "Unmute" : "Mute"
                onClicked: playerState.setMuted(!playerState.muted)
                Shape {
                    anchors.centerIn: parent
                    width: 36; height: 32
                    ShapePath {
                        strokeWidth: -1
                        fillColor: "white"
                        startX: 0; startY: 10
                        PathLine { x: 9; y: 10 }
                        PathLine { x: 19; y: 1 }
                        PathLine { x: 19; y: 31 }
                        PathLine { x: 9; y: 22 }
                        PathLine { x: 0; y: 22 }
                        PathLine { x: 0; y: 10 }
                    }
                    ShapePath {
                        strokeColor: "white"
                        strokeWidth: 3
                        fillColor: "transparent"
                        startX: playerState.muted ? 24 : 25; startY: playerState.muted ? 10 : 8
                        PathLine { x: playerState.muted ? 35 : 33; y: playerState.muted ? 22 : 16 }
                        PathLine { x: playerState.muted ? 35 : 25; y: playerState.muted ? 22 : 24 }
                    }
                    ShapePath {
                        strokeColor: playerState.muted ? "white" : "transparent"
                        strokeWidth: 3
                        fillColor: "transparent"
                        startX: 35; startY: 10
                        PathLine { x: 24; y: 22 }
                    }
                }
            }

            Slider {
                id: volumeBar
                objectName: "volumeBar"
                anchors.verticalCenter: parent.verticalCenter
                width: 110
                from: 0
                to: 100
                Material.accent: "white"
                Accessible.name: "Volume"
                Binding on value { value: playerState.volume; when: !volumeBar.pressed }
                onMoved: playerState.setVolume(value)
            }

            ControlButton {
                id: fullScreenButton
                objectName: "fullScreenButton"
                anchors.verticalCenter: parent.verticalCenter
                Accessible.name: panel.fullScreen ? "Exit full screen" : "Full screen"
                onClicked: panel.fullScreen = !panel.fullScreen
                Repeater {
                    model: 4
                    Item {
                        required property int index
                        width: 12; height: 12
                        x: 10 + (index % 2) * 24
                        y: 10 + Math.floor(index / 2) * 24
                        rotation: [0, 90, 270, 180][index]
                        Rectangle { width: 12; height: 3; color: "white" }
                        Rectangle { width: 3; height: 12; color: "white" }
                    }
                }
            }
        }
    }

    component ControlButton: AbstractButton {
        width: 56
        height: 56
        Accessible.role: Accessible.Button
        Accessible.onPressAction: clicked()
        background: Rectangle {
            radius: width / 2
            color: parent.hovered ? "#33FFFFFF" : "transparent"
        }
    }
}
