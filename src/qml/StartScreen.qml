import QtQuick
import QtQuick.Controls
import Rovuder

// A blank page that starts the start-up checks and opens the main window.
Page {
    id: startScreen
    objectName: "startScreen"

    StartScreenState { id: state }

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
