// Where to pay for a renewal when both are possible: the Kestro site or the Telegram bot.
import QtQuick
import QtQuick.Controls
import Kestro

Sheet {
    id: sheet
    objectName: "renewSheet"
    required property Renew model
    title: sheet.model.title

    property bool shown: sheet.model.open
    onShownChanged: shown ? sheet.open() : sheet.close()
    Component.onCompleted: if (shown) sheet.open()
    onClosed: sheet.model.dismiss()

    KText {
        width: parent.width
        text: sheet.model.title
        font.pixelSize: 20
        font.weight: Font.ExtraBold
        Accessible.role: Accessible.Heading
    }
    KText {
        width: parent.width
        text: Texts.renewInfo
        color: KS.muted
    }
    GoldButton {
        objectName: "renewOnSite"
        width: parent.width
        icon: "globe"
        text: Texts.renewOnSite
        onClicked: sheet.model.onSite()
    }
    GhostButton {
        objectName: "renewInBot"
        width: parent.width
        icon: "send"
        text: Texts.renewInBot
        onClicked: sheet.model.inBot()
    }
}
