// A text of the interface in the app's font and the current palette.
import QtQuick
import Kestro

Text {
    color: KS.text
    font.family: KS.font
    font.pixelSize: 14
    wrapMode: Text.WordWrap
    // Set, not implied: an implied alignment follows the text's own first letter, so a Latin
    // name would sit on the left of a Persian screen. A set one is mirrored with the layout.
    horizontalAlignment: Text.AlignLeft
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
