// Three dots that move while something runs.
import QtQuick
import Kestro

Row {
    id: dots
    property color color: KS.text
    spacing: 5
    Accessible.role: Accessible.Animation
    Accessible.name: Texts.loading
    Repeater {
        model: 3
        Rectangle {
            width: 7
            height: 7
            radius: 3.5
            color: dots.color
            opacity: 0.35
            SequentialAnimation on opacity {
                running: dots.visible && Window.window !== null && Window.window.visible
                loops: Animation.Infinite
                PauseAnimation { duration: index * 160 }
                NumberAnimation { to: 1; duration: 320 }
                NumberAnimation { to: 0.35; duration: 320 }
                PauseAnimation { duration: (2 - index) * 160 }
            }
        }
    }
}
