// Keeps the item that takes the keyboard's focus in view inside a Flickable: Tab, or a screen
// reader moving its focus, scrolls the page to it.
import QtQuick

Item {
    id: keep
    property Flickable flickable
    visible: false

    function scroll() {
        const window = keep.flickable ? keep.flickable.Window.window : null
        const item = window ? window.activeFocusItem : null
        let inside = false
        for (let p = item; p; p = p.parent)
            if (p === keep.flickable.contentItem) { inside = true; break }
        if (!inside) return
        const f = keep.flickable
        const top = f.contentItem.mapFromItem(item, 0, 0).y
        const bottom = top + item.height
        if (top < f.contentY + 8)
            f.contentY = Math.max(0, top - 8)
        else if (bottom > f.contentY + f.height - 8)
            f.contentY = Math.max(0, Math.min(f.contentHeight - f.height, bottom - f.height + 8))
    }

    Connections {
        target: keep.flickable ? keep.flickable.Window.window : null
        function onActiveFocusItemChanged() { keep.scroll() }
    }
}
