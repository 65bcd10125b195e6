// The account tab: the profile, linked accounts, the theme, the desktop settings, the wallet,
// buying, the ways to reach us, signing out, and the about line.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro

Item {
    id: screen
    objectName: "accountScreen"
    required property AccountModel model

    Flickable {
        id: flick
        objectName: "accountScroll"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        clip: true

        ColumnLayout {
            id: column
            width: Math.min(screen.width - 32, 520)
            x: (screen.width - width) / 2
            y: 8
            spacing: 12

            TopBar {
                Layout.fillWidth: true
                title: Texts.myAccount
            }

            // ---- profile
            SoftCard {
                objectName: "profileCard"
                Layout.fillWidth: true
                RowLayout {
                    width: parent.width
                    spacing: 14
                    Rectangle {
                        Layout.preferredWidth: 54
                        Layout.preferredHeight: 54
                        radius: 16
                        gradient: Gradient {
                            orientation: Gradient.Vertical
                            GradientStop { position: 0.0; color: KS.acc2 }
                            GradientStop { position: 0.55; color: KS.acc }
                            GradientStop { position: 1.0; color: KS.acc3 }
                        }
                        KText {
                            anchors.centerIn: parent
                            text: screen.model.avatar
                            color: KS.on
                            font.pixelSize: 24
                            font.weight: Font.ExtraBold
                            wrapMode: Text.NoWrap
                            Accessible.ignored: true
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        KText {
                            objectName: "accountName"
                            Layout.fillWidth: true
                            text: screen.model.name
                            font.pixelSize: 18
                            font.weight: Font.ExtraBold
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            Accessible.role: Accessible.Heading
                        }
                        KText {
                            objectName: "accountDetail"
                            visible: text !== ""
                            Layout.fillWidth: true
                            text: screen.model.detail
                            color: KS.muted
                            font.pixelSize: 13
                        }
                    }
                }
            }

            // ---- linked accounts
            SoftCard {
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    Heading { text: Texts.linkedAccounts }
                    Linked {
                        objectName: "linkedTelegram"
                        icon: "send"
                        title: Texts.telegram
                        linked: screen.model.telegramLinked
                        status: screen.model.telegramStatus
                        action: Texts.connect
                        actionEnabled: screen.model.hasRecord
                        onActed: screen.model.askLinkTelegram()
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: KS.line }
                    Linked {
                        objectName: "linkedSite"
                        icon: "globe"
                        title: Texts.siteAccountLink
                        linked: screen.model.siteLinked
                        status: Texts.linkedOk
                        action: Texts.site
                        onActed: screen.model.openWebsiteAccount()
                    }
                }
            }

            // ---- theme
            SoftCard {
                Layout.fillWidth: true
                RowLayout {
                    width: parent.width
                    spacing: 10
                    KText {
                        Layout.fillWidth: true
                        text: Texts.appTheme
                        font.weight: Font.Bold
                    }
                    Row {
                        spacing: 4
                        Part {
                            objectName: "themeLight"
                            text: Texts.themeLight
                            current: !KS.darkMode
                            onChosen: KS.setDark(false)
                        }
                        Part {
                            objectName: "themeDark"
                            text: Texts.themeDark
                            current: KS.darkMode
                            onChosen: KS.setDark(true)
                        }
                    }
                }
            }

            // ---- the desktop settings
            SoftCard {
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    Switched {
                        objectName: "autostart"
                        title: Texts.startWithWindows
                        sub: Texts.startWithWindowsSub
                        on: screen.model.autostart
                        onFlipped: screen.model.toggleAutostart()
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: KS.line }
                    Switched {
                        objectName: "proxyOnly"
                        title: Texts.proxyOnly
                        sub: Texts.proxyOnlySub
                        on: screen.model.proxyOnly
                        onFlipped: screen.model.toggleProxyOnly()
                    }
                }
            }

            // ---- wallet and buying
            TapRow {
                objectName: "walletRow"
                icon: "wallet"
                title: Texts.wallet
                sub: Texts.walletTapToTopUp
                value: screen.model.balanceText
                onTapped: screen.model.openWallet()
            }
            TapRow {
                objectName: "buyRow"
                icon: "cart"
                title: Texts.buyOrRenew
                sub: Texts.botOrSite
                onTapped: screen.model.openBuy()
            }

            // ---- contact
            SoftCard {
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 4
                    Heading { text: Texts.contactUs }
                    Repeater {
                        model: screen.model.contacts
                        delegate: Item {
                            id: contact
                            required property var modelData
                            required property int index
                            objectName: "contact" + index
                            Layout.fillWidth: true
                            implicitHeight: Math.max(44, contactTexts.implicitHeight + 12)
                            activeFocusOnTab: true
                            Accessible.role: Accessible.Button
                            Accessible.name: modelData.title
                            Accessible.description: modelData.sub
                            Accessible.onPressAction: screen.model.contact(index)
                            Keys.onReturnPressed: screen.model.contact(index)
                            Keys.onSpacePressed: screen.model.contact(index)
                            Rectangle {
                                id: badge
                                width: 36
                                height: 36
                                radius: 12
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                color: KS.card2
                                KText {
                                    anchors.centerIn: parent
                                    text: contact.modelData.badge
                                    font.pixelSize: 17
                                    wrapMode: Text.NoWrap
                                    Accessible.ignored: true
                                }
                            }
                            Column {
                                id: contactTexts
                                anchors.left: badge.right
                                anchors.leftMargin: 12
                                anchors.right: contactArrow.left
                                anchors.rightMargin: 8
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 1
                                KText {
                                    width: parent.width
                                    text: contact.modelData.title
                                    font.weight: Font.Bold
                                    Accessible.ignored: true
                                }
                                KText {
                                    width: parent.width
                                    // Addresses and handles read left to right.
                                    text: "\u200E" + contact.modelData.sub
                                    color: KS.muted
                                    font.pixelSize: 12
                                    Accessible.ignored: true
                                }
                            }
                            Chevron { id: contactArrow }
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: screen.model.contact(contact.index)
                            }
                        }
                    }
                }
            }

            GlassButton {
                objectName: "signOut"
                Layout.fillWidth: true
                kind: "warn"
                icon: "logout"
                text: Texts.logoutOther
                enabled: !screen.model.signingOut
                onClicked: screen.model.askSignOut()
            }

            // The about line; a long press copies the support report (after asking). Nothing
            // announces the press: it is there for support to talk a user through.
            Item {
                Layout.fillWidth: true
                implicitHeight: about.implicitHeight + 16
                KText {
                    id: about
                    objectName: "aboutLine"
                    anchors.centerIn: parent
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.model.aboutText
                    color: KS.dim
                    font.pixelSize: 12
                }
                Item {
                    anchors.fill: parent
                    Accessible.role: Accessible.StaticText
                    Accessible.ignored: true
                    MouseArea {
                        objectName: "aboutPress"
                        anchors.fill: parent
                        pressAndHoldInterval: 800
                        onPressAndHold: screen.model.askReport()
                    }
                }
            }
        }
    }

    FocusInView {
        flickable: flick
    }
    LogoRefresh {
        flickable: flick
        refreshing: screen.model.refreshing
        onRefreshRequested: screen.model.refresh()
    }

    // ---- pieces
    component Heading: KText {
        Layout.fillWidth: true
        font.pixelSize: 15
        font.weight: Font.ExtraBold
        Accessible.role: Accessible.Heading
    }
    component Chevron: KIcon {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        name: "chevron"
        color: KS.dim
        // Points in the reading direction.
        rotation: Lang.rtl ? 180 : 0
    }
    // A linked-account row: its status when linked, else a small action button.
    component Linked: RowLayout {
        id: linked
        property string icon
        property string title
        property bool linked
        property string status
        property string action
        property bool actionEnabled: true
        signal acted()
        Layout.fillWidth: true
        spacing: 12
        Rectangle {
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            radius: 12
            color: KS.card2
            KIcon {
                anchors.centerIn: parent
                width: 18
                height: 18
                name: linked.icon
                color: KS.acc
            }
        }
        KText {
            Layout.fillWidth: true
            text: linked.title
            font.weight: Font.Bold
        }
        KText {
            visible: linked.linked
            text: linked.status
            color: KS.ok
            font.pixelSize: 13
            font.weight: Font.Bold
            wrapMode: Text.NoWrap
        }
        GlassButton {
            visible: !linked.linked
            compact: true
            kind: "sec"
            implicitWidth: actionLabel.implicitWidth + 28
            implicitHeight: 34
            text: linked.action
            enabled: linked.actionEnabled
            onClicked: linked.acted()
            KText {
                id: actionLabel
                anchors.centerIn: parent
                text: linked.action
                font.pixelSize: 13
                font.weight: Font.Bold
                wrapMode: Text.NoWrap
                Accessible.ignored: true
            }
        }
    }
    // One part of the theme selector.
    component Part: Rectangle {
        id: part
        property string text
        property bool current
        signal chosen()
        implicitWidth: partLabel.implicitWidth + 22
        implicitHeight: 34
        radius: 17
        color: part.current ? Qt.rgba(KS.acc.r, KS.acc.g, KS.acc.b, KS.darkMode ? 0.22 : 0.14) : KS.card2
        border.width: 1
        border.color: part.current ? KS.acc : KS.line
        activeFocusOnTab: true
        Accessible.role: Accessible.RadioButton
        Accessible.name: part.text
        Accessible.checkable: true
        Accessible.checked: part.current
        Accessible.onPressAction: part.chosen()
        Keys.onSpacePressed: part.chosen()
        Keys.onReturnPressed: part.chosen()
        KText {
            id: partLabel
            anchors.centerIn: parent
            text: part.text
            color: part.current ? KS.acc : KS.text
            font.pixelSize: 13
            font.weight: part.current ? Font.Bold : Font.Medium
            wrapMode: Text.NoWrap
            Accessible.ignored: true
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: part.chosen()
        }
    }
    // A setting with its switch; a tap anywhere on the row flips it.
    component Switched: Item {
        id: row
        property string title
        property string sub
        property bool on
        signal flipped()
        Layout.fillWidth: true
        implicitHeight: Math.max(44, texts.implicitHeight + 8)
        activeFocusOnTab: true
        Accessible.role: Accessible.CheckBox
        Accessible.name: row.title
        Accessible.description: row.sub
        Accessible.checkable: true
        Accessible.checked: row.on
        Accessible.onPressAction: row.flipped()
        Accessible.onToggleAction: row.flipped()
        Keys.onSpacePressed: row.flipped()
        Keys.onReturnPressed: row.flipped()
        Column {
            id: texts
            anchors.left: parent.left
            anchors.right: knob.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            KText {
                width: parent.width
                text: row.title
                font.weight: Font.Bold
                Accessible.ignored: true
            }
            KText {
                width: parent.width
                text: row.sub
                color: KS.muted
                font.pixelSize: 12
                Accessible.ignored: true
            }
        }
        Rectangle {
            id: knob
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 24
            radius: 12
            color: row.on ? KS.acc : KS.card2
            border.width: 1
            border.color: row.on ? KS.acc : KS.line
            Rectangle {
                width: 18
                height: 18
                radius: 9
                y: 3
                // "On" sits at the end of the line.
                x: (row.on !== Lang.rtl) ? parent.width - width - 3 : 3
                color: row.on ? KS.on : KS.dim
                Behavior on x { enabled: !KS.reducedMotion; NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: row.flipped()
        }
    }
    // A tappable row: an icon, a title and a subline, an optional value, and a chevron.
    component TapRow: SoftCard {
        id: tapRow
        property string icon
        property string title
        property string sub
        property string value
        Layout.fillWidth: true
        tappable: true
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: tapRow.title
        Accessible.description: tapRow.value !== "" ? tapRow.value : tapRow.sub
        Accessible.onPressAction: tapRow.tapped()
        Keys.onSpacePressed: tapRow.tapped()
        Keys.onReturnPressed: tapRow.tapped()
        Item {
            width: parent.width
            height: Math.max(40, rowTexts.implicitHeight)
            Rectangle {
                id: rowBadge
                width: 38
                height: 38
                radius: 12
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                color: KS.card2
                KIcon {
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    name: tapRow.icon
                    color: KS.acc
                }
            }
            Column {
                id: rowTexts
                anchors.left: rowBadge.right
                anchors.leftMargin: 12
                anchors.right: rowValue.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                KText {
                    width: parent.width
                    text: tapRow.title
                    font.weight: Font.Bold
                    Accessible.ignored: true
                }
                KText {
                    width: parent.width
                    text: tapRow.sub
                    color: KS.muted
                    font.pixelSize: 12
                    Accessible.ignored: true
                }
            }
            KText {
                id: rowValue
                anchors.right: rowArrow.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: tapRow.value
                font.weight: Font.ExtraBold
                color: KS.acc
                wrapMode: Text.NoWrap
                Accessible.ignored: true
            }
            Chevron { id: rowArrow }
        }
    }

    // ---- dialogs and the wallet sheet
    KDialog {
        id: linkDialog
        objectName: "linkTelegramDialog"
        title: Texts.linkTelegram
        KText {
            width: parent.width
            text: Texts.linkTelegramInfo
        }
        buttons: [
            DialogBtn { dialogKind: "cancel"; text: Texts.cancel; onClicked: linkDialog.close() },
            DialogBtn { dialogKind: "ok"; text: Texts.connect; onClicked: { linkDialog.close(); screen.model.linkTelegram() } }
        ]
    }
    KDialog {
        id: signOutDialog
        objectName: "signOutDialog"
        title: Texts.logoutTitle
        KText {
            width: parent.width
            text: Texts.logoutInfo
        }
        buttons: [
            DialogBtn { dialogKind: "cancel"; text: Texts.cancel; onClicked: signOutDialog.close() },
            DialogBtn { objectName: "confirmSignOut"; dialogKind: "danger"; text: Texts.logout; onClicked: { signOutDialog.close(); screen.model.signOut() } }
        ]
    }
    KDialog {
        id: reportDialog
        objectName: "reportDialog"
        title: Texts.copyReport
        KText {
            width: parent.width
            text: Texts.copyReportInfo
        }
        buttons: [
            DialogBtn { dialogKind: "cancel"; text: Texts.cancel; onClicked: reportDialog.close() },
            DialogBtn { dialogKind: "ok"; text: Texts.copyReport; onClicked: { reportDialog.close(); screen.model.copyReport() } }
        ]
    }
    WalletSheet {
        id: walletSheet
        model: screen.model.wallet
    }

    Connections {
        target: screen.model
        function onLinkTelegramAsked() { linkDialog.open() }
        function onSignOutAsked() { signOutDialog.open() }
        function onReportAsked() { reportDialog.open() }
        function onWalletRequested() { walletSheet.open() }
    }
    Component.onDestruction: model.hide()
}
