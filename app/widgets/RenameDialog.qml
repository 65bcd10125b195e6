// "Rename": a field with the config's name, at most 40 characters typed. `confirmed` carries
// the id and the text; the model decides whether it is a change.
import QtQuick
import Kestro

KDialog {
    id: dialog
    property var configId
    signal confirmed(var id, string name)
    title: Texts.rename

    function ask(id, name) {
        configId = id
        // At most 40 characters are typed; a longer name from an import is shown whole, not
        // cut (confirming it untouched must not rename it).
        field.maximumLength = Math.max(40, name.length)
        field.text = name
        open()
        field.forceActiveFocus()
    }

    KTextField {
        id: field
        objectName: "renameField"
        width: parent.width
        label: Texts.configName
    }
    buttons: [
        DialogBtn { dialogKind: "cancel"; text: Texts.cancel; onClicked: dialog.close() },
        DialogBtn { dialogKind: "ok"; text: Texts.confirm; onClicked: { dialog.close(); dialog.confirmed(dialog.configId, field.text) } }
    ]
}
