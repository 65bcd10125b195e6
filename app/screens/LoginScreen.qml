// The sign-in screen. Without an account the user goes on through "Import config" to the
// configs screen and connects there.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro

Item {
    id: login
    objectName: "loginScreen"
    property string telegramCode
    property string googleCode

    Flickable {
        anchors.fill: parent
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
            }
            Item { Layout.preferredHeight: 24 }
            LogoMark {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 92
                Layout.preferredHeight: 92
            }
            KText {
                Layout.alignment: Qt.AlignHCenter
                text: Texts.welcome
                font.pixelSize: 26
                font.weight: Font.ExtraBold
                Accessible.role: Accessible.Heading
            }
            KText {
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Texts.signInToSee
                color: KS.muted
                font.pixelSize: 15
            }
            Item { Layout.preferredHeight: 12 }
            GoldButton {
                objectName: "importConfig"
                Layout.fillWidth: true
                text: Texts.importConfig
                onClicked: login.StackView.view.push(Qt.resolvedUrl("ConfigsScreen.qml"), { model: Screens.configs() })
            }
        }
    }
}
