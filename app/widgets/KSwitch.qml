// An on/off switch drawn in the palette. It shows `checked` and asks for the other state with
// toggled(); the owner decides (a question may come first), so it never flips by itself.
import QtQuick
import Kestro

Item {
    id: control
    property bool checked: false
    signal toggled(bool on)

    implicitWidth: 44
    implicitHeight: 26
    // The row around it carries the name and the state for screen readers.
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: control.checked ? KS.acc : KS.card2
        border.width: 1
        border.color: control.checked ? KS.acc : KS.line
        Behavior on color { enabled: !KS.reducedMotion; ColorAnimation { duration: 160 } }
        Rectangle {
            width: parent.height - 6
            height: width
            radius: width / 2
            y: 3
            // "On" sits at the end of the line, in both reading directions.
            x: (control.checked !== Lang.rtl) ? parent.width - width - 3 : 3
            color: control.checked ? KS.on : KS.dim
            Behavior on x { enabled: !KS.reducedMotion; NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: control.toggled(!control.checked)
    }
}
