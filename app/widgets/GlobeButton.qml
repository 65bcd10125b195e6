// Placeholder until the painted globe lands (its version replaces this file, same interface).
import QtQuick
import Kestro

// The big round connect button: shows connected and connecting; the screen sets its name.
Item {
    id: globe
    property real size: 250
    property bool connected: false
    property bool connecting: false
    property string countryCode
    property string label
    signal tapped()

    implicitWidth: size
    implicitHeight: size
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.onPressAction: globe.tapped()
    Keys.onReturnPressed: globe.tapped()
    Keys.onSpacePressed: globe.tapped()

    Rectangle {
        id: body
        anchors.fill: parent
        radius: width / 2
        color: KS.card
        border.width: 3
        border.color: globe.connected ? KS.acc : (globe.connecting ? KS.amber : KS.line)
        scale: area.pressed ? 0.97 : 1
        Behavior on scale { NumberAnimation { duration: 140; easing.type: Easing.OutBack } }
        Behavior on border.color { ColorAnimation { duration: 300 } }

        Rectangle {
            anchors.centerIn: parent
            width: parent.width * 0.62
            height: width
            radius: width / 2
            color: globe.connected ? KS.acc : KS.card2
            opacity: globe.connected ? 0.9 : 1
            Behavior on color { ColorAnimation { duration: 300 } }
            KIcon {
                anchors.centerIn: parent
                width: parent.width * 0.36
                height: width
                name: "power"
                color: globe.connected ? KS.on : KS.acc
            }
        }
        KText {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: parent.height * 0.07
            width: parent.width * 0.6
            text: globe.label
            visible: globe.label !== ""
            color: KS.muted
            font.pixelSize: 12
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.ignored: true
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: globe.tapped()
    }
}
