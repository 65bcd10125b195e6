// The add sheet: a config from the clipboard, a picked file or typed text.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kestro

Sheet {
    id: sheet
    objectName: "addSheet"
    title: Texts.addTitle
    scrollable: true
    required property AddSheetModel model
    signal added(string name)

    readonly property bool idle: model.running === ""

    KText {
        width: parent.width
        text: Texts.addTitle
        font.pixelSize: 20
        font.weight: Font.ExtraBold
        Accessible.role: Accessible.Heading
    }
    KText {
        width: parent.width
        text: Texts.addInfo + "\n" + Texts.wgOneDevice
        color: KS.muted
    }
    GoldButton {
        objectName: "addClipboard"
        width: parent.width
        text: Texts.addClipboard
        busy: sheet.model.running === "clip"
        enabled: sheet.idle
        onClicked: sheet.model.pasteClipboard()
    }
    GhostButton {
        objectName: "addZip"
        width: parent.width
        text: Texts.addZip
        enabled: sheet.idle
        onClicked: picker.open()
    }
    Rectangle {
        width: parent.width
        height: Math.max(52, typed.implicitHeight + 20)
        radius: 14
        color: KS.card
        border.width: 1
        border.color: typed.activeFocus ? KS.acc : KS.line
        TextArea {
            id: typed
            objectName: "addTypedField"
            anchors.fill: parent
            anchors.margins: 4
            // Links read left to right; the hint, in the language's direction, until one is typed.
            LayoutMirroring.enabled: false
            horizontalAlignment: text === "" && Lang.rtl ? TextEdit.AlignRight : TextEdit.AlignLeft
            wrapMode: TextEdit.Wrap
            color: KS.text
            placeholderText: Texts.addTypedHint
            placeholderTextColor: KS.dim
            font.family: KS.font
            font.pixelSize: 14
            background: null
            Accessible.role: Accessible.EditableText
            Accessible.name: Texts.addTypedHint
        }
    }
    GhostButton {
        objectName: "addTyped"
        width: parent.width
        text: Texts.addTyped
        enabled: sheet.idle
        onClicked: sheet.model.addTyped(typed.text)
    }
    KestroSpinner {
        visible: sheet.model.running === "zip" || sheet.model.running === "typed"
        anchors.horizontalCenter: parent.horizontalCenter
    }
    KText {
        objectName: "addError"
        width: parent.width
        visible: sheet.model.error !== ""
        text: sheet.model.error
        color: KS.red
    }

    FileDialog {
        id: picker
        nameFilters: ["Config (*.zip *.conf *.txt *.json)"]
        onAccepted: sheet.model.addFile(selectedFile.toString())
        onRejected: sheet.model.addFile("")
    }
    Connections {
        target: sheet.model
        function onAdded(name) {
            typed.text = ""
            sheet.close()
            sheet.added(name)
        }
    }
}
