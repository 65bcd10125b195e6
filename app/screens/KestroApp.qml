// The root view: the text direction of the current language around every screen, the app
// background and the navigation stack whose first screen is the splash, the short messages,
// and the theme reveal over everything.
// The first frame waits only for what the splash draws: the navigator comes from the templates,
// and the controls' style loads with the screens after the splash.
import QtQuick
import QtQuick.Templates as T
import Kestro

Item {
    id: app
    objectName: "kestroApp"

    // The first screen and its properties: the splash, unless a tool (the screenshots, the
    // views' tests) starts on another screen with a model of its own.
    property url first: Qt.resolvedUrl("Splash.qml")
    property var firstProperties: null
    // What the app-wide dialogs show: the process updater's offer and renewal, unless a tool
    // hands in others.
    property UpdateOffer updateOffer: Screens.updater().offer
    property Renew renewal: Screens.renew()

    LayoutMirroring.enabled: Lang.rtl
    LayoutMirroring.childrenInherit: true

    Item {
        id: content
        anchors.fill: parent

        Backdrop {
            anchors.fill: parent
        }
        T.StackView {
            id: nav
            objectName: "navigator"
            anchors.fill: parent
            Component.onCompleted: push(app.first, app.firstProperties !== null ? app.firstProperties : { model: Screens.splash() })
            // The style's slides for push and pop; the first screen gives way with a fade.
            pushEnter: Transition { XAnimator { from: (nav.mirrored ? -1 : 1) * nav.width; to: 0; duration: 400; easing.type: Easing.OutCubic } }
            pushExit: Transition { XAnimator { from: 0; to: (nav.mirrored ? -1 : 1) * -nav.width; duration: 400; easing.type: Easing.OutCubic } }
            popEnter: Transition { XAnimator { from: (nav.mirrored ? -1 : 1) * -nav.width; to: 0; duration: 400; easing.type: Easing.OutCubic } }
            popExit: Transition { XAnimator { from: 0; to: (nav.mirrored ? -1 : 1) * nav.width; duration: 400; easing.type: Easing.OutCubic } }
            replaceEnter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 380 } }
            replaceExit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 380 } }
        }
        Toast {
            id: toast
            objectName: "toast"
        }
    }

    UpdateDialog {
        model: app.updateOffer
    }
    RenewSheet {
        model: app.renewal
    }
    // Background work (the updater) shows its dialogs and messages on this view.
    Component.onCompleted: Screens.updater().setNav(app)

    // The old theme's snapshot with a growing hole; it takes no input.
    RevealOverlay {
        id: overlay
        objectName: "revealOverlay"
        anchors.fill: parent
        visible: false
        z: 2000
    }
    NumberAnimation {
        id: grow
        target: progress
        property: "t"
        from: 0
        to: 1
        duration: 620
        onFinished: {
            overlay.visible = false
            overlay.clear()
            ThemeReveal.finish()
        }
    }
    QtObject {
        id: progress
        property real t: 0
        property real maxRadius: 0
        onTChanged: overlay.radius = maxRadius * ThemeReveal.ease(t)
    }

    Connections {
        target: ThemeReveal
        function onStarted(origin) {
            // A hidden window draws no frame, so its snapshot would never come.
            const window = app.Window.window
            if (!window || !window.visible) {
                ThemeReveal.finish()
                return
            }
            const local = app.mapFromItem(null, origin.x, origin.y)
            const dpr = window.devicePixelRatio
            snapshotDue.restart()
            const grabbing = content.grabToImage(function (result) {
                snapshotDue.stop()
                if (!ThemeReveal.running) return  // given up on: the theme has switched already
                overlay.snapshot = result.image
                overlay.origin = local
                overlay.radius = 0
                progress.maxRadius = ThemeReveal.radiusFor(Qt.size(app.width, app.height), local)
                overlay.visible = true
                ThemeReveal.switchTheme()
                grow.restart()
            }, Qt.size(app.width * dpr, app.height * dpr))
            if (!grabbing) {
                snapshotDue.stop()
                ThemeReveal.finish()
            }
        }
    }
    // The snapshot comes with the next frame; when it does not, the theme still switches and
    // the toggle is free again.
    Timer {
        id: snapshotDue
        interval: 300
        onTriggered: ThemeReveal.finish()
    }
    // The apps screen, from the connect screen's options or the configs screen.
    Connections {
        target: Screens
        function onAppsRequested() {
            if (nav.currentItem === null || nav.currentItem.objectName !== "appsScreen")
                nav.push(Qt.resolvedUrl("AppsScreen.qml"), { model: Screens.apps() })
        }
    }
    Connections {
        target: Feedback
        function onToastShown(text) { toast.show(text) }
    }
}
