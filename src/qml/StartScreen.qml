import QtQuick
import QtQuick.Controls
import Rovuder

// A blank page that starts the start-up checks and opens the main window.
Page {
    id: startScreen
    objectName: "startScreen"

    property alias stateObject: state

    StartScreenState {
        id: state
        onVersionRefused: message => startScreen.StackView.view.pushOverlay(versionDialog, { message: message })
        onInternetNotConnected: startScreen.StackView.view.pushOverlay(connectivityDialog)
    }
    Component { id: connectivityDialog; ConnectivityDialog {} }

    // The service no longer accepts this version: its message, no button, never closed.
    Component {
        id: versionDialog
        BlockingDialog {
            id: dialog
            objectName: "versionDialog"
            property string message
            Label {
                objectName: "versionMessage"
                anchors.fill: parent
                text: dialog.message
                font: dialog.messageFont
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }

    Component {
        id: mainWindowPage
        Page {
            objectName: "mainWindowPage"
            background: null
            MainWindowApp { anchors.fill: parent }
        }
    }

    function navigateToDashboard() {
        startScreen.StackView.view.push(mainWindowPage)
    }

    Component.onCompleted: {
        state.startConnectivityCheck()
        Qt.callLater(navigateToDashboard)
        state.checkversionvalidation()
    }
}
