// The theme toggle: a glass chip with the sun or the moon, and a pull cord under it. A tap, or a
// pull of the cord past its mark, switches the theme with the reveal from the chip's centre.
import QtQuick
import Kestro

Item {
    id: toggle
    implicitWidth: 36
    implicitHeight: 36

    function reveal() {
        const centre = chip.mapToItem(null, chip.width / 2, chip.height / 2)
        ThemeReveal.toggle(centre)
    }

    GlassChip {
        id: chip
        objectName: "themeToggle"
        icon: KS.darkMode ? "moon" : "sun"
        accessibleName: Texts.appTheme
        // What a screen reader says after the name: the theme now on.
        Accessible.description: KS.darkMode ? Texts.themeDark : Texts.themeLight
        onClicked: toggle.reveal()
    }

    Cord { id: cord }

    // The cord hangs from the chip; its knob is what the pointer pulls.
    Item {
        id: cordItem
        property real swing: 0
        x: chip.width / 2 - 1 + swing
        y: chip.height - 2
        width: 2
        height: 12 + cord.pull
        // The chip already offers the same switch to screen readers.
        Accessible.ignored: true
        Rectangle {
            anchors.fill: parent
            color: KS.cord
            radius: 1
        }
        Rectangle {
            width: 8
            height: 8
            radius: 4
            color: KS.cord
            x: -3
            y: parent.height - 2
        }
        MouseArea {
            id: grab
            x: -10
            width: 22
            height: parent.height + 12
            cursorShape: pressed ? Qt.ClosedHandCursor : Qt.OpenHandCursor
            property real startY: 0
            property bool moved: false
            onPressed: (mouse) => { startY = mouse.y; moved = false; back.stop() }
            onPositionChanged: (mouse) => { moved = true; cord.drag(mouse.y - startY) }
            onReleased: finish()
            onCanceled: finish()
            function finish() {
                if (!moved) {
                    toggle.reveal()
                    return
                }
                const switches = cord.release()
                back.restart()
                if (switches) toggle.reveal()
            }
        }
    }
    // The spring back: the cord shortens along an elastic curve and swings sideways.
    ParallelAnimation {
        id: back
        NumberAnimation {
            target: returning
            property: "t"
            from: 0
            to: 1
            duration: 1200
        }
        onFinished: { cord.rest(); cordItem.swing = 0 }
    }
    QtObject {
        id: returning
        property real t: 0
        onTChanged: {
            cordItem.swing = cord.swing(t)
            cordItem.height = 12 + cord.pull * (1 - elastic(t))
        }
        function elastic(x) {
            return x === 0 ? 0 : x === 1 ? 1 : Math.pow(2, -10 * x) * Math.sin((x * 10 - 0.75) * (2 * Math.PI) / 3) + 1
        }
    }
}
