// The loading mark: the K drawn again and again, once every 1100 ms. It stops when hidden.
import QtQuick
import Kestro

LogoMark {
    id: spinner
    implicitWidth: 44
    implicitHeight: 44
    Accessible.role: Accessible.Animation
    Accessible.name: Texts.loading
    Accessible.ignored: false
    NumberAnimation on drawn {
        running: spinner.visible && Window.window !== null && Window.window.visible
        from: 0
        to: 1
        duration: 1100
        loops: Animation.Infinite
        easing.type: Easing.InOutCubic
    }
}
