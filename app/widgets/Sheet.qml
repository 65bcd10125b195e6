// A modal bottom sheet on the sheet colour with rounded top corners and a drag handle. Its
// content goes into the column; `title` names it for screen readers.
import QtQuick
import QtQuick.Controls
import Kestro

Popup {
    id: sheet
    property string title
    default property alias content: column.data
    property bool scrollable: false

    parent: Overlay.overlay
    modal: true
    dim: true
    focus: true
    x: 0
    width: parent ? parent.width : 400
    y: parent ? parent.height - height : 0
    height: Math.min(implicitHeight, parent ? parent.height * 0.92 : 600)
    implicitHeight: column.implicitHeight + 48
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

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
    contentItem: Flickable {
        LayoutMirroring.enabled: Lang.rtl
        LayoutMirroring.childrenInherit: true
        clip: true
        Accessible.role: Accessible.Dialog
        Accessible.name: sheet.title
        contentHeight: column.implicitHeight + 48
        interactive: sheet.scrollable && contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        Rectangle {
            // The drag handle.
            width: 40
            height: 4
            radius: 2
            color: KS.dim
            opacity: 0.5
            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
        }
        Column {
            id: column
            x: 20
            y: 28
            width: parent.width - 40
            spacing: 12
        }
    }
}
