import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts
import Rovuder

// The user's profile as the service keeps it (name, picture), the support contacts and the
// disclaimer. Sizes follow the window (W, H); every drawing fetches the profile anew.
ScreenPage {
    id: screen
    objectName: "profileScreen"

    readonly property real windowWidth: Window.width
    readonly property real windowHeight: Window.height
    property alias stateObject: profileState
    readonly property alias nameDialog: nameDialog
    readonly property alias disclaimerDialog: disclaimerDialog

    // The bar's gradient runs from 3366FF one bar width left of the bar to 00CCFF at its right
    // edge: over the bar itself, from the halfway blend to the cyan.
    readonly property color gradientStart: Qt.rgba(0.1, 0.6, 1.0, 1)
    readonly property color gradientEnd: "#00CCFF"
    readonly property var infoTexts: [
        "Lorem ipsum dolor sit amet consectetur adipisicing elit. Ab, non ullam. Nam voluptates natus quis eum molestias distinctio blanditiis doloremque perferendis earum commodi.",
        "Lorem ipsum: dolor sit amet consectetur adipisicing elit. Ab, non ullam. Nam voluptates natus quis eum molestias distinctio blanditiis doloremque perferendis earum commodi.",
        "Lorem ipsum :dolor sit amet consectetur adipisicing elit. Ab, non ullam. Nam voluptates natus quis eum molestias distinctio blanditiis doloremque perferendis earum commodi."
    ]
    readonly property string disclaimerText: "Lorem ipsum dolor sit amet consectetur adipisicing elit. Ab, non ullam. Nam voluptates natus quis eum molestias distinctio blanditiis doloremque perferendis earum commodi, alias impedit dolorem. Expedita a magnam hic.\n"
        + "Porro cumque praesentium sint ea fugiat maiores veniam vero eveniet quia eligendi. Reiciendis, assumenda ullam. Sequi, vel excepturi eligendi autem aliquam fugiat, iure dolores architecto delectus voluptatibus ad nemo explicabo.\n"
        + "Facilis, aspernatur magnam! Possimus provident optio delectus aspernatur necessitatibus error adipisci doloribus quaerat neque distinctio quo eos soluta nobis autem voluptatem enim debitis voluptatum explicabo voluptatibus unde, voluptates earum officia.\n"
        + "Error tenetur cum quae, natus ab officiis aperiam soluta molestias eius ducimus dolorem architecto explicabo rerum suscipit est magni nesciunt pariatur quos deserunt accusamus veritatis. Quaerat commodi deleniti laborum! Ipsum!"

    ProfileScreenState {
        id: profileState
        onInternetNotConnected: screen.Window.window.rootStack.pushOverlay(connectivityDialog)
    }
    Component { id: connectivityDialog; ConnectivityDialog {} }

    // A resize that changes both sides announces each on its own: one drawing for the new size.
    function reportWindowSize() { profileState.setWindowSize(windowWidth, windowHeight) }
    onWindowWidthChanged: Qt.callLater(reportWindowSize)
    onWindowHeightChanged: Qt.callLater(reportWindowSize)
    // A screen made inside the window sees its size now, not as a change.
    Component.onCompleted: profileState.setWindowSize(windowWidth, windowHeight)

    component BarGradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: screen.gradientStart }
        GradientStop { position: 1; color: screen.gradientEnd }
    }

    component ShadowCard: Item {
        id: card
        property int elevation: 4
        property real radius: 4
        Rectangle {
            anchors.fill: parent
            radius: card.radius
            color: Theme.page
            Shadow { elevation: card.elevation }
        }
    }

    component InfoParagraph: Label {
        Layout.fillWidth: true
        font.weight: 600
        wrapMode: Text.Wrap
    }

    component LinkButton: StyledButton {
        flat: true
        Material.foreground: Theme.canvas
        transform: Translate { y: -5 }
        Accessible.name: text
        Accessible.onPressAction: clicked()
    }

    header: Rectangle {
        objectName: "topBar"
        implicitHeight: 56
        gradient: BarGradient {}

        ToolButton {
            objectName: "backButton"
            anchors.left: parent.left
            anchors.leftMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            text: "\u2190"
            font.pixelSize: 24
            Material.foreground: "white"
            Accessible.name: "Back"
            Accessible.onPressAction: clicked()
            onClicked: screen.StackView.view.pop()
        }
    }

    Item {
        id: band
        objectName: "band"
        width: screen.windowWidth
        height: 180

        Rectangle {
            anchors.fill: parent
            radius: 50
            gradient: BarGradient {}
        }
        // Squares the upper corners: only the lower two are round.
        Rectangle {
            width: parent.width
            height: parent.height / 2
            gradient: BarGradient {}
        }
    }

    Item {
        id: area
        objectName: "profileArea"
        anchors.top: band.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 20
    }

    BusyIndicator {
        objectName: "profileLoading"
        anchors.centerIn: area
        visible: !profileState.hasProfile
        running: visible
    }

    // Kept while a new reply is awaited, so that the loaded picture stays.
    Item {
        id: profileContent
        objectName: "profileContent"
        anchors.fill: area
        visible: profileState.hasProfile

        Rectangle {
            id: panel
            objectName: "whitePanel"
            anchors.bottom: parent.bottom
            anchors.horizontalCenter: parent.horizontalCenter
            width: screen.windowWidth * 0.5
            height: screen.windowHeight * 0.6
            radius: 20
            color: Theme.page

            Column {
                anchors.top: parent.top
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 10

                ShadowCard {
                    id: infoCard
                    objectName: "infoCard"
                    width: screen.windowWidth * 0.465
                    height: 172

                    // The three paragraphs spread evenly over the card's height.
                    ColumnLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        spacing: 0
                        Item { Layout.fillHeight: true }
                        InfoParagraph { text: screen.infoTexts[0] }
                        Item { Layout.fillHeight: true }
                        InfoParagraph { text: screen.infoTexts[1] }
                        Item { Layout.fillHeight: true }
                        InfoParagraph { text: screen.infoTexts[2] }
                        Item { Layout.fillHeight: true }
                    }
                }

                ShadowCard {
                    id: contactCard
                    objectName: "contactCard"
                    width: screen.windowWidth * 0.465
                    height: 122

                    Flow {
                        id: contactFlow
                        anchors.fill: parent
                        anchors.margins: 12

                        Label { id: contactIntro; objectName: "contactIntro"; text: "If you have any query please contact" }
                        LinkButton {
                            id: supportEmailButton
                            objectName: "supportEmailButton"
                            text: profileState.supportEmail
                            onClicked: profileState.launchEmail()
                        }
                        LinkButton {
                            id: websiteButton
                            objectName: "websiteButton"
                            text: profileState.websiteLabel
                            onClicked: profileState.openWebsite()
                        }
                        Label {
                            id: securedBy
                            objectName: "securedBy"
                            text: "Secured by Rireriru"
                            font.weight: 600
                        }
                        // A line break.
                        Item { id: lineBreak; width: contactFlow.width; height: 0 }
                        Label {
                            id: termsLine
                            objectName: "termsLine"
                            // The lift reaches into the lower part of a row of buttons, which
                            // holds no text; a row of plain text (the first row wrapped in a narrow
                            // card) would be drawn over.
                            readonly property bool belowButtons: {
                                const lastRow = Math.max(contactIntro.y, supportEmailButton.y, websiteButton.y, securedBy.y)
                                return supportEmailButton.y === lastRow || websiteButton.y === lastRow
                            }
                            width: Math.min(implicitWidth, contactFlow.width)
                            text: " Kindly access our comprehensive Terms & Conditions by clicking on the Disclaimer Tab below\uD83D\uDC47"
                            // 12.5 logical pixels: sizes in whole pixels only go through points.
                            font.pointSize: 12.5 * 72 / (Screen.logicalPixelDensity * 25.4)
                            font.weight: 600
                            wrapMode: Text.Wrap
                            transform: Translate { y: termsLine.belowButtons ? -20 : 0 }
                        }
                    }
                }
            }
        }

        ShadowCard {
            id: identityCard
            objectName: "identityCard"
            elevation: 1
            radius: 20
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: screen.windowHeight * 0.6
            width: screen.windowWidth * 0.5
            height: screen.windowHeight * 0.27

            CircularImageWidget {
                id: picture
                objectName: "profilePicture"
                anchors.fill: parent
                imageUrl: profileState.pictureUrl
                onImageSelected: file => profileState._handleImageChange(file)
            }

            Row {
                id: nameRow
                objectName: "nameRow"
                // Centred, unless its pencil would cover the picture's edit badge (a low window
                // makes the picture narrower): then just left of the badge.
                readonly property Item badge: picture.badgeItem
                readonly property bool meetsBadge: badge.y + badge.height > y + editName.y
                x: Math.max(0, Math.min((identityCard.width - width) / 2,
                                        meetsBadge ? badge.x - width - 4 : identityCard.width))
                anchors.bottom: parent.bottom

                Label {
                    objectName: "nameText"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, identityCard.width - editName.width)
                    text: profileState.nameRowText
                    font.pixelSize: 17
                    font.weight: 600
                    lineHeightMode: Text.FixedHeight
                    lineHeight: 17 * 2.2
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                AbstractButton {
                    id: editName
                    objectName: "editNameButton"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 40
                    height: 40
                    padding: 8
                    transform: Translate { y: 9 }
                    Accessible.name: "Edit name"
                    Accessible.role: Accessible.Button
                    Accessible.onPressAction: clicked()
                    onClicked: nameDialog.open()
                    background: Ripple {
                        clip: true
                        clipRadius: width / 2
                        pressed: editName.pressed
                        anchor: editName
                        active: editName.down || editName.visualFocus || editName.hovered
                        color: editName.Material.rippleColor
                    }
                    contentItem: PencilIcon { color: editName.Material.foreground }
                }
            }
        }

        BlueButton {
            objectName: "disclaimerButton"
            anchors.bottom: parent.bottom
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Disclaimer"
            onClicked: disclaimerDialog.open()
        }
    }

    RaisedDialog {
        id: nameDialog
        objectName: "nameDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        width: screen.windowWidth * 0.2
        height: screen.windowWidth * 0.15
        padding: 50
        topPadding: 50
        bottomPadding: 50
        // On the window's overlay: the main window's look is handed on explicitly.
        font.family: Theme.fontFamily
        Material.elevation: 16
        Material.background: Theme.page
        // Filled, not typed: nothing is sent on opening.
        onAboutToShow: nameField.text = profileState.customerName

        contentItem: Item {
            Column {
                anchors.centerIn: parent
                width: parent.width
                spacing: 20
                OutlinedTextField {
                    id: nameField
                    objectName: "nameField"
                    width: parent.width
                    label: "Enter Your Name"
                    onTextEdited: profileState.changenamebtn(text)
                }
                BlueButton {
                    objectName: "saveButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Save"
                    onClicked: {
                        nameDialog.close()
                        profileState.redraw()
                    }
                }
            }
        }
    }

    RaisedDialog {
        id: disclaimerDialog
        objectName: "disclaimerDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnEscape
        font.family: Theme.fontFamily
        Material.background: Theme.page

        contentItem: Flickable {
            id: disclaimerScroll
            objectName: "disclaimerScroll"
            implicitWidth: screen.windowWidth * 0.8
            implicitHeight: screen.windowHeight * 0.7
            contentHeight: disclaimerColumn.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: disclaimerColumn
                width: disclaimerScroll.width

                Label {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "OUR DISCLAIMER"
                    font.pixelSize: 25
                    font.weight: 700
                }
                Item { width: 1; height: 30 }
                Label {
                    objectName: "disclaimerText1"
                    width: parent.width
                    text: screen.disclaimerText
                    font.pixelSize: 20
                    wrapMode: Text.Wrap
                }
                Item { width: 1; height: 50 }
                Label {
                    objectName: "disclaimerText2"
                    width: parent.width
                    text: screen.disclaimerText
                    font.pixelSize: 20
                    wrapMode: Text.Wrap
                }
                Item { width: 1; height: 30 }
                BlueButton {
                    objectName: "closeButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Close"
                    onClicked: disclaimerDialog.close()
                }
            }
        }
    }
}
