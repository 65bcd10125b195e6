// A small round glass chip holding an icon or a short text.
import QtQuick
import Kestro

Rectangle {
    id: chip
    property string icon
    property string label
    property string accessibleName
    property color tint: KS.text
    signal clicked()

    implicitWidth: label !== "" ? Math.max(36, labelText.implicitWidth + 20) : 36
    implicitHeight: 36
    radius: height / 2
    color: KS.card
    border.width: 1
    border.color: KS.line
    activeFocusOnTab: true
    scale: area.pressed ? 0.9 : 1
    Behavior on scale { NumberAnimation { duration: 220; easing.type: Easing.OutBack; easing.overshoot: 3 } }

    Accessible.role: Accessible.Button
    Accessible.name: accessibleName !== "" ? accessibleName : label
    Accessible.onPressAction: chip.clicked()

    PopIcon {
        anchors.centerIn: parent
        visible: chip.icon !== ""
        name: chip.icon
        color: chip.tint
        width: 18
        height: 18
    }
    KText {
        id: labelText
        anchors.centerIn: parent
        visible: chip.label !== ""
        text: chip.label
        font.pixelSize: 16
        wrapMode: Text.NoWrap
        Accessible.ignored: true
    }
    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: chip.clicked()
    }
    Keys.onReturnPressed: clicked()
    Keys.onSpacePressed: clicked()
}
