// A centred dialog on the sheet colour: a title, its content, and its buttons in a row.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro

Popup {
    id: dialog
    property string title
    default property alias content: body.data
    property list<Item> buttons

    parent: Overlay.overlay
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 360, 380)
    padding: 20
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        radius: 22
        color: KS.sheet
        border.width: 1
        border.color: KS.line
    }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, KS.darkMode ? 0.55 : 0.30) }
    enter: Transition { NumberAnimation { property: "scale"; from: 0.9; to: 1; duration: 180; easing.type: Easing.OutBack } }

    Component.onCompleted: {
        for (let i = 0; i < buttons.length; ++i)
            buttons[i].parent = row
    }

    // A popup lives in the window's overlay, outside the root view's mirroring.
    contentItem: ColumnLayout {
        LayoutMirroring.enabled: Lang.rtl
        LayoutMirroring.childrenInherit: true
        spacing: 16
        Accessible.role: Accessible.Dialog
        Accessible.name: dialog.title
        KText {
            Layout.fillWidth: true
            text: dialog.title
            font.pixelSize: 18
            font.weight: Font.ExtraBold
            Accessible.role: Accessible.Heading
        }
        Column {
            id: body
            Layout.fillWidth: true
            spacing: 10
        }
        Flow {
            id: row
            Layout.fillWidth: true
            spacing: 8
        }
    }
}
