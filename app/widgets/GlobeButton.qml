// The connect button: the globe that spins, turns to the exit country and lights it up, with
// the logo plate at its centre. Tapping starts a ripple and asks the screen to toggle.
import QtQuick
import QtQuick.Shapes
import Kestro

Item {
    id: button
    property real size: 250
    property bool connected: false
    property bool connecting: false
    // ISO 3166-1 alpha-2 code of the exit (or of the server's flag); empty for none.
    property string countryCode: ""
    // The accessible label; empty: "ON" or "OFF".
    property string label: ""
    signal tapped()

    implicitWidth: size
    implicitHeight: size
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: label !== "" ? label : (connected ? "ON" : "OFF")
    Accessible.onPressAction: button.tap()
    Keys.onSpacePressed: button.tap()
    Keys.onReturnPressed: button.tap()

    function tap() {
        globe.ripple()
        button.tapped()
    }

    readonly property color green: "#3BE37F"

    scale: area.pressed ? 0.94 : 1.0
    Behavior on scale {
        enabled: !KS.reducedMotion
        NumberAnimation {
            duration: area.pressed ? 110 : 560
            easing.type: area.pressed ? Easing.OutCubic : Easing.OutElastic
        }
    }

    GlobeView {
        id: globe
        objectName: "globeView"
        anchors.centerIn: parent
        width: button.size
        height: button.size
        connected: button.connected
        connecting: button.connecting
        countryCode: button.countryCode
        dark: KS.darkMode
        animated: !KS.reducedMotion
    }

    // The plate with its shadow, drawn into a layer of their own: the globe under it repaints
    // every frame, and without the layer the plate's gradients would be drawn again each time.
    // Whole pixels wide and placed on whole pixels, so that the layer is copied, not resampled.
    // (Qt's software scene graph draws a layer blank on a scaled screen: none there.)
    Item {
        id: plateLayer
        width: 2 * Math.ceil((plate.width + 24) / 2)
        height: width
        x: Math.round((button.width - width) / 2)
        y: Math.round((button.height - height) / 2)
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software || Screen.devicePixelRatio === 1

        Item {
            // The plate: a soft shadow, a round glass with a rim, and the mark.
            id: plate
            anchors.centerIn: parent
            width: button.size * 0.29
            height: width
            readonly property color shadow: button.connected ? button.green : KS.acc

            Repeater {
                model: 3
                Rectangle {
                    anchors.centerIn: parent
                    width: plate.width + 6 + index * 8
                    height: width
                    radius: width / 2
                    color: plate.shadow
                    opacity: 0.22 / (index + 2)
                    Behavior on color { ColorAnimation { duration: KS.reducedMotion ? 0 : 500 } }
                }
            }
            Shape {
                anchors.fill: parent
                ShapePath {
                    strokeWidth: 1.3
                    strokeColor: button.connected ? Qt.rgba(0.231, 0.890, 0.498, 0.8) : "#CCF8DC82"
                    fillGradient: RadialGradient {
                        centerX: plate.width / 2; centerY: plate.height / 2
                        focalX: centerX; focalY: centerY
                        centerRadius: plate.width / 2; focalRadius: 0
                        GradientStop { position: 0; color: KS.darkMode ? Qt.rgba(0.043, 0.043, 0.051, 0.38) : Qt.rgba(1, 1, 1, 0.45) }
                        GradientStop { position: 1; color: KS.darkMode ? Qt.rgba(0.043, 0.043, 0.051, 0.10) : Qt.rgba(1, 1, 1, 0.12) }
                    }
                    PathAngleArc {
                        centerX: plate.width / 2; centerY: plate.height / 2
                        radiusX: plate.width / 2 - 0.65; radiusY: radiusX
                        startAngle: 0; sweepAngle: 360
                    }
                }
            }
            LogoMark {
                anchors.centerIn: parent
                width: button.size * 0.16
                height: width
            }
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        // Only the disc answers, not the corners of the square.
        onClicked: (mouse) => {
            const dx = mouse.x - width / 2, dy = mouse.y - height / 2
            if (dx * dx + dy * dy <= (width / 2) * (width / 2)) button.tap()
        }
    }
}
