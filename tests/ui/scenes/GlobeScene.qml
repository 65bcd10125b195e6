// The globe button alone on the app's backdrop, in the state the scene gives it.
import QtQuick
import Kestro

Item {
    id: scene
    property bool connected: false
    property bool connecting: false
    property string countryCode: ""

    GlobeButton {
        objectName: "globeButton"
        anchors.centerIn: parent
        connected: scene.connected
        connecting: scene.connecting
        countryCode: scene.countryCode
    }
}
