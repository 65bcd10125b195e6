// The base of all buttons: a glass or accent body with an icon and a label, a press effect,
// and moving dots while busy. Kinds: "cta", "sec", "danger", "warn", "renew" and "util".
import QtQuick
import Kestro

Item {
    id: button
    property string text
    property string icon
    property string kind: "sec"
    property bool busy: false
    property bool compact: false
    signal clicked()

    implicitWidth: Math.max(row.implicitWidth + 36, compact ? 44 : 120)
    implicitHeight: compact ? 40 : 50
    opacity: enabled ? 1 : 0.45
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled && !busy) button.clicked()

    readonly property color fg: kind === "cta" || kind === "renew" ? KS.on
                              : (kind === "danger" ? KS.red : (kind === "warn" ? KS.amber : KS.text))
    readonly property color tone: kind === "warn" ? KS.amber : KS.red

    scale: area.pressed ? 0.96 : 1.0
    Behavior on scale { NumberAnimation { duration: 160; easing.type: Easing.OutBack } }

    Rectangle {
        id: body
        anchors.fill: parent
        radius: height / 2
        border.width: kind === "cta" || kind === "renew" ? 0 : 1
        border.color: kind === "danger" || kind === "warn" ? Qt.rgba(tone.r, tone.g, tone.b, 0.5) : KS.line
        color: kind === "danger" || kind === "warn" ? Qt.rgba(tone.r, tone.g, tone.b, 0.10) : (kind === "util" ? KS.card2 : KS.card)
        gradient: kind === "cta" || kind === "renew" ? accent : null
        Gradient {
            id: accent
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: button.kind === "renew" ? KS.ok : KS.acc2 }
            GradientStop { position: 0.55; color: button.kind === "renew" ? Qt.darker(KS.ok, 1.1) : KS.acc }
            GradientStop { position: 1.0; color: button.kind === "renew" ? Qt.darker(KS.ok, 1.3) : KS.acc3 }
        }
    }
    Rectangle {
        // The glow under the accent kinds.
        visible: kind === "cta"
        z: -1
        anchors.fill: body
        anchors.topMargin: 6
        anchors.bottomMargin: -4
        radius: body.radius
        color: KS.glow
        opacity: 0.5
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        visible: !button.busy
        KIcon {
            visible: button.icon !== ""
            name: button.icon
            color: button.fg
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
        }
        KText {
            visible: button.text !== "" && !button.compact
            text: button.text
            color: button.fg
            font.pixelSize: 15
            font.weight: Font.Bold
            wrapMode: Text.NoWrap
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
    }
    BusyDots {
        anchors.centerIn: parent
        visible: button.busy
        color: button.fg
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled && !button.busy
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
    Keys.onReturnPressed: if (enabled && !busy) clicked()
    Keys.onSpacePressed: if (enabled && !busy) clicked()
}
