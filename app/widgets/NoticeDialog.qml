// A notice of the backend in the app: its title in bold, its text (scrollable), "Open" when
// it carries a link that may be opened, and "OK". Several notices come one after another.
import QtQuick
import QtQuick.Controls
import Kestro

KDialog {
    id: dialog
    objectName: "noticeDialog"
    required property NoticeQueue model

    title: dialog.model.title
    closePolicy: Popup.CloseOnEscape
    onClosed: if (dialog.model.open) dialog.model.ok()

    // Follows the model: the next notice reopens it.
    property bool shown: dialog.model.open
    onShownChanged: shown ? dialog.open() : dialog.close()
    Component.onCompleted: if (shown) dialog.open()

    Flickable {
        id: scroller
        width: parent.width
        height: Math.min(bodyText.implicitHeight, 320)
        contentHeight: bodyText.implicitHeight
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: scroller.interactive ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
        KText {
            id: bodyText
            width: scroller.width
            text: dialog.model.body
            color: KS.muted
        }
    }

    buttons: [
        DialogBtn {
            objectName: "noticeOk"
            text: Texts.ok
            icon: "check"
            dialogKind: dialog.model.canOpen ? "cancel" : "ok"
            width: dialog.model.canOpen ? (dialog.availableWidth - 8) / 2 : dialog.availableWidth
            onClicked: dialog.model.ok()
        },
        DialogBtn {
            objectName: "noticeOpen"
            visible: dialog.model.canOpen
            text: Texts.open
            icon: "link"
            width: (dialog.availableWidth - 8) / 2
            onClicked: dialog.model.openLink()
        }
    ]
}
