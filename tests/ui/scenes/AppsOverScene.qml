// A page under the apps screen, as the configs screen or the home shell is in the app: the apps
// screen is pushed over it with the given model, so that leaving it goes back here.
import QtQuick
import QtQuick.Controls
import Kestro

Item {
    id: base
    objectName: "underApps"
    required property AppsScreenModel appsModel
    Component.onCompleted: Qt.callLater(() => base.StackView.view.push(Qt.resolvedUrl("qrc:/qt/qml/Kestro/screens/AppsScreen.qml"),
                                                                        { model: base.appsModel }))
}
