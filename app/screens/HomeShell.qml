// The signed-in app: the visible tab over the navigation bar. The four tab screens are made
// once and kept, so each keeps its scroll position while another is shown.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro

Item {
    id: shell
    objectName: "homeShell"
    required property HomeShellModel model
    // The tabs' models; null: the screens' own (tools hand in ones built from samples).
    property ConnectScreenModel connectModel: null
    property AccountModel accountModel: null

    // No animation spends time while nobody can see it.
    readonly property bool onScreen: Window.window !== null && Window.window.visible
                                     && Window.window.visibility !== Window.Minimized

    // The promotional banner above the tabs; it takes no room while there is none.
    PromoBannerRow {
        id: banner
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        model: shell.model.banner
    }

    StackLayout {
        id: tabs
        objectName: "tabs"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: banner.bottom
        anchors.bottom: bar.top
        currentIndex: shell.model.tab

        Item {
            objectName: "connectTab"
            ConnectScreen {
                id: connectScreen
                anchors.fill: parent
                model: shell.connectModel !== null ? shell.connectModel : Screens.connectScreen()
            }
        }
        Item { objectName: "serversTab" }
        Item { objectName: "servicesTab" }
        Item {
            objectName: "accountTab"
            AccountScreen {
                id: accountScreen
                anchors.fill: parent
                model: shell.accountModel !== null ? shell.accountModel : Screens.account(shell.model)
            }
        }
    }

    // The navigation bar: Servers, Services, the round Connect button, Buy, Account; the
    // layout mirrors in right-to-left languages.
    Rectangle {
        id: bar
        objectName: "navBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        height: 68
        radius: 26
        color: KS.sheet
        border.width: 1
        border.color: KS.line
        Accessible.role: Accessible.PageTabList

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            spacing: 0

            NavItem { tab: HomeShellModel.Servers; icon: "server"; label: Texts.servers }
            NavItem { tab: HomeShellModel.Services; icon: "shield"; label: Texts.tabServices }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Rectangle {
                    id: connectButton
                    objectName: "navConnect"
                    width: 62
                    height: 62
                    radius: 31
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.verticalCenter: parent.top
                    anchors.verticalCenterOffset: 6
                    border.width: 3
                    border.color: KS.sheet
                    gradient: Gradient {
                        orientation: Gradient.Vertical
                        GradientStop { position: 0.0; color: KS.acc2 }
                        GradientStop { position: 0.55; color: KS.acc }
                        GradientStop { position: 1.0; color: KS.acc3 }
                    }
                    activeFocusOnTab: true
                    Accessible.role: Accessible.PageTab
                    Accessible.name: Texts.connect
                    Accessible.checkable: true
                    Accessible.checked: shell.model.tab === HomeShellModel.Connect
                    Accessible.onPressAction: shell.model.selectTab(HomeShellModel.Connect)
                    Keys.onReturnPressed: shell.model.selectTab(HomeShellModel.Connect)
                    Keys.onSpacePressed: shell.model.selectTab(HomeShellModel.Connect)

                    Rectangle {
                        // The glow that marks the visible tab.
                        z: -1
                        anchors.centerIn: parent
                        width: parent.width + 14
                        height: width
                        radius: width / 2
                        color: KS.glow
                        opacity: shell.model.tab === HomeShellModel.Connect ? 0.8 : 0.3
                    }
                    KIcon {
                        anchors.centerIn: parent
                        width: 26
                        height: 26
                        name: "power"
                        color: KS.on
                    }
                    // A slow swell over 2400 ms and back. Stepped at 12.5 frames a second:
                    // the change per step stays under half a pixel, and an idle window no
                    // longer draws sixty frames a second for it.
                    Timer {
                        property real phase: 0
                        interval: 80
                        repeat: true
                        running: shell.onScreen && !KS.reducedMotion
                        onRunningChanged: if (!running) connectButton.scale = 1
                        onTriggered: {
                            phase = (phase + interval / 4800) % 1
                            connectButton.scale = 1 + 0.035 * (1 - Math.cos(2 * Math.PI * phase))
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: shell.model.selectTab(HomeShellModel.Connect)
                    }
                }
            }
            NavItem { objectName: "navBuy"; tab: -1; icon: "cart"; label: Texts.tabBuy }
            NavItem { tab: HomeShellModel.Account; icon: "person"; label: Texts.tabAccount }
        }
    }

    component NavItem: Item {
        id: item
        // -1: the Buy item, which opens the buy sheet instead of a tab.
        property int tab
        property string icon
        property string label
        readonly property bool current: item.tab === shell.model.tab
        objectName: "nav" + item.tab
        Layout.fillWidth: true
        Layout.fillHeight: true
        activeFocusOnTab: true
        Accessible.role: item.tab < 0 ? Accessible.Button : Accessible.PageTab
        Accessible.name: item.label
        Accessible.checkable: item.tab >= 0
        Accessible.checked: item.current
        Accessible.onPressAction: item.press()
        Keys.onReturnPressed: item.press()
        Keys.onSpacePressed: item.press()

        function press() {
            if (item.tab < 0) shell.model.openBuy()
            else shell.model.selectTab(item.tab)
        }

        Column {
            anchors.centerIn: parent
            spacing: 3
            PopIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 22
                height: 22
                name: item.icon
                color: item.current ? KS.acc : KS.dim
            }
            KText {
                anchors.horizontalCenter: parent.horizontalCenter
                text: item.label
                color: item.current ? KS.acc : KS.muted
                font.pixelSize: 12
                font.weight: item.current ? Font.Bold : Font.Medium
                wrapMode: Text.NoWrap
                Accessible.ignored: true
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: item.press()
        }
    }

    BuySheet {
        id: buySheet
        model: shell.model
    }
    NoticeDialog {
        model: shell.model.notices
    }

    Connections {
        target: connectScreen.model
        function onBuyRequested() { shell.model.openBuy() }
        function onTabRequested(index) { shell.model.selectTab(index) }
    }
    Connections {
        target: accountScreen.model
        // Linking Telegram: the sign-in screen on top of the shell, in its Telegram link mode.
        function onSignInRequested() {
            if (shell.StackView.view !== null)
                shell.StackView.view.push(Qt.resolvedUrl("LoginScreen.qml"), { model: Screens.login("", "", true) })
        }
    }
    Connections {
        target: shell.model
        function onBuyRequested() { buySheet.open() }
        function onSignInNeeded() {
            if (shell.StackView.view !== null)
                shell.StackView.view.replace(null, Qt.resolvedUrl("LoginScreen.qml"), { model: Screens.login("", "", false) },
                                             StackView.ReplaceTransition)
        }
    }
    Connections {
        id: firstFrame
        target: Window.window
        function onFrameSwapped() {
            firstFrame.enabled = false
            shell.model.firstFrame()
        }
    }

    Component.onCompleted: model.start()
    Component.onDestruction: model.hide()
    StackView.onRemoved: model.hide()
}
