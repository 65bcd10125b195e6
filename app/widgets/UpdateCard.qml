// The update card of the servers screen, shown while a verified update waits: the mark,
// "Version … is ready", the change log's first line and "One-tap update". It hides itself
// while there is none; place it where the card belongs (its height is 0 then).
import QtQuick
import Kestro

SoftCard {
    id: card
    objectName: "updateCard"
    // The updater; the process one unless a tool hands in another.
    property Updater model: Screens.updater()

    visible: card.model !== null && card.model.hasReady
    highlighted: true
    implicitHeight: visible ? column.implicitHeight + 2 * padding : 0
    Accessible.role: Accessible.Grouping
    Accessible.name: title.text

    Column {
        id: column
        width: parent.width
        spacing: 12
        Row {
            width: parent.width
            spacing: 12
            LogoMark {
                id: logo
                width: 40
                height: 40
                anchors.verticalCenter: parent.verticalCenter
            }
            Column {
                id: texts
                width: parent.width - logo.width - parent.spacing
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                KText {
                    id: title
                    width: parent.width
                    text: card.model !== null ? card.model.readyTitle : ""
                    font.weight: Font.Bold
                }
                KText {
                    visible: text !== ""
                    width: parent.width
                    text: card.model !== null ? card.model.readyNote : ""
                    color: KS.muted
                    font.pixelSize: 12
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
        }
        GoldButton {
            objectName: "oneTapUpdate"
            width: parent.width
            icon: "refresh"
            text: Texts.oneTapUpdate
            onClicked: card.model.installReady()
        }
    }
}
