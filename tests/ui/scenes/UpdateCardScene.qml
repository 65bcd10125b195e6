// The update card alone, as the servers screen places it: near the top, across the width.
import QtQuick
import Kestro

Item {
    id: scene
    property Updater updater: null

    UpdateCard {
        x: 16
        y: 24
        width: scene.width - 32
        model: scene.updater
    }
}
