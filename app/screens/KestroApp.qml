// The root view: the text direction of the current language around every screen, the app
// background and the navigation stack, whose first screen is the splash.
import QtQuick
import QtQuick.Controls
import Kestro

Item {
    id: app
    objectName: "kestroApp"

    LayoutMirroring.enabled: Lang.rtl
    LayoutMirroring.childrenInherit: true

    Backdrop {
        anchors.fill: parent
    }

    StackView {
        id: nav
        objectName: "navigator"
        anchors.fill: parent
        initialItem: Splash {}
        replaceEnter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 380 } }
        replaceExit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 380 } }
    }
}
