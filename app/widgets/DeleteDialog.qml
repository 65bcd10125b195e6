// "Delete config": asks before a config leaves this device (a local config, or a WireGuard
// service of the account, which is hidden until it changes). `confirmed` carries the id.
import QtQuick
import Kestro

KDialog {
    id: dialog
    property var configId
    property string configName
    signal confirmed(var id)
    title: Texts.deleteConfigTitle

    function ask(id, name) {
        configId = id
        configName = name
        open()
    }

    KText {
        width: parent.width
        // The name set apart, so that a Latin name keeps its place in a Persian sentence.
        text: Texts.deleteConfigAsk("\u2068" + dialog.configName + "\u2069")
    }
    buttons: [
        DialogBtn { dialogKind: "cancel"; text: Texts.cancel; onClicked: dialog.close() },
        DialogBtn { dialogKind: "danger"; text: Texts.delete_; onClicked: { dialog.close(); dialog.confirmed(dialog.configId) } }
    ]
}
