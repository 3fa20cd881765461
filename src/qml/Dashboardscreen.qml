import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Rovuder

// The home screen: a wide left column (banner, lookup region) and a narrow right column
// (profile summary, protection switch, logo, video). Sizes follow the window.
ScreenPage {
    id: dashboard
    objectName: "dashboard"

    readonly property real windowWidth: Window.width
    readonly property real windowHeight: Window.height
    property alias stateObject: dashboardState
    property alias lookupRegion: lookupRegion
    property alias profileSummaryRegion: profileSummaryRegion
    property alias videoRegion: videoRegion

    DashboardscreenState {
        id: dashboardState
        onInternetNotConnected: dashboard.Window.window.rootStack.pushOverlay(connectivityDialog)
    }
    Component { id: connectivityDialog; ConnectivityDialog {} }

    // The screens opened from here are compiled when first opened (the engine keeps them), not
    // before the dashboard's first frame.
    function screen(file) {
        const component = Qt.createComponent(file)
        if (component.status === Component.Error)
            console.error(component.errorString())
        return component
    }

    // What lies below the cards (what shows the profile summary, the video strip) is made once
    // the dashboard's first frame is out: the dashboard shows sooner without it.
    property bool firstFrameShown: false
    Connections {
        target: dashboard.Window.window
        enabled: !dashboard.firstFrameShown
        function onFrameSwapped() { dashboard.firstFrameShown = true }
    }

    // A resize that changes both sides announces each on its own: one drawing for the new size.
    function reportWindowSize() { dashboardState.setWindowSize(windowWidth, windowHeight) }
    onWindowWidthChanged: Qt.callLater(reportWindowSize)
    onWindowHeightChanged: Qt.callLater(reportWindowSize)
    // A dashboard made inside the window (a later one) sees its size now, not as a change.
    Component.onCompleted: dashboardState.setWindowSize(windowWidth, windowHeight)

    Row {
        anchors.fill: parent

        Item {
            id: leftColumn
            objectName: "leftColumn"
            width: dashboard.windowWidth * 0.7
            height: dashboard.windowHeight

            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width

                LoopingImage {
                    id: banner
                    objectName: "banner"
                    anchors.horizontalCenter: parent.horizontalCenter
                    source: "qrc:/assets/images/2.gif"
                    width: dashboard.windowWidth * 0.4
                    height: sourceSize.width > 0 ? width * sourceSize.height / sourceSize.width : 0
                }

                Item { width: 1; height: 30 }

                // The lookup cards: side by side, 30 apart; the second wraps 10 below when the
                // column is too narrow for both.
                Grid {
                    id: lookupRegion
                    objectName: "lookupRegion"
                    anchors.horizontalCenter: parent.horizontalCenter
                    columnSpacing: 30
                    rowSpacing: 10
                    columns: {
                        let total = 0
                        for (let i = 0; i < children.length; ++i)
                            total += children[i].width
                        total += columnSpacing * Math.max(0, children.length - 1)
                        return total <= leftColumn.width ? Math.max(1, children.length) : 1
                    }

                    SearchbarCard {
                        id: emailCard
                        objectName: "emailCard"
                        promptText: "Enter Email"
                        submitLabel: "Verify"
                        phoneMode: false
                        navigationStack: dashboard.StackView.view
                        nextScreenBuilder: (countryCode, email) => dashboard.screen("SearchEmailScreen.qml").createObject(null, {
                            lookupEmail: email })
                    }

                    SearchbarCard {
                        id: phoneCard
                        objectName: "phoneCard"
                        promptText: "Enter phone number"
                        submitLabel: "Submit"
                        phoneMode: true
                        navigationStack: dashboard.StackView.view
                        nextScreenBuilder: (countryCode, number) => dashboard.screen("SearchPhoneNumberScreen.qml").createObject(null, {
                            lookupCountry: countryCode, lookupNumber: number })
                    }
                }

                Item { width: 1; height: 50 }
            }
        }

        Item {
            id: rightColumn
            objectName: "rightColumn"
            width: dashboard.windowWidth - leftColumn.width
            height: dashboard.windowHeight

            ColumnLayout {
                id: rightGroups
                objectName: "rightGroups"
                anchors.fill: parent
                anchors.leftMargin: 40
                anchors.rightMargin: 40
                anchors.bottomMargin: 40
                anchors.topMargin: 80
                spacing: 0

                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Item {
                        id: profileSummaryRegion
                        objectName: "profileSummaryRegion"
                        Layout.fillWidth: true
                        implicitHeight: childrenRect.height

                        ProfileSummary {
                            width: parent.width
                            shown: dashboard.firstFrameShown
                            drawing: dashboardState.drawCount
                            onOpenProfile: dashboard.StackView.view.push(dashboard.screen("ProfileScreen.qml"))
                        }
                    }
                    Divider { Layout.fillWidth: true }
                }

                Item { Layout.fillHeight: true }

                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Row {
                        objectName: "protectionRow"
                        Layout.alignment: Qt.AlignHCenter
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Protection:"
                            font.bold: true
                        }
                        ProtectionSwitch {
                            id: protectionSwitch
                            objectName: "protectionSwitch"
                            anchors.verticalCenter: parent.verticalCenter
                            on: dashboardState.isProtectionEnabled
                            onFlipped: value => dashboardState.flipProtection(value)
                        }
                    }
                    Divider { Layout.fillWidth: true }
                }

                Item { Layout.fillHeight: true }

                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    RoundImage {
                        id: logo
                        objectName: "logo"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: 170
                        Layout.preferredHeight: 170
                        source: "qrc:/assets/images/logo11.jpeg"
                    }
                    Item { Layout.preferredHeight: 30; Layout.fillWidth: true }
                    Item {
                        id: videoRegion
                        objectName: "videoRegion"
                        Layout.fillWidth: true
                        // The strip's height from the start: the column does not move when it comes.
                        implicitHeight: 50

                        // The column's inner width as it is: layouts round their children's
                        // widths to whole points.
                        Loader {
                            active: dashboard.firstFrameShown
                            sourceComponent: OneTimeVideoPlayer {
                                width: rightGroups.width
                                height: 50
                            }
                        }
                    }
                }
            }
        }
    }
}
