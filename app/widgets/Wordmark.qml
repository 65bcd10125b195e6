// The product's name in letters.
import QtQuick
import Kestro

Row {
    spacing: 6
    Accessible.role: Accessible.StaticText
    Accessible.name: "Kestro"
    LogoMark {
        width: 26
        height: 26
        anchors.verticalCenter: parent.verticalCenter
    }
    KText {
        text: "Kestro"
        font.pixelSize: 20
        font.weight: Font.ExtraBold
        color: KS.text
        anchors.verticalCenter: parent.verticalCenter
        Accessible.ignored: true
    }
}
