// The connection-service dialog: full VPN failed because the service is missing or stuck.
// Install (or repair) it, or connect in proxy-only mode. It opens and closes with its model.
import QtQuick
import QtQuick.Controls
import Kestro

KDialog {
    id: dialog
    objectName: "helperDialog"
    required property ServiceDialog model

    title: dialog.model.title
    closePolicy: Popup.CloseOnEscape
    onClosed: dialog.model.dismiss()

    // Follows the model: a dialog answered elsewhere (or replaced by a newer one) closes.
    property bool shown: dialog.model.open
    onShownChanged: shown ? dialog.open() : dialog.close()
    Component.onCompleted: if (shown) dialog.open()

    KText {
        width: parent.width
        text: dialog.model.body
        color: KS.muted
    }

    buttons: [
        DialogBtn {
            objectName: "helperProxy"
            text: dialog.model.proxyText
            width: dialog.availableWidth
            dialogKind: "cancel"
            icon: "globe"
            onClicked: dialog.model.answer("proxy")
        },
        DialogBtn {
            objectName: "helperInstall"
            text: dialog.model.installText
            width: dialog.availableWidth
            dialogKind: "ok"
            icon: "shield"
            onClicked: dialog.model.answer("install")
        }
    ]
}
