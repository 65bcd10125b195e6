// The offer of a downloaded update: "A new version is ready" with the version and its change
// log, "Later" and "Update". A forced offer (a build no longer supported) has no "Later" and
// cannot be closed by tapping outside or going back.
import QtQuick
import QtQuick.Controls
import Kestro

KDialog {
    id: dialog
    objectName: "updateDialog"
    required property UpdateOffer model

    title: dialog.model.title
    closePolicy: dialog.model.forced ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    onClosed: if (dialog.model.open) dialog.model.dismissed()

    property bool shown: dialog.model.open
    onShownChanged: shown ? dialog.open() : dialog.close()
    Component.onCompleted: if (shown) dialog.open()

    Flickable {
        id: scroller
        width: parent.width
        height: Math.min(column.implicitHeight, 300)
        contentHeight: column.implicitHeight
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: scroller.interactive ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
        Column {
            id: column
            width: scroller.width
            spacing: 8
            KText {
                visible: text !== ""
                width: parent.width
                text: dialog.model.version
                font.weight: Font.Bold
            }
            KText {
                visible: text !== ""
                width: parent.width
                text: dialog.model.changelog
                color: KS.muted
            }
            KText {
                visible: text !== ""
                width: parent.width
                text: dialog.model.unsupported
                color: KS.amber
                font.weight: Font.DemiBold
            }
        }
    }

    buttons: [
        DialogBtn {
            objectName: "updateLater"
            visible: !dialog.model.forced
            text: Texts.later
            dialogKind: "cancel"
            width: (dialog.availableWidth - 8) / 2
            onClicked: dialog.model.later()
        },
        DialogBtn {
            objectName: "updateNow"
            text: Texts.updateButton
            icon: ""  // the label has its own
            width: dialog.model.forced ? dialog.availableWidth : (dialog.availableWidth - 8) / 2
            onClicked: dialog.model.update()
        }
    ]
}
