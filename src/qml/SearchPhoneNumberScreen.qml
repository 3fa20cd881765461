import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Rovuder

// The report on one telephone number.
ScreenPage {
    id: screen
    objectName: "phoneReport"

    property alias lookupCountry: reportState.lookupCountry
    property alias lookupNumber: reportState.lookupNumber
    property alias stateObject: reportState

    SearchPhoneNumberScreenState { id: reportState }

    header: TitleBar {
        title: "Phone Verification"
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
        font.pixelSize: 16
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }

    Label {
        anchors.centerIn: parent
        visible: !reportState.loading && reportState.failureText.length === 0 && !reportState.hasReport
        text: "No data available."
    }

    Item {
        id: reportBox
        objectName: "reportBox"
        anchors.centerIn: parent
        width: screen.Window.width * 0.4
        height: screen.Window.height * 0.8
        visible: !reportState.loading && reportState.failureText.length === 0 && reportState.hasReport

        Rectangle {
            anchors.fill: parent
            radius: 12
            color: Theme.page
            Shadow { elevation: 4 }
        }

        Flickable {
            id: list
            anchors.fill: parent
            anchors.margins: 24
            contentHeight: content.height
            clip: true
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: content
                width: list.width

                Label {
                    width: parent.width
                    text: "Number Information"
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 25
                    font.weight: 600
                    color: Theme.primary
                }
                Item { width: 1; height: 20 }

                Repeater {
                    model: reportState.rows
                    delegate: RowLayout {
                        required property var modelData
                        width: content.width
                        spacing: 0
                        Label {
                            Layout.alignment: Qt.AlignTop
                            topPadding: 8
                            bottomPadding: 8
                            text: modelData.label + ": "
                            font.weight: 700
                        }
                        Label {
                            objectName: "row:" + modelData.label
                            Layout.alignment: Qt.AlignTop
                            Layout.fillWidth: true
                            topPadding: 8
                            bottomPadding: 8
                            text: modelData.value
                            wrapMode: Text.Wrap
                        }
                    }
                }

                Item { width: 1; height: 16 }
                Label { text: "Badges:"; font.bold: true }
                Label {
                    objectName: "badgesNone"
                    visible: reportState.badges.length === 0
                    text: "None"
                }
                Flow {
                    objectName: "badges"
                    width: parent.width
                    spacing: 8
                    visible: reportState.badges.length > 0
                    Repeater {
                        model: reportState.badges
                        delegate: Rectangle {
                            required property string modelData
                            width: chipText.implicitWidth + 24
                            height: chipText.implicitHeight + 12
                            radius: height / 2
                            color: "#BBDEFB"
                            Label {
                                id: chipText
                                objectName: "chip:" + modelData
                                anchors.centerIn: parent
                                text: modelData
                            }
                        }
                    }
                }

                Item { width: 1; height: 16 }
                Label { text: "Addresses:"; font.bold: true }
                Label {
                    objectName: "addressesNone"
                    visible: reportState.addresses.length === 0
                    text: "None"
                }
                Repeater {
                    model: reportState.addresses
                    delegate: Label {
                        required property string modelData
                        objectName: "address"
                        width: content.width
                        topPadding: 4
                        text: modelData
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }

    NumberVoteRow {
        id: voteRow
        // In the band between the card and the page's foot, which the card leaves at every size.
        anchors.top: reportBox.bottom
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: screen.Window.width * 0.6
        lookupCountry: reportState.lookupCountry
        lookupNumber: reportState.lookupNumber
        visible: reportBox.visible && stateObject.available
        onReportChanged: reportState.refresh()
    }
}
