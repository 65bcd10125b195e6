// The short message that floats at the bottom: a new one replaces the one on show.
import QtQuick
import Kestro

Rectangle {
    id: toast
    property int shownMs: 4000

    function show(message) {
        label.text = message
        toast.opacity = 1
        // A failure that says what to do takes longer to read than "Copied".
        timer.interval = Math.max(shownMs, message.length * 60)
        timer.restart()
    }

    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 96
    width: Math.min(parent.width - 32, label.implicitWidth + 36)
    height: label.implicitHeight + 24
    radius: 14
    color: KS.acc
    opacity: 0
    visible: opacity > 0
    z: 1000
    Behavior on opacity { NumberAnimation { duration: 180 } }

    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    KText {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, toast.parent ? toast.parent.width - 68 : 300)
        color: KS.on
        font.weight: Font.Bold
        horizontalAlignment: Text.AlignHCenter
        Accessible.ignored: true
    }
    Timer {
        id: timer
        onTriggered: toast.opacity = 0
    }
    MouseArea {
        anchors.fill: parent
        onClicked: toast.opacity = 0
    }
}
