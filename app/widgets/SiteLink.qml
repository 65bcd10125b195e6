// A small link to the product's site: its domain, underlined.
import QtQuick
import Kestro

Item {
    id: link
    property string text
    signal clicked()
    implicitWidth: label.implicitWidth + 16
    implicitHeight: 32
    activeFocusOnTab: true
    Accessible.role: Accessible.Link
    Accessible.name: link.text
    Accessible.onPressAction: link.clicked()
    Keys.onReturnPressed: link.clicked()
    Keys.onSpacePressed: link.clicked()

    KText {
        id: label
        anchors.centerIn: parent
        text: link.text
        color: KS.acc
        font.pixelSize: 13
        font.underline: true
        wrapMode: Text.NoWrap
        Accessible.ignored: true
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
