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
    implicitHeight: visible ? Math.max(logo.height, texts.implicitHeight) + 2 * padding : 0
    Accessible.role: Accessible.Grouping
    Accessible.name: title.text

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
            width: parent.width - logo.width - button.width - 2 * parent.spacing
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            KText {
                id: title
                width: parent.width
                text: card.model !== null ? card.model.readyTitle : ""
                font.weight: Font.Bold
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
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
        GoldButton {
            id: button
            objectName: "oneTapUpdate"
            anchors.verticalCenter: parent.verticalCenter
            text: Texts.oneTapUpdate
            compact: false
            onClicked: card.model.installReady()
        }
    }
}
