// A server's latency: "—" when not measured, "Down" when it did not answer, else the time on a
// pill coloured good, warning or bad; a highlighted chip has an accent border.
import QtQuick
import Kestro

Rectangle {
    id: chip
    // A number of ms, or undefined when not measured.
    property var ms
    property bool highlighted: false
    readonly property string level: PingStyle.level(chip.ms)
    readonly property color tone: level === "good" ? KS.ok : (level === "warn" ? KS.amber : (level === "bad" || level === "down" ? KS.red : KS.muted))

    implicitWidth: label.implicitWidth + (level === "none" || level === "down" ? 8 : 18)
    implicitHeight: 24
    radius: height / 2
    color: level === "none" || level === "down" ? "transparent" : Qt.rgba(tone.r, tone.g, tone.b, KS.darkMode ? 0.20 : 0.14)
    border.width: highlighted ? 1.5 : 0
    border.color: KS.acc
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text

    KText {
        id: label
        anchors.centerIn: parent
        text: PingStyle.text(chip.ms)
        color: chip.tone
        font.pixelSize: 12
        font.weight: Font.Bold
        wrapMode: Text.NoWrap
        Accessible.ignored: true
    }
}
