import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Rovuder

// The verification of one e-mail address.
ScreenPage {
    id: screen
    objectName: "emailReport"

    property alias lookupEmail: reportState.lookupEmail
    property alias stateObject: reportState

    SearchEmailScreenState { id: reportState }

    header: TitleBar {
        title: "Email Details"
        Material.elevation: 1
        onBack: screen.StackView.view.pop()
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: reportState.loading
        running: visible
    }

    Label {
        objectName: "failureText"
        anchors.centerIn: parent
        width: parent.width * 0.8
        visible: !reportState.loading && reportState.failureText.length > 0
        text: reportState.failureText
        color: "red"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }

    Column {
        objectName: "verification"
        anchors.centerIn: parent
        visible: !reportState.loading && reportState.failureText.length === 0
        spacing: 20

        AnimatedImage {
            objectName: "verdict"
            anchors.horizontalCenter: parent.horizontalCenter
            source: reportState.statusValid ? "qrc:/assets/images/check.gif" : "qrc:/assets/images/close.gif"
            width: 100
            height: sourceSize.width > 0 ? width * sourceSize.height / sourceSize.width : 100
            playing: visible
        }

        Item {
            width: screen.Window.width * 0.5
            height: lines.height + 64

            Rectangle {
                anchors.fill: parent
                anchors.margins: 16
                radius: 10
                color: Theme.page
                Shadow { elevation: 4 }
            }

            Column {
                id: lines
                x: 32
                y: 32
                width: parent.width - 64

                Repeater {
                    model: reportState.emailDetails
                    delegate: RowLayout {
                        required property var modelData
                        width: lines.width
                        // A line three times the font size, the text in its middle.
                        Label {
                            Layout.topMargin: 4
                            Layout.bottomMargin: 4
                            Layout.preferredHeight: fontInfo.pixelSize * 3
                            verticalAlignment: Text.AlignVCenter
                            text: modelData.label + ":"
                            font.weight: 700
                        }
                        Label {
                            Layout.alignment: Qt.AlignVCenter
                            objectName: "detail:" + modelData.label
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignRight
                            text: modelData.value
                            elide: Text.ElideMiddle
                        }
                    }
                }
            }
        }
    }
}
