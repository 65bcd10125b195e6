// One row of the servers screen's list: a header, the automatic card, a service card's head, a
// server tile inside an open card, an empty or inactive card, the import button or the waiting
// mark. An open card is drawn across its rows: its head has the top corners, its last tile the
// bottom ones, so the list stays one flat list that changes one row at a time.
import QtQuick
import QtQuick.Layouts
import Kestro

Item {
    id: row
    required property ServersScreenModel screenModel
    required property string kind
    required property string rowKey
    required property var serviceId
    required property string link
    required property string icon
    required property string title
    required property string subtitle
    required property string chip
    required property string tone
    required property string action
    required property var ping
    required property int bars
    required property bool selected
    required property bool connected
    required property bool expanded
    required property bool wireguard
    required property bool fastest
    required property bool last
    required property bool importButton

    readonly property real contentWidth: Math.min(width - 32, 520)
    readonly property real side: (width - contentWidth) / 2
    // The frame of an open card: the accent, or the success colour when connected through it.
    readonly property color frame: tone === "ok" ? KS.ok : KS.acc
    readonly property real gap: 10

    objectName: "row-" + rowKey
    implicitHeight: loader.item ? loader.item.implicitHeight : 0

    Loader {
        id: loader
        x: row.side
        width: row.contentWidth
        sourceComponent: {
            switch (row.kind) {
            case "header": return header
            case "note": return note
            case "auto": return automatic
            case "service": return card
            case "server": return tile
            case "serversEmpty": return serversEmpty
            case "empty": return empty
            case "import": return importRow
            case "inactive": return inactive
            case "waiting": return waiting
            }
            return null
        }
    }

    // A slice of a card: its background drawn past the slice's edges that continue into the
    // next row or come from the one before, so only the card's outer corners are round.
    component CardSlice: Item {
        id: slice
        property bool roundTop: true
        property bool roundBottom: true
        property bool highlighted: false
        property bool strong: false
        default property alias content: inner.data
        property real padTop: roundTop ? 10 : 2
        property real padBottom: roundBottom ? 10 : 2
        implicitHeight: inner.childrenRect.height + padTop + padBottom + (roundBottom ? row.gap : 0)
        clip: true
        Rectangle {
            x: 0
            width: parent.width
            y: slice.roundTop ? 0 : -30
            height: parent.height - (slice.roundBottom ? row.gap : 0) + (slice.roundTop ? 0 : 30) + (slice.roundBottom ? 0 : 30)
            radius: 18
            color: slice.highlighted ? Qt.rgba(row.frame.r, row.frame.g, row.frame.b, KS.darkMode ? 0.13 : 0.09) : KS.card
            border.width: slice.highlighted && slice.strong ? 1.5 : 1
            border.color: slice.highlighted ? row.frame : KS.line
        }
        Item {
            id: inner
            x: 12
            y: slice.padTop
            width: parent.width - 24
            height: childrenRect.height
        }
    }

    Component {
        id: header
        Item {
            implicitHeight: 48
            RowLayout {
                anchors.fill: parent
                anchors.bottomMargin: 6
                KText {
                    Layout.fillWidth: true
                    text: row.title
                    font.pixelSize: 15
                    font.weight: Font.ExtraBold
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    Accessible.role: Accessible.Heading
                }
                GlassButton {
                    objectName: "pingAll"
                    kind: "util"
                    implicitHeight: 36
                    enabled: row.screenModel.canPingAll
                    busy: row.screenModel.testing
                    icon: "speed"
                    text: row.screenModel.testing ? Texts.testing : Texts.testAll
                    onClicked: row.screenModel.pingAll()
                }
            }
        }
    }

    Component {
        id: note
        Item {
            implicitHeight: noteText.implicitHeight + row.gap + 4
            KText {
                id: noteText
                width: parent.width
                text: row.title
                color: KS.muted
                font.pixelSize: 12
            }
        }
    }

    Component {
        id: automatic
        CardSlice {
            highlighted: row.selected
            Item {
                width: parent.width
                height: 48
                activeFocusOnTab: true
                Accessible.role: Accessible.RadioButton
                Accessible.name: row.title
                Accessible.description: row.subtitle
                Accessible.checkable: true
                Accessible.checked: row.selected
                Accessible.onPressAction: row.screenModel.tapAutomatic()
                Keys.onReturnPressed: row.screenModel.tapAutomatic()
                Keys.onSpacePressed: row.screenModel.tapAutomatic()
                RowLayout {
                    anchors.fill: parent
                    spacing: 12
                    Rectangle {
                        Layout.preferredWidth: 40
                        Layout.preferredHeight: 40
                        radius: 20
                        color: KS.card2
                        border.width: 1
                        border.color: row.selected ? KS.acc : KS.line
                        KText {
                            anchors.centerIn: parent
                            text: row.icon
                            font.pixelSize: 18
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        KText {
                            Layout.fillWidth: true
                            text: row.title
                            font.pixelSize: 15
                            font.weight: Font.Bold
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                        KText {
                            Layout.fillWidth: true
                            text: row.subtitle
                            color: KS.muted
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                    }
                    KIcon {
                        visible: row.selected
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 20
                        name: "check"
                        color: KS.acc
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: row.screenModel.tapAutomatic()
                }
            }
        }
    }

    Component {
        id: card
        CardSlice {
            roundTop: true
            roundBottom: !row.expanded
            highlighted: row.selected
            strong: row.connected
            padBottom: row.expanded ? 6 : 10
            Item {
                width: parent.width
                height: 48
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: row.title
                Accessible.description: row.subtitle
                Accessible.onPressAction: row.screenModel.tapCard(row.serviceId)
                Keys.onReturnPressed: row.screenModel.tapCard(row.serviceId)
                Keys.onSpacePressed: row.screenModel.tapCard(row.serviceId)
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: row.screenModel.tapCard(row.serviceId)
                }
                RowLayout {
                    anchors.fill: parent
                    spacing: 10
                    KText {
                        text: row.icon
                        font.pixelSize: 22
                        wrapMode: Text.NoWrap
                        Accessible.ignored: true
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 6
                            KText {
                                Layout.fillWidth: true
                                // Its own width at most (a pixel spare: emoji widths round up).
                                Layout.maximumWidth: implicitWidth + 1
                                text: row.title
                                font.pixelSize: 15
                                font.weight: Font.ExtraBold
                                elide: Text.ElideRight
                                wrapMode: Text.NoWrap
                                Accessible.ignored: true
                            }
                            Row {
                                id: connectedChip
                                visible: row.connected
                                spacing: 4
                                Rectangle {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 8
                                    height: 8
                                    radius: 4
                                    color: KS.ok
                                }
                                KText {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: Texts.connectedChip
                                    color: KS.ok
                                    font.pixelSize: 12
                                    font.weight: Font.Bold
                                    wrapMode: Text.NoWrap
                                    Accessible.ignored: true
                                }
                            }
                            Item { Layout.fillWidth: true }
                        }
                        KText {
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: row.subtitle
                            color: KS.muted
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                    }
                    GlassChip {
                        objectName: "deleteService"
                        visible: row.wireguard
                        icon: "trash"
                        tint: KS.red
                        implicitWidth: 32
                        implicitHeight: 32
                        accessibleName: Texts.delete_
                        onClicked: row.screenModel.askDelete(row.serviceId)
                    }
                    KIcon {
                        Layout.preferredWidth: 16
                        Layout.preferredHeight: 16
                        name: "chevron"
                        color: KS.muted
                        // Down while folded, up while open: half a turn.
                        rotation: row.expanded ? 270 : 90
                        Behavior on rotation {
                            enabled: !KS.reducedMotion
                            NumberAnimation { duration: 280; easing.type: Easing.InOutCubic }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: tile
        CardSlice {
            roundTop: false
            roundBottom: row.last
            highlighted: true
            strong: row.tone === "ok"
            padTop: 3
            padBottom: row.last ? 10 : 3
            Rectangle {
                id: face
                width: parent.width
                height: Math.max(52, line.implicitHeight + 16)
                radius: 14
                color: row.selected ? Qt.rgba(KS.acc.r, KS.acc.g, KS.acc.b, KS.darkMode ? 0.18 : 0.12) : KS.card2
                border.width: row.selected ? 1.5 : 1
                border.color: row.selected ? KS.acc : KS.line
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: row.title
                Accessible.description: row.subtitle !== "" ? row.subtitle : (row.wireguard ? Texts.ready : PingStyle.text(row.ping))
                Accessible.onPressAction: row.screenModel.tapServer(row.link)
                Keys.onReturnPressed: row.screenModel.tapServer(row.link)
                Keys.onSpacePressed: row.screenModel.tapServer(row.link)
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: row.screenModel.tapServer(row.link)
                }
                RowLayout {
                    id: line
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 8
                    spacing: 8
                    KText {
                        text: row.icon
                        font.pixelSize: 20
                        wrapMode: Text.NoWrap
                        Accessible.ignored: true
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        KText {
                            Layout.fillWidth: true
                            text: row.title
                            font.pixelSize: 14
                            font.weight: row.selected ? Font.ExtraBold : Font.Medium
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                        KText {
                            Layout.fillWidth: true
                            visible: row.subtitle !== ""
                            text: row.subtitle
                            color: KS.muted
                            font.pixelSize: 11
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                    }
                    KIcon {
                        visible: row.connected
                        Layout.preferredWidth: 16
                        Layout.preferredHeight: 16
                        name: "bolt"
                        color: KS.ok
                    }
                    PingChip {
                        visible: !row.wireguard
                        ms: row.ping
                        highlighted: row.fastest
                        Accessible.ignored: true
                    }
                    Rectangle {
                        visible: row.wireguard
                        implicitWidth: readyText.implicitWidth + 16
                        implicitHeight: 24
                        radius: 12
                        color: Qt.rgba(KS.ok.r, KS.ok.g, KS.ok.b, KS.darkMode ? 0.20 : 0.14)
                        KText {
                            id: readyText
                            anchors.centerIn: parent
                            text: Texts.ready
                            color: KS.ok
                            font.pixelSize: 12
                            font.weight: Font.Bold
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                    }
                    SignalBars {
                        visible: !row.wireguard
                        lit: row.bars
                    }
                    // Connect now: a check on the connected server.
                    Rectangle {
                        id: connectNow
                        objectName: "connectNow"
                        implicitWidth: row.connected ? 32 : connectText.implicitWidth + 20
                        implicitHeight: 30
                        radius: 15
                        color: row.connected ? Qt.rgba(KS.ok.r, KS.ok.g, KS.ok.b, 0.16) : Qt.rgba(KS.acc.r, KS.acc.g, KS.acc.b, KS.darkMode ? 0.22 : 0.12)
                        border.width: 1
                        border.color: row.connected ? Qt.rgba(KS.ok.r, KS.ok.g, KS.ok.b, 0.5) : Qt.rgba(KS.acc.r, KS.acc.g, KS.acc.b, 0.5)
                        activeFocusOnTab: !row.connected
                        Accessible.role: Accessible.Button
                        Accessible.name: row.connected ? Texts.connectedChip : Texts.connect
                        Accessible.description: row.title
                        Accessible.onPressAction: if (!row.connected) row.screenModel.connectNow(row.link)
                        Keys.onReturnPressed: if (!row.connected) row.screenModel.connectNow(row.link)
                        KText {
                            id: connectText
                            visible: !row.connected
                            anchors.centerIn: parent
                            text: Texts.connect
                            color: KS.acc
                            font.pixelSize: 12
                            font.weight: Font.Bold
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                        KIcon {
                            visible: row.connected
                            anchors.centerIn: parent
                            width: 16
                            height: 16
                            name: "check"
                            color: KS.ok
                        }
                        MouseArea {
                            anchors.fill: parent
                            enabled: !row.connected
                            cursorShape: Qt.PointingHandCursor
                            onClicked: row.screenModel.connectNow(row.link)
                        }
                    }
                }
            }
        }
    }

    Component {
        id: serversEmpty
        CardSlice {
            roundTop: false
            roundBottom: true
            highlighted: true
            padTop: 8
            KText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: row.subtitle
                color: KS.muted
                font.pixelSize: 13
            }
        }
    }

    Component {
        id: empty
        CardSlice {
            padTop: 22
            padBottom: 22
            Column {
                width: parent.width
                spacing: 12
                KText {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: row.icon
                    font.pixelSize: 36
                    wrapMode: Text.NoWrap
                    Accessible.ignored: true
                }
                KText {
                    visible: row.title !== ""
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: row.title
                    font.pixelSize: 16
                    font.weight: Font.ExtraBold
                    Accessible.role: Accessible.Heading
                }
                KText {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: row.subtitle
                    color: KS.muted
                }
                GoldButton {
                    objectName: "emptyAction"
                    visible: row.action !== ""
                    anchors.horizontalCenter: parent.horizontalCenter
                    icon: "cart"
                    text: row.action
                    onClicked: row.screenModel.buy()
                }
                ImportButton {
                    visible: row.importButton
                    width: parent.width
                    onClicked: row.screenModel.openImport()
                }
            }
        }
    }

    Component {
        id: importRow
        Item {
            implicitHeight: button.implicitHeight + row.gap
            ImportButton {
                id: button
                width: parent.width
                onClicked: row.screenModel.openImport()
            }
        }
    }

    Component {
        id: inactive
        CardSlice {
            RowLayout {
                width: parent.width
                spacing: 10
                KText {
                    text: row.icon
                    font.pixelSize: 22
                    wrapMode: Text.NoWrap
                    opacity: 0.7
                    Accessible.ignored: true
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    KText {
                        Layout.fillWidth: true
                        text: row.title
                        font.pixelSize: 15
                        font.weight: Font.Bold
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                    }
                    KText {
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: row.subtitle
                        color: KS.muted
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                    }
                    Rectangle {
                        readonly property color chipTone: row.tone === "err" ? KS.red : (row.tone === "warn" ? KS.amber : KS.muted)
                        implicitWidth: chipText.implicitWidth + 16
                        implicitHeight: 22
                        radius: 11
                        color: Qt.rgba(chipTone.r, chipTone.g, chipTone.b, KS.darkMode ? 0.20 : 0.13)
                        KText {
                            id: chipText
                            anchors.centerIn: parent
                            text: row.chip
                            color: parent.chipTone
                            font.pixelSize: 11
                            font.weight: Font.Bold
                            wrapMode: Text.NoWrap
                        }
                    }
                }
                GlassButton {
                    objectName: "renew"
                    visible: row.action !== ""
                    kind: "renew"
                    implicitHeight: 36
                    text: row.action
                    onClicked: row.screenModel.renew(row.serviceId)
                }
            }
        }
    }

    Component {
        id: waiting
        Item {
            implicitHeight: 56
            KestroSpinner {
                anchors.centerIn: parent
                width: 32
                height: 32
            }
        }
    }
}
