// Three bars of a server's signal: lit by its latency (3 good, 2 warning, 1 bad, none without
// an answer), in the palette's colour for that.
import QtQuick
import Kestro

Row {
    id: bars
    property int lit: 0
    readonly property color tone: lit === 3 ? KS.ok : (lit === 2 ? KS.amber : KS.red)
    spacing: 2
    height: 12
    // Bars rise from left to right in every language.
    LayoutMirroring.enabled: false
    Repeater {
        model: [5, 8.5, 12]
        Rectangle {
            required property var modelData
            required property int index
            anchors.bottom: parent.bottom
            width: 3
            height: modelData
            radius: 1.5
            color: index < bars.lit ? bars.tone : KS.line
        }
    }
}
