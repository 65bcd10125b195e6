// The buy sheet: where a service can be bought; the one bought shows up in the app at once.
import QtQuick
import QtQuick.Controls
import Kestro

Sheet {
    id: sheet
    objectName: "buySheet"
    title: Texts.buyService
    required property HomeShellModel model

    KText {
        width: parent.width
        text: Texts.buyService
        font.pixelSize: 20
        font.weight: Font.ExtraBold
        Accessible.role: Accessible.Heading
    }
    KText {
        width: parent.width
        text: Texts.buyInfo
        color: KS.muted
    }
    GoldButton {
        objectName: "buyOnSite"
        width: parent.width
        icon: "globe"
        text: Texts.buyOnSite
        onClicked: {
            sheet.close()
            sheet.model.buyOnSite()
        }
    }
    GhostButton {
        objectName: "buyInBot"
        width: parent.width
        icon: "send"
        text: Texts.buyInBot
        onClicked: {
            sheet.close()
            sheet.model.buyInBot()
        }
    }
}
