// A text of the interface in the app's font and the current palette.
import QtQuick
import Kestro

Text {
    color: KS.text
    font.family: KS.font
    font.pixelSize: 14
    wrapMode: Text.WordWrap
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
