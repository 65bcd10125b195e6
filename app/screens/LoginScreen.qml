// The sign-in screen: Telegram (the bot, or the phone's QR code), Google through the browser,
// e-mail with password, the two-step code when asked for; and without an account, through
// "Import config", the configs screen.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro

Item {
    id: login
    objectName: "loginScreen"
    required property LoginModel model

    // The promotional banner sits above everything.
    PromoBannerRow {
        id: banner
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        model: login.model.banner
    }

    Flickable {
        id: flick
        objectName: "signInScroll"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: banner.bottom
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            width: Math.min(login.width - 32, 420)
            x: (login.width - width) / 2
            y: 8
            spacing: 14

            TopBar {
                Layout.fillWidth: true
                showBack: login.model.pushed
                onBackClicked: login.StackView.view.pop()
            }
            Item { Layout.preferredHeight: 8 }
            LogoMark {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 84
                Layout.preferredHeight: 84
            }
            KText {
                Layout.alignment: Qt.AlignHCenter
                text: Texts.welcome
                font.pixelSize: 26
                font.weight: Font.ExtraBold
                Accessible.role: Accessible.Heading
            }
            KText {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Texts.signInToSee
                color: KS.muted
                font.pixelSize: 15
            }
            Item { Layout.preferredHeight: 4 }

            // ---- waiting for the bot
            ColumnLayout {
                objectName: "waitingPanel"
                visible: login.model.waiting
                Layout.fillWidth: true
                spacing: 12

                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: column.width
                    spacing: 10
                    KestroSpinner {
                        Layout.preferredWidth: 30
                        Layout.preferredHeight: 30
                    }
                    KText {
                        Layout.fillWidth: true
                        Layout.maximumWidth: column.width - 40
                        text: Texts.waitingBot
                        font.weight: Font.Bold
                    }
                }
                SoftCard {
                    Layout.fillWidth: true
                    Column {
                        width: parent.width
                        spacing: 10
                        Repeater {
                            model: login.model.steps
                            KText {
                                required property string modelData
                                width: parent.width
                                text: modelData
                            }
                        }
                    }
                }
                GoldButton {
                    objectName: "reopenTelegram"
                    Layout.fillWidth: true
                    icon: "send"
                    text: Texts.reopenTelegram
                    enabled: !login.model.busy
                    onClicked: login.model.telegram()
                }
                GhostButton {
                    objectName: "telegramQr"
                    visible: login.model.telegramLink !== ""
                    Layout.fillWidth: true
                    text: Texts.tgQrButton
                    onClicked: login.model.showQr()
                }
                GhostButton {
                    objectName: "otherMethod"
                    Layout.fillWidth: true
                    text: Texts.otherMethod
                    onClicked: login.model.otherMethod()
                }
                SiteLink {
                    Layout.alignment: Qt.AlignHCenter
                    text: login.model.website
                    onClicked: login.model.openWebsite()
                }
                Message {
                    text: login.model.message
                }
            }

            // ---- the ways to sign in
            ColumnLayout {
                objectName: "methodsPanel"
                visible: !login.model.waiting
                Layout.fillWidth: true
                spacing: 12

                GoldButton {
                    id: telegramButton
                    objectName: "connectTelegram"
                    Layout.fillWidth: true
                    icon: login.model.busy ? "" : "send"
                    text: login.model.busy ? "" : Texts.linkTelegram
                    enabled: !login.model.busy
                    Accessible.name: Texts.linkTelegram
                    onClicked: login.model.telegram()
                    KestroSpinner {
                        anchors.centerIn: parent
                        width: 30
                        height: 30
                        visible: login.model.busy
                        Accessible.ignored: true
                    }
                }
                KText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: Texts.tgImportInfo
                    color: KS.muted
                    font.pixelSize: 13
                }
                GhostButton {
                    objectName: "googleLogin"
                    Layout.fillWidth: true
                    icon: "google-color"
                    text: Texts.googleLogin
                    enabled: !login.model.busy
                    onClicked: login.model.google()
                }
                KText {
                    objectName: "googleHint"
                    visible: !login.model.tunnelUp
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: Texts.googleHint
                    color: KS.dim
                    font.pixelSize: 12
                }
                // The two-step code of a Google sign-in.
                ColumnLayout {
                    visible: login.model.codeForGoogle
                    Layout.fillWidth: true
                    spacing: 10
                    Confirmed {
                        visible: login.model.googleConfirmed
                        text: Texts.googleOk
                    }
                    KText {
                        visible: login.model.googleConfirmed
                        Layout.fillWidth: true
                        text: Texts.totpNeeded
                        color: KS.muted
                    }
                    CodeField {
                        objectName: "googleCode"
                        Layout.fillWidth: true
                        onAccepted: login.model.confirmGoogle()
                    }
                    GoldButton {
                        objectName: "confirmGoogle"
                        Layout.fillWidth: true
                        text: Texts.confirm
                        icon: "check"
                        enabled: !login.model.busy
                        onClicked: login.model.confirmGoogle()
                    }
                }
                Message {
                    text: login.model.message
                }
                GhostButton {
                    objectName: "importConfig"
                    Layout.fillWidth: true
                    text: Texts.importConfig
                    onClicked: {
                        const configs = Screens.configs()
                        const model = login.model
                        configs.closed.connect(function (result) { model.configsClosed(result) })
                        login.StackView.view.push(Qt.resolvedUrl("ConfigsScreen.qml"), { model: configs })
                    }
                }

                // "or with email"
                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    spacing: 10
                    Rectangle { Layout.fillWidth: true; height: 1; color: KS.line }
                    KText {
                        text: Texts.orEmail
                        color: KS.muted
                        font.pixelSize: 13
                        wrapMode: Text.NoWrap
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: KS.line }
                }
                KTextField {
                    id: email
                    objectName: "email"
                    Layout.fillWidth: true
                    label: Texts.email
                    latin: true
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    onAccepted: password.forceActiveFocus()
                }
                KTextField {
                    id: password
                    objectName: "password"
                    property bool revealed: false
                    Layout.fillWidth: true
                    label: Texts.password
                    latin: true
                    secret: true
                    echoMode: revealed ? TextInput.Normal : TextInput.Password
                    inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    onAccepted: login.model.emailLogin(email.text, password.text)
                    Item {
                        objectName: "passwordReveal"
                        width: 34
                        height: 34
                        activeFocusOnTab: true
                        Accessible.role: Accessible.Button
                        Accessible.name: password.revealed ? Texts.hidePassword : Texts.showPassword
                        Accessible.onPressAction: password.revealed = !password.revealed
                        Keys.onSpacePressed: password.revealed = !password.revealed
                        ToolTip.visible: reveal.containsMouse
                        ToolTip.text: Accessible.name
                        ToolTip.delay: 500
                        KIcon {
                            anchors.centerIn: parent
                            width: 18
                            height: 18
                            name: password.revealed ? "eye-off" : "eye"
                            color: KS.muted
                        }
                        MouseArea {
                            id: reveal
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: password.revealed = !password.revealed
                        }
                    }
                }
                // The two-step code of an e-mail sign-in.
                ColumnLayout {
                    visible: login.model.codeShown && !login.model.codeForGoogle
                    Layout.fillWidth: true
                    spacing: 10
                    Confirmed {
                        visible: login.model.passwordConfirmed
                        text: Texts.passwordOk
                    }
                    KText {
                        visible: login.model.passwordConfirmed
                        Layout.fillWidth: true
                        text: Texts.totpNeeded
                        color: KS.muted
                    }
                    CodeField {
                        objectName: "emailCode"
                        Layout.fillWidth: true
                        onAccepted: login.model.emailLogin(email.text, password.text)
                    }
                }
                SiteLink {
                    objectName: "forgot"
                    Layout.alignment: Qt.AlignLeft
                    text: Texts.forgot
                    onClicked: login.model.forgot()
                }
                GoldButton {
                    objectName: "emailLogin"
                    Layout.fillWidth: true
                    icon: "mail"
                    text: Texts.emailLogin
                    enabled: !login.model.busy
                    onClicked: login.model.emailLogin(email.text, password.text)
                }
                Message {
                    objectName: "emailMessage"
                    text: login.model.emailMessage
                }
                Flow {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 2
                    KText {
                        text: Texts.noAccount
                        color: KS.muted
                        font.pixelSize: 13
                        wrapMode: Text.NoWrap
                        height: 32
                        verticalAlignment: Text.AlignVCenter
                    }
                    SiteLink {
                        objectName: "signUp"
                        text: Texts.signupFree
                        onClicked: login.model.signUp()
                    }
                }
                SiteLink {
                    Layout.alignment: Qt.AlignHCenter
                    text: login.model.website
                    onClicked: login.model.openWebsite()
                }
            }
        }
    }

    // A message of an area: the warning colour, only when there is one. Each line is laid out
    // on its own, so that the backend's Persian text does not turn an English hint around.
    component Message: Column {
        id: message
        property string text
        visible: text !== ""
        Layout.fillWidth: true
        Accessible.role: Accessible.AlertMessage
        Accessible.name: message.text
        Repeater {
            model: message.text.split("\n")
            KText {
                required property string modelData
                width: message.width
                horizontalAlignment: Text.AlignHCenter
                text: modelData
                color: KS.red
                Accessible.ignored: true
            }
        }
    }
    // A check mark with what was confirmed.
    component Confirmed: RowLayout {
        id: confirmed
        property string text
        Layout.fillWidth: true
        spacing: 8
        KIcon {
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            name: "check"
            color: KS.ok
        }
        KText {
            Layout.fillWidth: true
            text: confirmed.text
            color: KS.ok
            font.weight: Font.Bold
        }
    }
    // The two-step code: digits only (Persian and Arabic ones too), at most six.
    component CodeField: KTextField {
        label: Texts.totpLabel
        latin: true
        secret: true
        maximumLength: 6
        inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
        validator: RegularExpressionValidator { regularExpression: /[0-9۰-۹٠-٩]{0,6}/ }
        text: login.model.code
        onEdited: login.model.code = text
    }

    // The phone's sign-in: the bot's link as a QR code.
    KDialog {
        id: qrDialog
        objectName: "qrDialog"
        width: Math.min(parent ? parent.width - 24 : 340, 340)
        title: Texts.tgPhoneTitle
        KText {
            width: parent.width
            text: login.model.telegramInstalled ? Texts.qrInfoTg : Texts.qrInfoNoTg
            color: KS.muted
        }
        Rectangle {
            width: parent.width
            height: width
            radius: 16
            color: "white"
            QrCode {
                objectName: "telegramQrCode"
                anchors.fill: parent
                anchors.margins: 4
                text: login.model.telegramLink
                Accessible.role: Accessible.Graphic
                Accessible.name: Texts.tgPhoneTitle
            }
        }
        buttons: [
            DialogBtn { dialogKind: "ok"; icon: "globe"; text: Texts.openInBrowser; onClicked: login.model.openTelegramLink() },
            DialogBtn { dialogKind: "cancel"; text: Texts.close; onClicked: qrDialog.close() }
        ]
    }

    Connections {
        target: login.model
        function onQrRequested() { qrDialog.open() }
        function onSignedIn() {
            qrDialog.close()
            if (login.StackView.view !== null)
                login.StackView.view.replace(null, Qt.resolvedUrl("HomeShell.qml"), { model: Screens.home() }, StackView.ReplaceTransition)
        }
    }
    FocusInView {
        flickable: flick
    }
    Connections {
        id: firstFrame
        target: Window.window
        function onFrameSwapped() {
            firstFrame.enabled = false
            login.model.firstFrame()
        }
    }

    Component.onCompleted: model.open()
    Component.onDestruction: model.hide()
    StackView.onRemoved: model.hide()
}
