import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// "Internet not Connected", and "Retry", which opens a new dashboard above this dialog on the
// root stack (the dialog stays beneath it).
BlockingDialog {
    id: dialog
    objectName: "connectivityDialog"

    Column {
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        spacing: 20

        Label {
            width: parent.width
            text: "Internet not Connected"
            font: dialog.messageFont
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        RaisedButton {
            objectName: "retryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Retry"
            Material.background: Theme.raisedButton
            Accessible.name: "Retry"
            // By address: the dashboard itself shows this dialog.
            onClicked: dialog.StackView.view.pushPage(Qt.resolvedUrl("Dashboardscreen.qml"))
        }
    }
}
