// One card of the services screen: a service of the account (ring of the data left, usage,
// time and status, its actions), a local config (rename, delete), or a placeholder while the
// first list loads.
import QtQuick
import QtQuick.Layouts
import Kestro

Item {
    id: card
    required property ServicesScreenModel screenModel
    required property string kind
    required property string cardKey
    required property var serviceId
    required property string name
    required property string type
    required property string icon
    required property string subtitle
    required property real ring
    required property string ringValue
    required property string ringCaption
    required property string used
    required property string time
    required property string status
    required property string statusTone
    required property bool selected
    required property bool tappable
    required property bool finished
    required property bool renew
    required property bool hasLink
    required property bool wireguard

    readonly property real contentWidth: Math.min(width - 32, 520)
    objectName: "card-" + cardKey
    implicitHeight: loader.item ? loader.item.implicitHeight + 12 : 0

    Loader {
        id: loader
        x: (card.width - card.contentWidth) / 2
        width: card.contentWidth
        sourceComponent: card.kind === "service" ? service : (card.kind === "local" ? local : placeholder)
    }

    function toneColor(tone) {
        return tone === "ok" ? KS.ok : (tone === "warn" ? KS.amber : (tone === "err" ? KS.red : KS.muted))
    }

    component Kv: Rectangle {
        id: kv
        property string label
        property string value
        property color valueColor: KS.text
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: kvColumn.implicitHeight + 12
        radius: 12
        color: KS.card2
        border.width: 1
        border.color: KS.line
        Accessible.role: Accessible.StaticText
        Accessible.name: kv.label + ": " + kv.value
        Column {
            id: kvColumn
            anchors.centerIn: parent
            width: parent.width - 12
            spacing: 1
            KText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: kv.label
                color: KS.muted
                font.pixelSize: 11
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                Accessible.ignored: true
            }
            KText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: kv.value
                color: kv.valueColor
                font.pixelSize: 13
                font.weight: Font.Bold
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }
    }

    Component {
        id: placeholder
        Rectangle {
            implicitHeight: 150
            radius: 18
            color: KS.card
            border.width: 1
            border.color: KS.line
            Accessible.role: Accessible.Animation
            Accessible.name: Texts.loading
            Column {
                x: 16
                y: 18
                width: parent.width - 32
                spacing: 12
                Repeater {
                    model: [0.55, 0.85, 0.7]
                    Rectangle {
                        required property var modelData
                        width: parent.width * modelData
                        height: 14
                        radius: 7
                        color: KS.card2
                    }
                }
            }
            // The shimmer, once every 1500 ms.
            SequentialAnimation on opacity {
                running: Window.window !== null && Window.window.visible && !KS.reducedMotion
                loops: Animation.Infinite
                NumberAnimation { from: 1; to: 0.55; duration: 750; easing.type: Easing.InOutSine }
                NumberAnimation { from: 0.55; to: 1; duration: 750; easing.type: Easing.InOutSine }
            }
        }
    }

    Component {
        id: service
        SoftCard {
            tappable: card.tappable
            highlighted: card.selected
            Accessible.role: Accessible.Button
            Accessible.name: card.name
            Accessible.description: card.status
            Accessible.onPressAction: if (card.tappable) card.screenModel.tapCard(card.serviceId)
            onTapped: card.screenModel.tapCard(card.serviceId)
            ColumnLayout {
                width: parent.width
                spacing: 10
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    KText {
                        Layout.fillWidth: true
                        text: card.name
                        font.pixelSize: 16
                        font.weight: Font.ExtraBold
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                        Accessible.ignored: true
                    }
                    Rectangle {
                        visible: card.type !== ""
                        Layout.maximumWidth: 150
                        implicitWidth: typeText.implicitWidth + 16
                        implicitHeight: 24
                        radius: 12
                        color: KS.card2
                        border.width: 1
                        border.color: KS.line
                        KText {
                            id: typeText
                            anchors.centerIn: parent
                            width: Math.min(implicitWidth, parent.width - 16)
                            text: card.type
                            color: KS.muted
                            font.pixelSize: 11
                            font.weight: Font.Bold
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                        }
                    }
                    GlassChip {
                        objectName: "deleteService"
                        visible: card.wireguard
                        icon: "trash"
                        tint: KS.red
                        implicitWidth: 32
                        implicitHeight: 32
                        accessibleName: Texts.delete_
                        onClicked: card.screenModel.askDelete(card.serviceId)
                    }
                }
                KText {
                    visible: card.selected
                    Layout.fillWidth: true
                    text: Texts.selectedForConnect
                    color: KS.acc
                    font.pixelSize: 12
                    font.weight: Font.Bold
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    DataRing {
                        fraction: card.ring
                        value: card.ringValue
                        caption: card.ringCaption
                        tone: card.ring >= 0 && card.ring < 0.1 ? KS.amber : KS.acc
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Kv { label: Texts.usage; value: card.used }
                        Kv { label: Texts.time; value: card.time }
                        Kv { label: Texts.status; value: card.status; valueColor: card.toneColor(card.statusTone) }
                    }
                }
                KText {
                    visible: card.finished
                    Layout.fillWidth: true
                    text: Texts.finishedRenewInfo
                    color: KS.red
                    font.pixelSize: 12
                }
                GlassButton {
                    objectName: "renewService"
                    visible: card.renew
                    Layout.fillWidth: true
                    kind: "renew"
                    implicitHeight: 42
                    text: Texts.renewService
                    onClicked: card.screenModel.renew(card.serviceId)
                }
                RowLayout {
                    visible: card.hasLink
                    Layout.fillWidth: true
                    spacing: 8
                    GlassButton {
                        objectName: "copyLink"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        kind: "util"
                        implicitHeight: 40
                        icon: "copy"
                        text: Texts.copyLink
                        onClicked: card.screenModel.copyLink(card.serviceId)
                    }
                    GlassButton {
                        objectName: "qrCode"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        kind: "util"
                        implicitHeight: 40
                        icon: "link"
                        text: Texts.qrCode
                        onClicked: card.screenModel.openDetails(card.serviceId)
                    }
                }
            }
        }
    }

    Component {
        id: local
        SoftCard {
            tappable: true
            highlighted: card.selected
            Accessible.role: Accessible.Button
            Accessible.name: card.name
            Accessible.description: card.subtitle
            Accessible.onPressAction: card.screenModel.tapCard(card.serviceId)
            onTapped: card.screenModel.tapCard(card.serviceId)
            ColumnLayout {
                width: parent.width
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    KIcon {
                        Layout.preferredWidth: 22
                        Layout.preferredHeight: 22
                        name: card.icon
                        color: card.selected ? KS.acc : KS.muted
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        KText {
                            Layout.fillWidth: true
                            text: card.name
                            font.pixelSize: 15
                            font.weight: Font.Bold
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                        KText {
                            Layout.fillWidth: true
                            text: card.subtitle
                            color: KS.muted
                            font.pixelSize: 12
                            Accessible.ignored: true
                        }
                    }
                    GlassChip {
                        objectName: "renameConfig"
                        icon: "pencil"
                        implicitWidth: 32
                        implicitHeight: 32
                        accessibleName: Texts.rename
                        onClicked: card.screenModel.askRename(card.serviceId)
                    }
                    GlassChip {
                        objectName: "deleteConfig"
                        icon: "trash"
                        tint: KS.red
                        implicitWidth: 32
                        implicitHeight: 32
                        accessibleName: Texts.delete_
                        onClicked: card.screenModel.askDelete(card.serviceId)
                    }
                }
                KText {
                    visible: card.selected
                    Layout.fillWidth: true
                    text: Texts.selectedForConnect
                    color: KS.acc
                    font.pixelSize: 12
                    font.weight: Font.Bold
                }
                RowLayout {
                    visible: card.hasLink
                    Layout.fillWidth: true
                    spacing: 8
                    GlassButton {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        kind: "util"
                        implicitHeight: 38
                        icon: "copy"
                        text: Texts.copyLink
                        onClicked: card.screenModel.copyLink(card.serviceId)
                    }
                    GlassButton {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        kind: "util"
                        implicitHeight: 38
                        icon: "link"
                        text: Texts.qrCode
                        onClicked: card.screenModel.openDetails(card.serviceId)
                    }
                }
            }
        }
    }
}
