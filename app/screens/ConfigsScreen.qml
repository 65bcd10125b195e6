// The configs screen: the configs of this device, connecting with the shown one, renaming and
// deleting; the way into the app without an account.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro

Item {
    id: screen
    objectName: "configsScreen"
    required property ConfigsModel model

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            width: Math.min(screen.width - 32, 520)
            x: (screen.width - width) / 2
            y: 8
            spacing: 12

            TopBar {
                Layout.fillWidth: true
                title: Texts.myConfigs
                showBack: screen.StackView.view !== null && screen.StackView.index > 0
                showAdd: true
                onBackClicked: screen.StackView.view.pop()
                onAddClicked: addSheet.open()
            }

            // Nothing imported yet.
            ColumnLayout {
                visible: screen.model.empty
                Layout.fillWidth: true
                spacing: 16
                Item { Layout.preferredHeight: 30 }
                KIcon {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 56
                    Layout.preferredHeight: 56
                    name: "link"
                    color: KS.acc
                }
                KText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: Texts.noConfigsYet
                    color: KS.muted
                }
                GoldButton {
                    objectName: "importConfigEmpty"
                    Layout.fillWidth: true
                    text: Texts.importConfig
                    onClicked: addSheet.open()
                }
            }

            // The connect row.
            SoftCard {
                visible: !screen.model.empty
                Layout.fillWidth: true
                RowLayout {
                    width: parent.width
                    spacing: 12
                    KestroSpinner {
                        visible: screen.model.connecting
                        Layout.preferredWidth: 32
                        Layout.preferredHeight: 32
                    }
                    KText {
                        Layout.fillWidth: true
                        text: screen.model.connected ? screen.model.connectedLine
                                                     : (screen.model.connecting ? Texts.connecting : "")
                        color: screen.model.connected ? KS.ok : KS.muted
                        font.weight: Font.Bold
                    }
                    GlassButton {
                        objectName: "toggle"
                        kind: screen.model.connected ? "danger" : (screen.model.connecting ? "sec" : "cta")
                        icon: screen.model.connected ? "power" : (screen.model.connecting ? "" : "bolt")
                        text: screen.model.connected ? Texts.disconnect : (screen.model.connecting ? Texts.cancel : Texts.connect)
                        enabled: screen.model.canToggle
                        onClicked: screen.model.pressToggle()
                    }
                }
            }
            KText {
                objectName: "configsError"
                Layout.fillWidth: true
                visible: screen.model.error !== ""
                text: screen.model.error
                color: KS.red
            }

            // Apps without VPN: the split tunnel works without an account too.
            SoftCard {
                objectName: "configsApps"
                visible: !screen.model.empty
                Layout.fillWidth: true
                tappable: true
                highlighted: false
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: Texts.appsTitle
                Accessible.description: screen.model.bypassHelp
                Accessible.onPressAction: Screens.openApps()
                Keys.onReturnPressed: Screens.openApps()
                onTapped: Screens.openApps()
                RowLayout {
                    width: parent.width
                    spacing: 12
                    KIcon {
                        Layout.preferredWidth: 22
                        Layout.preferredHeight: 22
                        name: "split"
                        color: screen.model.bypassOn ? KS.acc : KS.muted
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        KText {
                            Layout.fillWidth: true
                            text: Texts.appsTitle
                            font.weight: Font.Bold
                            Accessible.ignored: true
                        }
                        KText {
                            Layout.fillWidth: true
                            text: screen.model.bypassHelp
                            color: KS.muted
                            font.pixelSize: 12
                            Accessible.ignored: true
                        }
                    }
                    KIcon {
                        Layout.preferredWidth: 16
                        Layout.preferredHeight: 16
                        name: "chevron"
                        color: KS.muted
                        rotation: Lang.rtl ? 180 : 0
                    }
                }
            }

            Repeater {
                model: screen.model.configs
                delegate: ColumnLayout {
                    id: config
                    required property var configId
                    required property string name
                    required property string subtitle
                    required property string icon
                    required property bool shown
                    Layout.fillWidth: true
                    spacing: 8
                    SoftCard {
                        Layout.fillWidth: true
                        tappable: true
                        highlighted: config.shown
                        Accessible.role: Accessible.Button
                        Accessible.name: config.name
                        Accessible.onPressAction: tapped()
                        onTapped: screen.model.tap(config.configId)
                        RowLayout {
                            width: parent.width
                            spacing: 12
                            KIcon {
                                name: config.icon
                                color: config.shown ? KS.acc : KS.muted
                                Layout.preferredWidth: 22
                                Layout.preferredHeight: 22
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                KText {
                                    Layout.fillWidth: true
                                    text: config.name
                                    font.pixelSize: 15
                                    font.weight: Font.Bold
                                    elide: Text.ElideRight
                                    wrapMode: Text.NoWrap
                                }
                                KText {
                                    Layout.fillWidth: true
                                    text: config.subtitle
                                    color: KS.muted
                                    font.pixelSize: 12
                                }
                            }
                            GlassChip {
                                icon: "pencil"
                                accessibleName: Texts.rename
                                onClicked: renameDialog.ask(config.configId, config.name)
                            }
                            GlassChip {
                                icon: "trash"
                                tint: KS.red
                                accessibleName: Texts.delete_
                                onClicked: deleteDialog.ask(config.configId, config.name)
                            }
                        }
                    }
                    // The shown config's servers.
                    Loader {
                        active: config.shown
                        visible: active
                        Layout.fillWidth: true
                        Layout.leftMargin: 8
                        Layout.rightMargin: 8
                        sourceComponent: ServerList { model: screen.model.servers }
                    }
                }
            }
        }
    }

    AddSheet {
        id: addSheet
        model: screen.model.addSheet
    }

    RenameDialog {
        id: renameDialog
        objectName: "renameDialog"
        onConfirmed: (id, name) => screen.model.renameTo(id, name)
    }
    DeleteDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        onConfirmed: (id) => screen.model.deleteConfig(id)
    }
    KDialog {
        id: reminder
        objectName: "reminderDialog"
        title: Texts.remindTitle
        KText {
            width: parent.width
            text: Texts.remindBody
        }
        buttons: [
            DialogBtn { dialogKind: "ok"; text: Texts.remindTg; onClicked: { reminder.close(); screen.model.reminderAnswered("tg") } },
            DialogBtn { dialogKind: "ok"; text: Texts.remindGoogle; onClicked: { reminder.close(); screen.model.reminderAnswered("google") } },
            DialogBtn { dialogKind: "cancel"; text: Texts.later; onClicked: reminder.close() }
        ]
    }
    Connections {
        target: screen.model
        function onRemindRequested() { reminder.open() }
        function onClosed(result) { if (screen.StackView.view) screen.StackView.view.pop() }
    }
    Component.onCompleted: model.start()
}
