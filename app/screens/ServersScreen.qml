// The servers screen: the services of a category tab as cards that open to their servers, the
// automatic choice, Ping all. As the home tab it has a top bar with the category bar and
// refreshes when pulled down; in the connect screen's sheet it shows a grab handle and its
// title inside the list instead. A change of tab fades the list in with a small rise.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro

Item {
    id: screen
    objectName: model.inSheet ? "serversSheetScreen" : "serversScreen"
    required property ServersScreenModel model
    readonly property ServersScreenModel m: model
    // The self-update's card, shown above the list while an update is ready; the self-update
    // hands it in.
    property Component updateCard: null
    readonly property string tab: m.tab

    onTabChanged: if (!KS.reducedMotion) swap.restart()

    ColumnLayout {
        id: top
        visible: !screen.m.inSheet
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: screen.m.inSheet ? 0 : implicitHeight
        spacing: 6
        TopBar {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            title: Texts.servers
            showAdd: true
            onAddClicked: screen.m.openImport()
        }
        CategoryBar {
            objectName: "categoryBar"
            visible: screen.m.showCategories
            Layout.fillWidth: true
            Layout.maximumWidth: 520
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 6
            tabs: screen.m.categories
            current: screen.m.tab
            onPicked: (category) => screen.m.pickCategory(category)
        }
    }

    ListView {
        id: list
        objectName: "serversList"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: top.visible ? top.bottom : parent.top
        anchors.bottom: parent.bottom
        clip: true
        boundsBehavior: screen.m.inSheet ? Flickable.StopAtBounds : Flickable.DragOverBounds
        model: screen.m.rows
        reuseItems: true
        cacheBuffer: 240
        header: Column {
            width: list.width
            spacing: 8
            topPadding: screen.m.inSheet ? 12 : 4
            bottomPadding: 8
            Rectangle {
                // The grab handle.
                visible: screen.m.inSheet
                width: 40
                height: 4
                radius: 2
                color: KS.dim
                opacity: 0.5
                anchors.horizontalCenter: parent.horizontalCenter
            }
            KText {
                visible: screen.m.inSheet
                x: (parent.width - width) / 2
                width: Math.min(parent.width - 32, 520)
                text: Texts.servers
                font.pixelSize: 18
                font.weight: Font.ExtraBold
                Accessible.role: Accessible.Heading
            }
            Loader {
                objectName: "updateCardSlot"
                active: screen.updateCard !== null && screen.m.updateReady
                visible: active
                x: (parent.width - width) / 2
                width: Math.min(parent.width - 32, 520)
                sourceComponent: screen.updateCard
            }
            CategoryBar {
                objectName: "sheetCategoryBar"
                visible: screen.m.inSheet && screen.m.showCategories
                x: (parent.width - width) / 2
                width: Math.min(parent.width - 32, 520)
                tabs: screen.m.categories
                current: screen.m.tab
                onPicked: (category) => screen.m.pickCategory(category)
            }
        }
        // Room below for the navigation bar's raised button.
        footer: Item { width: list.width; height: screen.m.inSheet ? 16 : 84 }
        delegate: ServerRowView {
            width: list.width
            screenModel: screen.m
        }
        // Opening a card: its tiles fade in while the rows below make room; moves follow.
        add: Transition {
            enabled: !KS.reducedMotion
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 300; easing.type: Easing.OutCubic }
        }
        displaced: Transition {
            enabled: !KS.reducedMotion
            NumberAnimation { property: "y"; duration: 300; easing.type: Easing.OutCubic }
        }
        move: Transition {
            enabled: !KS.reducedMotion
            NumberAnimation { property: "y"; duration: 300; easing.type: Easing.OutCubic }
        }

        transform: Translate { id: rise; y: 0 }
        SequentialAnimation {
            id: swap
            ParallelAnimation {
                NumberAnimation { target: list; property: "opacity"; from: 0; to: 1; duration: 320; easing.type: Easing.OutCubic }
                NumberAnimation { target: rise; property: "y"; from: 14; to: 0; duration: 320; easing.type: Easing.OutCubic }
            }
        }
    }

    LogoRefresh {
        flickable: list
        enabled: !screen.m.inSheet
        visible: !screen.m.inSheet
        refreshing: screen.m.refreshing
        onRefreshRequested: screen.m.pullRefresh()
    }

    DeleteDialog {
        id: deleteDialog
        objectName: "deleteServiceDialog"
        onConfirmed: (id) => screen.m.confirmDelete(id)
    }
    Connections {
        target: screen.m
        function onDeleteAsked(id, name) { deleteDialog.ask(id, name) }
    }
}
