// A rounded card on the card colour with a line border; tappable when `tappable` is set.
import QtQuick
import Kestro

Rectangle {
    id: card
    property bool tappable: false
    property bool highlighted: false
    default property alias content: inner.data
    property real padding: 14
    signal tapped()

    radius: 18
    color: highlighted ? Qt.rgba(KS.acc.r, KS.acc.g, KS.acc.b, KS.darkMode ? 0.14 : 0.10) : KS.card
    border.width: 1
    border.color: highlighted ? KS.acc : KS.line
    implicitHeight: inner.childrenRect.height + 2 * padding
    scale: area.pressed ? 0.98 : 1
    Behavior on scale { NumberAnimation { duration: 140; easing.type: Easing.OutBack } }

    // The content lays itself out across the card's width; its height sets the card's.
    Item {
        id: inner
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        height: childrenRect.height
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: card.tappable
        z: -1
        cursorShape: card.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: card.tapped()
    }
}
