// Pull to refresh with the product's mark: put it over a Flickable and set `flickable`. The
// pull's progress grows with the distance pulled past the top (full at 110 px); letting go
// at full progress asks for a refresh, during which the mark turns once every 900 ms until
// `refreshing` is false again.
import QtQuick
import Kestro

Item {
    id: pull
    property Flickable flickable
    property bool refreshing: false
    signal refreshRequested()

    // 0…1 while pulling; 1 during a refresh.
    readonly property real progress: refreshing ? 1
        : (flickable ? Math.max(0, Math.min(1, -flickable.verticalOvershoot / 110)) : 0)
    // easeOut of the progress: how far the badge has come and how opaque it is.
    readonly property real shown: 1 - Math.pow(1 - progress, 3)

    anchors.fill: flickable
    z: 10

    Connections {
        target: pull.flickable
        function onDraggingChanged() {
            if (!pull.flickable.dragging && pull.progress >= 1 && !pull.refreshing) pull.refreshRequested()
        }
    }

    Rectangle {
        id: badge
        width: 44
        height: 44
        radius: 22
        visible: pull.shown > 0.01
        anchors.horizontalCenter: parent.horizontalCenter
        y: 64 * pull.shown - 40
        opacity: pull.shown
        color: Qt.rgba(KS.sheet.r, KS.sheet.g, KS.sheet.b, 0.85)
        border.width: 1
        border.color: KS.line
        Accessible.role: Accessible.Animation
        Accessible.name: Texts.loading
        Accessible.ignored: !pull.refreshing

        LogoMark {
            id: mark
            anchors.centerIn: parent
            width: 28
            height: 28
            rotation: pull.refreshing ? spin.angle : 0.8 * pull.progress * 360
        }
        QtObject {
            id: spin
            property real angle: 0
        }
        NumberAnimation {
            target: spin
            property: "angle"
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: pull.refreshing && !KS.reducedMotion && Window.window !== null && Window.window.visible
        }
    }
}
