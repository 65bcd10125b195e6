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
    property alias validator: input.validator
    property bool latin: false
    // A password or a code: nothing typed here is copied or cut out of the field, nor selected
    // with the mouse (which on X11 would copy it to the primary selection).
    property bool secret: false
    // Small controls at the field's end (a show/hide button).
    default property alias trailing: trailingRow.data
    signal edited()
    signal accepted()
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
        LayoutMirroring.childrenInherit: true
        horizontalAlignment: TextInput.AlignLeft
        selectByMouse: !field.secret
        rightPadding: trailingRow.children.length > 0 ? trailingRow.width + 14 : leftPadding
        Accessible.role: Accessible.EditableText
        Accessible.name: field.label
        // Qt Quick names no password field, and the description it gives one is its placeholder:
        // the label goes there (not drawn, the label above shows it) for screen readers to read.
        placeholderText: input.echoMode === TextInput.Password ? field.label : ""
        placeholderTextColor: "transparent"
        onTextEdited: field.edited()
        onAccepted: field.accepted()
        Keys.onPressed: (event) => {
            if (field.secret && (event.matches(StandardKey.Copy) || event.matches(StandardKey.Cut)))
                event.accepted = true
        }
        background: Rectangle {
            implicitHeight: 46
            radius: 14
            color: KS.card
            border.width: 1
            border.color: input.activeFocus ? KS.acc : KS.line
        }
        Row {
            id: trailingRow
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
        }
    }
}
