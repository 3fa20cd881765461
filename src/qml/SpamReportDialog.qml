import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Rovuder

// Which kind of spam a number is: the service's categories, one to choose; nothing is sent
// unless "Report" is pressed.
RaisedDialog {
    id: dialog
    objectName: "spamReportDialog"

    required property NumberVoteState voteState
    property string chosen: ""

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    width: Math.max(320, (Window.window ? Window.window.width : 1354) * 0.25)
    padding: 30
    topPadding: 30
    bottomPadding: 20
    // On the window's overlay: the main window's look is handed on explicitly.
    font.family: Theme.fontFamily
    Material.elevation: 16
    Material.background: Theme.page

    onAboutToShow: {
        chosen = ""
        voteState.loadCategories()
    }

    contentItem: Column {
        spacing: 12

        Label {
            width: parent.width
            text: "Report as spam"
            font.pixelSize: 20
            font.weight: 600
        }
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: dialog.voteState.categoriesLoading
            running: visible
        }
        Label {
            objectName: "categoriesError"
            width: parent.width
            visible: dialog.voteState.categoriesError.length > 0
            text: dialog.voteState.categoriesError
            color: "red"
            wrapMode: Text.Wrap
        }
        ListView {
            id: list
            objectName: "categoryList"
            width: parent.width
            height: Math.min(contentHeight, 300)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: dialog.voteState.categories
            ScrollBar.vertical: ScrollBar {}
            delegate: RadioDelegate {
                required property var modelData
                objectName: "category:" + modelData.id
                width: list.width
                text: modelData.name
                checked: dialog.chosen === modelData.id
                onClicked: dialog.chosen = modelData.id
                Accessible.name: modelData.name
                Accessible.onPressAction: clicked()
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            StyledButton {
                objectName: "cancelReportButton"
                flat: true
                text: "Cancel"
                Accessible.name: text
                onClicked: dialog.close()
            }
            BlueButton {
                objectName: "sendReportButton"
                text: "Report"
                enabled: dialog.chosen.length > 0
                onClicked: {
                    dialog.voteState.reportSpam(dialog.chosen)
                    dialog.close()
                }
            }
        }
    }
}
