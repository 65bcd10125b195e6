// The main window: hidden until the desktop side shows it, with the root view mounted into it
// once the stores are loaded (so the first frame already has the stored theme and language).
import QtQuick
import Kestro

Window {
    id: window
    objectName: "mainWindow"
    title: "Kestro"
    x: 10
    y: 10
    width: 400
    height: 720
    visible: false
    color: KS.bg

    Loader {
        id: root
        objectName: "rootLoader"
        anchors.fill: parent
        focus: true
    }

    function mount() {
        root.source = Qt.resolvedUrl("KestroApp.qml")
    }
}
