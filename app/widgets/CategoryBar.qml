// The category tabs of the services: a row of pills on a frosted panel that scrolls sideways
// (and starts from the right in right-to-left languages). Each tab: its icon, its label and
// the number of its active services; the current one is emphasized. `tabs` holds maps of
// {cat, icon, label, badge}.
import QtQuick
import Kestro

Rectangle {
    id: bar
    property var tabs: []
    property string current
    signal picked(string category)

    implicitHeight: 54
    radius: 27
    color: Qt.rgba(KS.card.r, KS.card.g, KS.card.b, Math.min(1, KS.card.a + 0.25))
    border.width: 1
    border.color: KS.line

    // The current tab stays in view.
    function reveal() {
        for (let i = 0; i < tabs.length; ++i)
            if (tabs[i].cat === current) {
                list.positionViewAtIndex(i, ListView.Contain)
                return
            }
    }
    onCurrentChanged: Qt.callLater(reveal)
    onTabsChanged: Qt.callLater(reveal)
    Component.onCompleted: Qt.callLater(reveal)

    ListView {
        id: list
        anchors.fill: parent
        anchors.margins: 6
        orientation: ListView.Horizontal
        spacing: 6
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: bar.tabs
        delegate: Rectangle {
            id: pill
            required property var modelData
            readonly property bool current: pill.modelData.cat === bar.current
            objectName: "category-" + pill.modelData.cat
            height: list.height
            width: content.implicitWidth + 26
            radius: height / 2
            color: current ? Qt.rgba(KS.acc.r, KS.acc.g, KS.acc.b, KS.darkMode ? 0.20 : 0.13) : "transparent"
            border.width: current ? 1 : 0
            border.color: Qt.rgba(KS.acc.r, KS.acc.g, KS.acc.b, 0.55)
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: pill.modelData.label
            Accessible.description: pill.modelData.badge
            Accessible.selectable: true
            Accessible.selected: pill.current
            Accessible.onPressAction: bar.picked(pill.modelData.cat)
            Keys.onReturnPressed: bar.picked(pill.modelData.cat)
            Keys.onSpacePressed: bar.picked(pill.modelData.cat)

            Row {
                id: content
                anchors.centerIn: parent
                spacing: 6
                KText {
                    id: emoji
                    anchors.verticalCenter: parent.verticalCenter
                    text: pill.modelData.icon
                    font.pixelSize: 16
                    wrapMode: Text.NoWrap
                    scale: pill.current ? 1.18 : 1
                    Behavior on scale {
                        enabled: !KS.reducedMotion
                        NumberAnimation { duration: 420; easing.type: Easing.OutElastic }
                    }
                    Accessible.ignored: true
                }
                KText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: pill.modelData.label
                    color: pill.current ? KS.text : KS.muted
                    font.pixelSize: 13
                    font.weight: pill.current ? Font.ExtraBold : Font.Medium
                    wrapMode: Text.NoWrap
                    Accessible.ignored: true
                }
                Rectangle {
                    visible: pill.modelData.badge !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(18, badgeText.implicitWidth + 8)
                    height: 18
                    radius: 9
                    color: pill.current ? KS.acc : KS.card2
                    border.width: pill.current ? 0 : 1
                    border.color: KS.line
                    KText {
                        id: badgeText
                        anchors.centerIn: parent
                        text: pill.modelData.badge
                        color: pill.current ? KS.on : KS.muted
                        font.pixelSize: 11
                        font.weight: Font.Bold
                        wrapMode: Text.NoWrap
                        Accessible.ignored: true
                    }
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: bar.picked(pill.modelData.cat)
            }
        }
    }
}
