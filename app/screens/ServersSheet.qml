// The servers screen as a bottom sheet over the connect screen: 0.62 of the window high,
// dragged by its top between 0.3 and 0.9 and settling back to 0.62 when let go, or closed when
// dragged below 0.4. Picking a server or connecting closes it.
import QtQuick
import QtQuick.Controls
import Kestro

Popup {
    id: sheet
    objectName: "serversSheet"
    required property ServersScreenModel model
    property Component updateCard: null
    property real fraction: 0.62

    parent: Overlay.overlay
    modal: true
    dim: true
    focus: true
    padding: 0
    x: 0
    width: parent ? parent.width : 400
    height: (parent ? parent.height : 720) * fraction
    y: parent ? parent.height - height : 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onAboutToShow: fraction = 0.62

    Behavior on fraction {
        enabled: !drag.active && !KS.reducedMotion
        NumberAnimation { duration: 220; easing.type: Easing.OutCubic }
    }

    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: -26
            radius: 26
            color: KS.sheet
            border.width: 1
            border.color: KS.line
        }
    }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, KS.darkMode ? 0.55 : 0.30) }
    enter: Transition { NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 800; duration: 240; easing.type: Easing.OutCubic } }
    exit: Transition { NumberAnimation { property: "y"; to: sheet.parent ? sheet.parent.height : 800; duration: 200; easing.type: Easing.InCubic } }

    // A popup lives in the window's overlay, outside the root view's mirroring.
    contentItem: Item {
        LayoutMirroring.enabled: Lang.rtl
        LayoutMirroring.childrenInherit: true
        Accessible.role: Accessible.Dialog
        Accessible.name: Texts.servers

        ServersScreen {
            anchors.fill: parent
            model: sheet.model
            updateCard: sheet.updateCard
        }
        // The top of the sheet is where it is dragged.
        Item {
            id: grip
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 30
            property real startFraction: 0.62
            DragHandler {
                id: drag
                target: null
                xAxis.enabled: false
                onActiveChanged: {
                    if (active) {
                        grip.startFraction = sheet.fraction
                    } else if (sheet.fraction < 0.4) {
                        sheet.close()
                    } else {
                        sheet.fraction = 0.62
                    }
                }
                onTranslationChanged: {
                    const window = sheet.parent ? sheet.parent.height : 720
                    sheet.fraction = Math.max(0.3, Math.min(0.9, grip.startFraction - translation.y / window))
                }
            }
        }
    }

    Connections {
        target: sheet.model
        function onCloseRequested() { sheet.close() }
    }
}
