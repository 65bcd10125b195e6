// The first screen: the brand mark and the tagline while the app decides where to go.
import QtQuick
// For the navigator's attached properties only: the controls' style is not needed yet.
import QtQuick.Templates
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
    // The screens that follow need the controls and their style, which the brand does not:
    // they load in the background once the brand is on screen, so that neither waits.
    property var _next: []
    Timer {
        running: true
        interval: 50
        onTriggered: splash._next = [Qt.createComponent(Qt.resolvedUrl("LoginScreen.qml"), Component.Asynchronous),
                                     Qt.createComponent(Qt.resolvedUrl("HomeShell.qml"), Component.Asynchronous)]
    }
    Component.onCompleted: model.start()
}
