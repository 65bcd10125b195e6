// A dialog button: cancel is plain, ok is prominent, danger is red; its icon follows its label.
import QtQuick
import Kestro

GlassButton {
    property string dialogKind: "ok"
    kind: dialogKind === "cancel" ? "sec" : (dialogKind === "danger" ? "danger" : "cta")
    compact: false
    implicitHeight: 44
    icon: {
        if (text === Texts.logout || text === Texts.logoutTitle) return "logout"
        if (text === Texts.delete_) return "trash"
        if (text === Texts.copyReport) return "copy"
        if (text === Texts.connect) return "link"
        if (text === Texts.rotate) return "refresh"
        if (text === Texts.add) return "plus"
        return dialogKind === "cancel" ? "cross" : "check"
    }
}
