// "Add config (national-internet WireGuard or a link)": the secondary button that opens the
// add sheet.
import QtQuick
import Kestro

GhostButton {
    objectName: "importButton"
    icon: "plus"
    text: Texts.importButton
}
