import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Rovuder

// The profile picture: the picture at imageUrl at its own size, scaled down to fit the space it is
// given (less 19 on each side), cut to the ellipse of its bounds, with the edit badge on its lower
// right. Nothing is drawn while the picture loads or when it cannot be loaded; the badge stays.
// A file picked through the badge goes to imageSelected, once per pick.
Item {
    id: widget
    objectName: "circularImageWidget"

    property url imageUrl
    signal imageSelected(url file)

    readonly property int sideMargin: 19
    readonly property alias stateObject: widgetState
    readonly property alias status: loader.status
    readonly property alias pictureItem: picture
    readonly property alias badgeItem: badge

    implicitWidth: loader.naturalWidth + 2 * sideMargin
    implicitHeight: Math.max(loader.naturalHeight, badge.height)

    CircularImageWidgetState {
        id: widgetState
        onImageSelected: file => widget.imageSelected(file)
    }

    // Loads and decodes the picture (through the engine's picture network); never drawn itself.
    Image {
        id: loader
        objectName: "pictureLoader"
        readonly property bool ready: status === Image.Ready && implicitWidth > 0 && implicitHeight > 0
        readonly property real naturalWidth: ready ? implicitWidth : 0
        readonly property real naturalHeight: ready ? implicitHeight : 0
        visible: false
        asynchronous: true
        source: widget.imageUrl
        // The canvas keeps its own reference to each picture it drew: let the old one go.
        property url drawnSource
        onSourceChanged: {
            if (drawnSource.toString() !== "")
                picture.unloadImage(drawnSource)
            drawnSource = source
        }
        onStatusChanged: if (status === Image.Ready) picture.requestPaint()
    }

    readonly property real fit: loader.ready
        ? Math.min(1, Math.max(0, width - 2 * sideMargin) / loader.naturalWidth, height / loader.naturalHeight)
        : 0

    Canvas {
        id: picture
        objectName: "picture"
        anchors.centerIn: parent
        width: loader.naturalWidth * widget.fit
        height: loader.naturalHeight * widget.fit
        visible: loader.ready && width > 0 && height > 0
        antialiasing: true
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onImageLoaded: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            if (!loader.ready || width <= 0 || height <= 0)
                return
            ctx.beginPath()
            ctx.ellipse(0, 0, width, height)
            ctx.clip()
            ctx.drawImage(loader, 0, 0, width, height)
        }
    }

    AbstractButton {
        id: badge
        objectName: "editBadge"
        readonly property int iconSize: 24
        anchors.right: picture.right
        anchors.bottom: picture.bottom
        width: iconSize + 16
        height: width
        padding: 8
        Accessible.name: "Change picture"
        Accessible.role: Accessible.Button
        Accessible.onPressAction: clicked()
        onClicked: widgetState._showImagePicker()

        background: Rectangle {
            radius: width / 2
            color: "#68AEE7"
            Ripple {
                anchors.fill: parent
                clip: true
                clipRadius: width / 2
                pressed: badge.pressed
                anchor: badge
                active: badge.down || badge.visualFocus || badge.hovered
                color: badge.Material.rippleColor
            }
        }
        contentItem: PencilIcon { color: "white" }
    }
}
