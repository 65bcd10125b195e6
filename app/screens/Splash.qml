// The first screen: the brand mark and the tagline while the app decides where to go.
import QtQuick
import QtQuick.Controls
import Kestro

Item {
    id: splash
    objectName: "splash"
    required property SplashModel model

    Column {
        anchors.centerIn: parent
        spacing: 22

        LogoMark {
            id: mark
            width: 130
            height: 130
            anchors.horizontalCenter: parent.horizontalCenter
            drawn: 0
            NumberAnimation on drawn {
                from: 0
                to: 1
                duration: 900
                easing.type: Easing.InOutCubic
            }
        }
        KText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Texts.tagline
            color: KS.muted
            font.pixelSize: 17
            font.weight: Font.Medium
        }
    }

    Connections {
        target: splash.model
        function onFinished(screen, c, code) {
            if (splash.StackView.view === null) return
            if (screen === "home")
                splash.StackView.view.replace(Qt.resolvedUrl("HomeShell.qml"), { model: Screens.home() })
            else
                splash.StackView.view.replace(Qt.resolvedUrl("LoginScreen.qml"), { model: splash.model.signIn(c, code) })
        }
    }
    Component.onCompleted: model.start()
}
