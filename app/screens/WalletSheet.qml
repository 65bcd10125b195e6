// The wallet's top-up sheet: the balance, four preset amounts or one typed, then the site's
// top-up page or the bot.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro

Sheet {
    id: sheet
    objectName: "walletSheet"
    title: Texts.walletTopUp
    scrollable: true
    required property WalletSheetModel model

    onClosed: sheet.model.closed()

    KText {
        width: parent.width
        text: Texts.walletTopUp
        font.pixelSize: 20
        font.weight: Font.ExtraBold
        Accessible.role: Accessible.Heading
    }
    Rectangle {
        width: parent.width
        height: balanceRow.implicitHeight + 24
        radius: 16
        color: KS.card2
        border.width: 1
        border.color: KS.line
        RowLayout {
            id: balanceRow
            anchors.fill: parent
            anchors.margins: 12
            KText {
                Layout.fillWidth: true
                text: Texts.walletBalance
                color: KS.muted
            }
            KText {
                objectName: "walletBalance"
                text: sheet.model.balanceText
                font.pixelSize: 17
                font.weight: Font.ExtraBold
                color: KS.acc
                wrapMode: Text.NoWrap
            }
        }
    }
    KText {
        width: parent.width
        text: Texts.walletPickAmount
        color: KS.muted
    }
    Grid {
        width: parent.width
        columns: 2
        spacing: 10
        Repeater {
            model: sheet.model.presets
            delegate: SoftCard {
                required property var modelData
                required property int index
                objectName: "preset" + index
                width: (parent.width - 10) / 2
                padding: 12
                tappable: true
                highlighted: modelData.picked
                activeFocusOnTab: true
                Accessible.role: Accessible.RadioButton
                Accessible.name: modelData.amount
                Accessible.checkable: true
                Accessible.checked: modelData.picked
                Accessible.onPressAction: tapped()
                Keys.onSpacePressed: tapped()
                onTapped: sheet.model.pick(index)
                KText {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: modelData.amount
                    font.weight: Font.Bold
                    color: modelData.picked ? KS.acc : KS.text
                    wrapMode: Text.NoWrap
                    Accessible.ignored: true
                }
            }
        }
    }
    KTextField {
        objectName: "walletCustom"
        width: parent.width
        label: Texts.walletCustomAmount
        latin: true
        inputMethodHints: Qt.ImhDigitsOnly
        text: sheet.model.custom
        onEdited: sheet.model.custom = text
        onAccepted: sheet.model.topUp()
    }
    GoldButton {
        objectName: "walletTopUp"
        width: parent.width
        icon: "wallet"
        text: Texts.walletTopUp
        busy: sheet.model.busy
        enabled: !sheet.model.busy
        onClicked: sheet.model.topUp()
    }
    GhostButton {
        objectName: "walletTopUpInBot"
        width: parent.width
        icon: "send"
        text: Texts.walletTopUpInBot
        onClicked: sheet.model.topUpInBot()
    }
    KText {
        objectName: "walletError"
        visible: sheet.model.error !== ""
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: sheet.model.error
        color: KS.amber
        Accessible.role: Accessible.AlertMessage
    }

    Connections {
        target: sheet.model
        function onCloseRequested() { sheet.close() }
    }
}
