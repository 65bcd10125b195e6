// A text field on the card colour with its label above it.
import QtQuick
import QtQuick.Controls
import Kestro

Column {
    id: field
    property alias text: input.text
    property string label
    property alias maximumLength: input.maximumLength
    property alias echoMode: input.echoMode
    property alias inputMethodHints: input.inputMethodHints
    property bool latin: false
    spacing: 6
    function forceActiveFocus() { input.forceActiveFocus() }

    KText {
        visible: field.label !== ""
        text: field.label
        color: KS.muted
        font.pixelSize: 13
        Accessible.ignored: true
    }
    TextField {
        id: input
        width: field.width
        color: KS.text
        font.family: KS.font
        font.pixelSize: 15
        LayoutMirroring.enabled: field.latin ? false : Lang.rtl
        horizontalAlignment: field.latin ? TextInput.AlignLeft : (Lang.rtl ? TextInput.AlignRight : TextInput.AlignLeft)
        selectByMouse: true
        Accessible.role: Accessible.EditableText
        Accessible.name: field.label
        background: Rectangle {
            implicitHeight: 46
            radius: 14
            color: KS.card
            border.width: 1
            border.color: input.activeFocus ? KS.acc : KS.line
        }
    }
}
