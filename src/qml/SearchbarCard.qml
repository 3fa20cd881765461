import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Rovuder

// The lookup input card. Its owner configures it; a valid input goes to nextScreenBuilder and the
// screen it returns is pushed on navigationStack.
Column {
    id: card

    property string promptText
    property var nextScreenBuilder: null
    property bool phoneMode: false
    property string submitLabel
    property StackView navigationStack: null

    property alias stateObject: cardState
    property alias inputController: field

    width: 450
    spacing: 6

    SearchbarCardState {
        id: cardState
        phoneMode: card.phoneMode
        onNavigate: (countryCode, input) => card._navigateToNextScreen(countryCode, input)
    }

    function _handleSubmit() {
        cardState._handleSubmit(field.text)
    }

    function _navigateToNextScreen(countryCode, input) {
        const screen = card.nextScreenBuilder(countryCode, input)
        // Pushed as an instance: it is ours to destroy once it leaves the stack.
        screen.StackView.removed.connect(screen.destroy)
        card.navigationStack.push(screen)
    }

    // A dark surface so the white text, hint, labels and indicator read well.
    Rectangle {
        width: card.width
        height: row.height + 28
        radius: 12
        color: Theme.canvas

        Row {
            id: row
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 10
            readonly property real inputWidth: (width - spacing) * (cardState.loadingCodes ? 0.5 : 0.75)

            Item {
                id: inputArea
                width: row.inputWidth
                height: Math.max(field.implicitHeight, submit.implicitHeight)

                BusyIndicator {
                    objectName: "codesLoading"
                    anchors.centerIn: parent
                    visible: cardState.loadingCodes
                    running: visible
                    width: 32
                    height: 32
                    Material.accent: "white"
                    Accessible.name: "Loading dialling codes"
                }

                RowLayout {
                    anchors.fill: parent
                    spacing: 0
                    visible: !cardState.loadingCodes

                    DropDown {
                        id: dialCodes
                        objectName: "dialCodes"
                        visible: card.phoneMode
                        Layout.preferredWidth: 110
                        Layout.alignment: Qt.AlignVCenter
                        model: cardState.dialCodes
                        textRole: "label"
                        valueRole: "code"
                        enabled: count > 0
                        currentIndex: indexOfValue(cardState.selectedDialCode)
                        onActivated: {
                            cardState.selectedDialCode = currentValue
                            // Several countries can share a code; what is handed on is the first
                            // entry of it, so that is what shows.
                            currentIndex = Qt.binding(() => indexOfValue(cardState.selectedDialCode))
                        }
                        Material.foreground: "white"
                        Accessible.name: "Dialling code"
                        contentItem: Label {
                            leftPadding: 8
                            text: dialCodes.displayText
                            color: "white"
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                        }
                        delegate: ItemDelegate {
                            required property var modelData
                            required property int index
                            width: dialCodes.width
                            text: modelData.label
                            Material.foreground: "white"
                            highlighted: dialCodes.highlightedIndex === index
                            Accessible.name: modelData.label
                            Accessible.onPressAction: clicked()
                        }
                    }

                    PlainTextField {
                        id: field
                        objectName: "inputField"
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        placeholderText: card.promptText
                        placeholderTextColor: "white"
                        color: "white"
                        inputMethodHints: card.phoneMode ? Qt.ImhDialableCharactersOnly : Qt.ImhEmailCharactersOnly
                        maximumLength: card.phoneMode ? 2147483647 : 100
                        leftPadding: 12
                        rightPadding: 12
                        topPadding: 14
                        bottomPadding: 14
                        Accessible.name: card.promptText
                        background: Rectangle {
                            color: "transparent"
                            radius: 4
                            border.width: 1
                            border.color: Theme.primary
                        }
                        onAccepted: if (!card.phoneMode) card._handleSubmit()
                    }
                }
            }

            RaisedButton {
                id: submit
                objectName: "submitButton"
                width: row.width - row.spacing - row.inputWidth
                anchors.verticalCenter: inputArea.verticalCenter
                text: card.submitLabel
                topPadding: 25
                bottomPadding: 25
                flat: false
                Material.elevation: 0
                Material.background: card.phoneMode ? "#FBF10C" : Theme.page
                Material.foreground: Theme.primary
                Accessible.name: card.submitLabel
                onClicked: card._handleSubmit()
            }
        }
    }

    Label {
        objectName: "errorLine"
        visible: cardState.inputError.length > 0
        text: cardState.inputError
        color: "red"
        width: card.width
        wrapMode: Text.Wrap
    }
}
