// "My services": a card per service, the account's and the local ones, in list order; pulled
// down it refreshes the list. While the first list loads, placeholders; without services, the
// way to buy one or to add a config.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro

Item {
    id: screen
    objectName: "servicesScreen"
    required property ServicesScreenModel model
    readonly property ServicesScreenModel m: model

    TopBar {
        id: top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 8
        title: Texts.myServices
        showAdd: true
        onAddClicked: screen.m.openImport()
    }

    ListView {
        id: list
        objectName: "servicesList"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: top.bottom
        anchors.topMargin: 8
        anchors.bottom: parent.bottom
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        model: screen.m.cards
        delegate: ServiceCardView {
            width: list.width
            screenModel: screen.m
        }
        footer: Item {
            width: list.width
            height: screen.m.cards.count > 0 ? button.implicitHeight + 96 : 0
            ImportButton {
                id: button
                visible: screen.m.cards.count > 0
                x: (parent.width - width) / 2
                width: Math.min(parent.width - 32, 520)
                onClicked: screen.m.openImport()
            }
        }
    }

    // No services: an error of the last refresh, or the way to get one.
    KText {
        objectName: "servicesError"
        visible: screen.m.empty && screen.m.error !== ""
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        horizontalAlignment: Text.AlignHCenter
        text: screen.m.error
        color: KS.muted
    }
    Column {
        objectName: "servicesEmpty"
        visible: screen.m.empty && screen.m.error === ""
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        spacing: 14
        LogoMark {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 72
            height: 72
        }
        KText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: Texts.noServicesYet
            font.pixelSize: 17
            font.weight: Font.ExtraBold
            Accessible.role: Accessible.Heading
        }
        KText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: Texts.buyPlanHint
            color: KS.muted
        }
        GoldButton {
            objectName: "buyService"
            anchors.horizontalCenter: parent.horizontalCenter
            icon: "cart"
            text: Texts.buyService
            onClicked: screen.m.buy()
        }
        ImportButton {
            width: parent.width
            onClicked: screen.m.openImport()
        }
    }

    LogoRefresh {
        flickable: list
        refreshing: screen.m.refreshing
        onRefreshRequested: screen.m.pullRefresh()
    }

    DeleteDialog {
        id: deleteDialog
        objectName: "deleteServiceDialog"
        onConfirmed: (id) => screen.m.confirmDelete(id)
    }
    RenameDialog {
        id: renameDialog
        objectName: "renameServiceDialog"
        onConfirmed: (id, name) => screen.m.renameTo(id, name)
    }
    ServiceDetailsSheet {
        id: details
        model: screen.m.details
    }
    Connections {
        target: screen.m
        function onDeleteAsked(id, name) { deleteDialog.ask(id, name) }
        function onRenameAsked(id, name) { renameDialog.ask(id, name) }
        function onDetailsChanged() { if (screen.m.details !== null) details.open() }
    }
}
