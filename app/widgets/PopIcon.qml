// An icon that pops (scales up and back) when it changes.
import QtQuick
import Kestro

KIcon {
    id: icon
    implicitWidth: 20
    implicitHeight: 20
    onNameChanged: pop.restart()
    SequentialAnimation {
        id: pop
        NumberAnimation { target: icon; property: "scale"; from: 0.6; to: 1.15; duration: 260; easing.type: Easing.OutCubic }
        NumberAnimation { target: icon; property: "scale"; to: 1.0; duration: 260; easing.type: Easing.OutBack }
    }
}
