// The first screen: the brand mark and the tagline while the app decides where to go.
import QtQuick
import Kestro

Item {
    id: splash
    objectName: "splash"

    Column {
        anchors.centerIn: parent
        spacing: 18

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "K"
            color: KS.acc
            font.family: KS.font
            font.pixelSize: 96
            font.weight: Font.ExtraBold
            Accessible.ignored: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Texts.tagline
            color: KS.muted
            font.family: KS.font
            font.pixelSize: 16
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
