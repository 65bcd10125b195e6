// The connect screen: the globe button, the status with timer and speeds, the data left,
// warnings about services, the quick toggles and the server that will be used. Pulling the
// list down refreshes the services.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro

Item {
    id: screen
    objectName: "connectScreen"
    required property ConnectScreenModel model
    readonly property ConnectScreenModel m: screen.model
    // The servers sheet's model; null: the screen's own, made when the sheet first opens
    // (tools hand in one built from samples).
    property ServersScreenModel serversModel: null
    // The "+" button and the servers sheet ask for the add sheet, which the home shell holds.
    signal addRequested()

    Flickable {
        id: flick
        anchors.fill: parent
        // Room below for the navigation bar's raised button.
        contentHeight: column.implicitHeight + 72
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        onDragEnded: if (contentY < -70) screen.m.pullRefresh()

        ColumnLayout {
            id: column
            width: Math.min(screen.width - 32, 520)
            x: (screen.width - width) / 2
            y: 8
            spacing: 12

            TopBar {
                Layout.fillWidth: true
                showAdd: true
                onAddClicked: screen.addRequested()
                // A label, not a button: nothing happens on a tap.
                Rectangle {
                    objectName: "connectedChip"
                    visible: screen.m.connected
                    implicitWidth: chipText.implicitWidth + 20
                    implicitHeight: 36
                    radius: height / 2
                    color: Qt.rgba(KS.ok.r, KS.ok.g, KS.ok.b, KS.darkMode ? 0.18 : 0.12)
                    border.width: 1
                    border.color: Qt.rgba(KS.ok.r, KS.ok.g, KS.ok.b, 0.5)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: chipText.text
                    KText {
                        id: chipText
                        anchors.centerIn: parent
                        text: Texts.connectedChip
                        color: KS.ok
                        font.pixelSize: 13
                        font.weight: Font.Bold
                        wrapMode: Text.NoWrap
                        Accessible.ignored: true
                    }
                }
            }

            // Warnings about services that ran out or run low.
            Repeater {
                model: screen.m.warnings
                delegate: Rectangle {
                    id: warning
                    required property var modelData
                    required property int index
                    objectName: "warning" + index
                    Layout.fillWidth: true
                    implicitHeight: Math.max(44, warningText.implicitHeight + 16)
                    radius: 14
                    color: Qt.rgba(KS.amber.r, KS.amber.g, KS.amber.b, KS.darkMode ? 0.16 : 0.12)
                    border.width: 1
                    border.color: Qt.rgba(KS.amber.r, KS.amber.g, KS.amber.b, 0.5)
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 6
                        spacing: 6
                        KText {
                            id: warningText
                            Layout.fillWidth: true
                            text: warning.modelData.text
                            font.pixelSize: 13
                            font.weight: Font.Medium
                        }
                        GlassButton {
                            objectName: "warningAction" + warning.index
                            text: warning.modelData.action
                            kind: "renew"
                            implicitHeight: 34
                            onClicked: screen.m.warningAction(warning.index)
                        }
                        GlassChip {
                            objectName: "warningClose" + warning.index
                            icon: "cross"
                            accessibleName: Texts.close
                            implicitWidth: 32
                            implicitHeight: 32
                            onClicked: screen.m.dismissWarning(warning.index)
                        }
                    }
                }
            }

            // No active and no finished service.
            SoftCard {
                objectName: "noServiceCard"
                visible: screen.m.noServiceText !== ""
                Layout.fillWidth: true
                Column {
                    width: parent.width
                    spacing: 12
                    KText {
                        width: parent.width
                        text: screen.m.noServiceText
                        horizontalAlignment: Text.AlignHCenter
                        color: KS.muted
                    }
                    GoldButton {
                        objectName: "noServiceBuy"
                        visible: screen.m.noServiceBuy
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: Texts.buyService
                        icon: "cart"
                        onClicked: screen.m.buyRequested()
                    }
                }
            }

            // Where the traffic leaves.
            Rectangle {
                id: exitChip
                objectName: "exitChip"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: column.width
                visible: screen.m.showExit
                implicitWidth: exitRow.implicitWidth + 24
                implicitHeight: 32
                radius: 16
                color: KS.card
                border.width: 1
                border.color: KS.line
                Accessible.role: Accessible.StaticText
                Accessible.name: exitText.text
                Row {
                    id: exitRow
                    anchors.centerIn: parent
                    spacing: 6
                    KText {
                        visible: text !== ""
                        text: screen.m.exitFlag
                        font.pixelSize: 15
                        wrapMode: Text.NoWrap
                        Accessible.ignored: true
                    }
                    KText {
                        id: exitText
                        text: screen.m.exitText
                        width: Math.min(implicitWidth, column.width - 70)
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                        Accessible.ignored: true
                    }
                }
                // A new exit cross-fades in.
                property string key: screen.m.exitFlag + screen.m.exitText
                onKeyChanged: if (!KS.reducedMotion) fade.restart()
                SequentialAnimation {
                    id: fade
                    NumberAnimation { target: exitRow; property: "opacity"; to: 0; duration: 200 }
                    NumberAnimation { target: exitRow; property: "opacity"; to: 1; duration: 200 }
                }
            }

            GlobeButton {
                objectName: "globe"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                size: Math.min(250, column.width)
                connected: screen.m.connected
                connecting: screen.m.connecting
                countryCode: screen.m.globeCountry
                label: screen.m.globeLabel
                Accessible.name: screen.m.statusText
                Accessible.description: screen.m.detailText
                onTapped: screen.m.press()
            }

            KText {
                objectName: "statusLine"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: screen.m.statusText
                color: screen.m.connected ? KS.acc : KS.text
                font.pixelSize: 18
                font.weight: Font.ExtraBold
            }
            KText {
                objectName: "detailLine"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: screen.m.detailText
                color: KS.muted
                font.pixelSize: 14
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
                // Time figures read left to right in every language.
                LayoutMirroring.enabled: false
                textFormat: Text.PlainText
            }

            GhostButton {
                objectName: "cancelConnect"
                visible: screen.m.connecting
                Layout.alignment: Qt.AlignHCenter
                text: Texts.cancelConnect
                icon: "cross"
                implicitHeight: 40
                onClicked: screen.m.press()
            }

            RowLayout {
                objectName: "speeds"
                visible: screen.m.connected
                Layout.fillWidth: true
                spacing: 10
                SpeedPill { icon: "arrow-down"; text: screen.m.downText }
                SpeedPill { icon: "arrow-up"; text: screen.m.upText }
            }

            // The data left on the service.
            ColumnLayout {
                objectName: "dataLeft"
                visible: screen.m.hasData
                Layout.fillWidth: true
                spacing: 6
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 6
                    KIcon {
                        Layout.preferredWidth: 16
                        Layout.preferredHeight: 16
                        name: "data"
                        color: screen.m.dataLow ? KS.amber : KS.muted
                    }
                    KText {
                        text: screen.m.dataText
                        color: screen.m.dataLow ? KS.amber : KS.muted
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        wrapMode: Text.NoWrap
                    }
                }
                Item {
                    visible: screen.m.dataFraction >= 0
                    Layout.fillWidth: true
                    Layout.preferredHeight: 4
                    Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(220, parent.width)
                    height: 4
                    radius: 2
                    color: KS.card2
                    Rectangle {
                        // Fills from the start of the line (mirrored in right-to-left languages).
                        anchors.left: parent.left
                        width: parent.width * Math.max(0, screen.m.dataFraction)
                        height: parent.height
                        radius: 2
                        color: screen.m.dataLow ? KS.amber : KS.acc
                    }
                    }
                }
            }

            // The controller's notice, or the gap it would take.
            Item {
                Layout.fillWidth: true
                implicitHeight: Vpn.notice !== "" ? noticeBox.implicitHeight : 8
                Rectangle {
                    id: noticeBox
                    objectName: "notice"
                    visible: Vpn.notice !== ""
                    width: parent.width
                    implicitHeight: noticeText.implicitHeight + 20
                    radius: 14
                    color: "transparent"
                    border.width: 1
                    border.color: KS.line
                    KText {
                        id: noticeText
                        anchors.centerIn: parent
                        width: parent.width - 24
                        horizontalAlignment: Text.AlignHCenter
                        text: Vpn.notice
                        font.pixelSize: 13
                        color: KS.muted
                    }
                }
            }

            QuickToggles {
                Layout.fillWidth: true
                model: screen.m
            }

            // Measuring and the server that will be used: only with an active service.
            GlassButton {
                objectName: "pingAll"
                visible: screen.m.hasActive
                Layout.alignment: Qt.AlignRight
                kind: "util"
                implicitHeight: 38
                enabled: !Vpn.testing
                busy: Vpn.testing
                icon: "speed"
                text: Vpn.testing ? Texts.testing : Texts.testAll
                onClicked: screen.m.pingAll()
            }
            // The categories of the services; a tab opens the sheet on it.
            CategoryBar {
                objectName: "homeCategories"
                visible: screen.m.hasActive && screen.m.categories.length > 0
                Layout.fillWidth: true
                tabs: screen.m.categories
                current: screen.m.category
                onPicked: (category) => screen.m.pickCategory(category)
            }
            Item {
                visible: screen.m.hasActive && screen.m.categories.length === 0
                Layout.preferredHeight: 4
            }
            SoftCard {
                objectName: "serverRow"
                visible: screen.m.hasActive
                Layout.fillWidth: true
                tappable: true
                highlighted: screen.m.connected
                Accessible.role: Accessible.Button
                Accessible.name: screen.m.rowName + ". " + screen.m.rowSub
                onTapped: screen.m.openServers()

                RowLayout {
                    width: parent.width
                    spacing: 12
                    Rectangle {
                        Layout.preferredWidth: 44
                        Layout.preferredHeight: 44
                        radius: 22
                        color: KS.card2
                        border.width: screen.m.connected ? 2 : 1
                        border.color: screen.m.connected ? KS.acc : KS.line
                        Rectangle {
                            // The glow of the connected server.
                            z: -1
                            visible: screen.m.connected
                            anchors.centerIn: parent
                            width: parent.width + 10
                            height: width
                            radius: width / 2
                            color: KS.glow
                            opacity: 0.6
                        }
                        KText {
                            anchors.centerIn: parent
                            text: screen.m.rowFlag
                            font.pixelSize: 20
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        KText {
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: screen.m.rowCategory
                            color: KS.acc
                            font.pixelSize: 11
                            font.weight: Font.Bold
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                        KText {
                            Layout.fillWidth: true
                            text: screen.m.rowName
                            font.pixelSize: 15
                            font.weight: Font.Bold
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                        KText {
                            Layout.fillWidth: true
                            text: screen.m.rowSub
                            color: KS.muted
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                    }
                    PingChip {
                        visible: screen.m.rowPingShown
                        ms: screen.m.rowPing
                        highlighted: screen.m.connected
                    }
                    KIcon {
                        Layout.preferredWidth: 16
                        Layout.preferredHeight: 16
                        name: "chevron"
                        color: KS.muted
                        rotation: Lang.rtl ? 180 : 0
                    }
                }
            }

            // The product's website.
            KText {
                objectName: "website"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                text: screen.m.website
                color: KS.acc
                font.pixelSize: 13
                font.underline: true
                wrapMode: Text.NoWrap
                Accessible.role: Accessible.Link
                Accessible.onPressAction: screen.m.openWebsite()
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: screen.m.openWebsite()
                }
            }
        }
    }

    HelperDialog {
        model: screen.m.serviceDialog
    }

    Loader {
        id: serversSheet
        active: false
        sourceComponent: ServersSheet {
            model: screen.serversModel !== null ? screen.serversModel : Screens.serversSheet()
            updateCard: Component { UpdateCard { } }
        }
        function show() {
            active = true
            item.open()
        }
    }
    Connections {
        target: screen.m
        function onServersRequested() { serversSheet.show() }
    }
    Connections {
        target: serversSheet.item ? serversSheet.item.model : null
        function onTabRequested(index) { screen.m.tabRequested(index) }
        function onBuyRequested() {
            serversSheet.item.close()
            screen.m.buyRequested()
        }
        function onImportRequested() {
            serversSheet.item.close()
            screen.addRequested()
        }
    }

    component SpeedPill: Rectangle {
        id: pill
        property string icon
        property string text
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 40
        radius: 20
        color: KS.card
        border.width: 1
        border.color: KS.line
        Accessible.role: Accessible.StaticText
        Accessible.name: pill.text
        Row {
            anchors.centerIn: parent
            spacing: 6
            KIcon {
                anchors.verticalCenter: parent.verticalCenter
                width: 16
                height: 16
                name: pill.icon
                color: KS.acc
            }
            KText {
                anchors.verticalCenter: parent.verticalCenter
                text: pill.text
                font.pixelSize: 13
                font.weight: Font.Medium
                wrapMode: Text.NoWrap
                // Figures and units read left to right in every language.
                LayoutMirroring.enabled: false
                Accessible.ignored: true
            }
        }
    }

    Component.onCompleted: screen.m.start()
    Component.onDestruction: screen.m.hide()
}
