import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Rovuder

// The dashboard's profile summary: the user's name as the service knows it, fetched anew at every
// drawing of the dashboard. The name row opens the profile screen.
Item {
    id: summary
    objectName: "profileSummary"

    property alias drawing: summaryState.drawing
    // What shows the profile is made when this turns true (the dashboard sets it once its first
    // frame is out); the state asks for the profile at every drawing from the start.
    property bool shown: true
    readonly property alias stateObject: summaryState
    signal openProfile()

    // Until the content comes, the height of its first look (the progress indicator's), so that
    // the column does not move when it does.
    implicitHeight: content.item ? content.item.implicitHeight : 60

    ProfileSummaryState { id: summaryState }

    Loader {
        id: content
        width: parent.width
        active: summary.shown
        sourceComponent: Item {
            implicitHeight: summaryState.status === ProfileSummaryState.Shown ? nameRow.implicitHeight
                          : summaryState.status === ProfileSummaryState.Failed ? errorText.implicitHeight
                          : busy.implicitHeight

            BusyIndicator {
                id: busy
                objectName: "profileSummaryLoading"
                visible: summaryState.status === ProfileSummaryState.Awaiting
                running: visible
            }

            Label {
                id: errorText
                objectName: "profileSummaryError"
                width: parent.width
                visible: summaryState.status === ProfileSummaryState.Failed
                text: "Error loading profile"
                wrapMode: Text.Wrap
            }

            ItemDelegate {
                id: nameRow
                objectName: "profileNameRow"
                width: parent.width
                visible: summaryState.status === ProfileSummaryState.Shown
                padding: 0
                topPadding: 4
                bottomPadding: 4
                Accessible.name: "Name:" + summaryState.shownValue
                Accessible.onPressAction: clicked()
                onClicked: summary.openProfile()

                contentItem: Flow {
                    spacing: 10
                    Label {
                        id: nameLabel
                        text: "Name:"
                        font.bold: true
                    }
                    Label {
                        objectName: "profileNameValue"
                        width: Math.min(implicitWidth, nameRow.availableWidth)
                        text: summaryState.shownValue
                        font.bold: true
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
}
