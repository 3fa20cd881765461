import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Rovuder

// Under a phone report, with a token stored: the person reports the number as spam (of a kind),
// says it is not, or withdraws what they said.
Item {
    id: row
    objectName: "voteRow"

    property alias lookupCountry: voteState.lookupCountry
    property alias lookupNumber: voteState.lookupNumber
    property alias stateObject: voteState
    readonly property alias reportDialog: reportDialog
    signal reportChanged()

    visible: voteState.available
    implicitHeight: buttons.implicitHeight

    NumberVoteState {
        id: voteState
        onReportChanged: row.reportChanged()
    }

    RowLayout {
        id: buttons
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width)
        spacing: 12

        Label {
            objectName: "voteText"
            visible: voteState.hasVote
            text: voteState.voteText
            font.weight: 600
            elide: Text.ElideRight
            Layout.maximumWidth: row.width * 0.6
        }
        BlueButton {
            objectName: "reportSpamButton"
            visible: !voteState.hasVote
            enabled: !voteState.busy
            text: "Report as spam"
            onClicked: reportDialog.open()
        }
        BlueButton {
            objectName: "notSpamButton"
            visible: !voteState.hasVote
            enabled: !voteState.busy
            text: "Not spam"
            onClicked: voteState.reportNotSpam()
        }
        BlueButton {
            objectName: "withdrawButton"
            visible: voteState.hasVote
            enabled: !voteState.busy
            text: "Withdraw"
            onClicked: voteState.withdraw()
        }
        BusyIndicator {
            objectName: "voteBusy"
            visible: voteState.busy
            running: visible
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
        }
        Label {
            objectName: "voteMessage"
            visible: voteState.message.length > 0
            text: voteState.message
            color: "red"
            elide: Text.ElideRight
            Layout.maximumWidth: row.width * 0.4
        }
    }

    SpamReportDialog {
        id: reportDialog
        voteState: voteState
    }
}
