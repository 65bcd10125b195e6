// The banner row alone at the top, as a screen places it (the sign-in screen, say).
import QtQuick
import Kestro

Item {
    id: scene
    property PromoBanner banner: null

    PromoBannerRow {
        objectName: "placedBanner"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        model: scene.banner
    }
}
