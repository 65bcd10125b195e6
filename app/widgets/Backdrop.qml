// The app background: the window colour with soft aurora light over it.
import QtQuick
import Kestro

Rectangle {
    color: KS.bg

    Rectangle {
        width: parent.width * 1.2
        height: width
        radius: width / 2
        x: -width * 0.45
        y: -height * 0.55
        opacity: KS.darkMode ? 0.16 : 0.35
        gradient: Gradient {
            GradientStop { position: 0.0; color: KS.acc2 }
            GradientStop { position: 1.0; color: "transparent" }
        }
    }
    Rectangle {
        width: parent.width * 1.1
        height: width
        radius: width / 2
        x: parent.width - width * 0.5
        y: parent.height - height * 0.45
        opacity: KS.darkMode ? 0.12 : 0.25
        gradient: Gradient {
            GradientStop { position: 0.0; color: "transparent" }
            GradientStop { position: 1.0; color: KS.acc }
        }
    }
}
