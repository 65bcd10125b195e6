// A ring of the data left: filled to `fraction` (0…1; below 0 an empty ring) around a value
// and its caption.
import QtQuick
import QtQuick.Shapes
import Kestro

Item {
    id: ring
    property real fraction: -1
    property string value
    property string caption
    property color tone: KS.acc
    implicitWidth: 92
    implicitHeight: 92
    Accessible.role: Accessible.StaticText
    Accessible.name: value + " " + caption

    Shape {
        anchors.fill: parent
        layer.enabled: false
        ShapePath {
            strokeColor: KS.card2
            strokeWidth: 8
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: ring.width / 2
                centerY: ring.height / 2
                radiusX: ring.width / 2 - 5
                radiusY: ring.height / 2 - 5
                startAngle: 0
                sweepAngle: 360
            }
        }
        ShapePath {
            strokeColor: ring.fraction > 0 ? ring.tone : "transparent"
            strokeWidth: 8
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: ring.width / 2
                centerY: ring.height / 2
                radiusX: ring.width / 2 - 5
                radiusY: ring.height / 2 - 5
                startAngle: -90
                // Clockwise from the top, the other way round in right-to-left languages.
                sweepAngle: (Lang.rtl ? -360 : 360) * Math.max(0, ring.fraction)
            }
        }
    }
    Column {
        anchors.centerIn: parent
        width: parent.width - 20
        KText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: ring.value
            font.pixelSize: 18
            font.weight: Font.ExtraBold
            wrapMode: Text.NoWrap
            Accessible.ignored: true
        }
        KText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: ring.caption
            color: KS.muted
            font.pixelSize: 10
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            Accessible.ignored: true
        }
    }
}
