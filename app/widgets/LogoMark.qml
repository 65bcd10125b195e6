// The product's mark: a rounded badge in the accent gradient holding the drawn K.
import QtQuick
import QtQuick.Shapes
import Kestro

Item {
    id: mark
    implicitWidth: 64
    implicitHeight: 64
    // How much of the K is drawn (0…1); the loaders animate it.
    property real drawn: 1
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        radius: width * 0.28
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0.0; color: KS.acc2 }
            GradientStop { position: 0.55; color: KS.acc }
            GradientStop { position: 1.0; color: KS.acc3 }
        }
    }
    Shape {
        anchors.fill: parent
        ShapePath {
            strokeColor: KS.on
            strokeWidth: Math.max(2, mark.width * 0.09)
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            startX: mark.width * 0.36; startY: mark.height * 0.26
            PathLine { x: mark.width * 0.36; y: mark.height * (0.26 + 0.48 * Math.min(1, mark.drawn * 3)) }
        }
        ShapePath {
            strokeColor: KS.on
            strokeWidth: Math.max(2, mark.width * 0.09)
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            startX: mark.width * 0.66; startY: mark.height * 0.26
            PathLine { x: mark.width * (0.66 - 0.26 * Math.min(1, Math.max(0, mark.drawn * 3 - 1))); y: mark.height * (0.26 + 0.24 * Math.min(1, Math.max(0, mark.drawn * 3 - 1))) }
            PathLine { x: mark.width * (0.40 + 0.28 * Math.min(1, Math.max(0, mark.drawn * 3 - 2))); y: mark.height * (0.50 + 0.24 * Math.min(1, Math.max(0, mark.drawn * 3 - 2))) }
        }
    }
}
