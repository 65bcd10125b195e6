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
        width: field.width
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
        // Left as set, which the layout's mirroring turns to the right in Persian and Arabic
        // (a set AlignRight would be mirrored to the left). Latin fields stay left to right.
        LayoutMirroring.enabled: field.latin ? false : Lang.rtl
        horizontalAlignment: TextInput.AlignLeft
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
