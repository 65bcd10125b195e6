// The compact server list (under the configs screen's shown config): Ping all, the automatic
// row and a row per server, each with a radio mark, its name and its latency.
import QtQuick
import QtQuick.Layouts
import Kestro

ColumnLayout {
    id: list
    required property ServerListModel model
    spacing: 4

    RowLayout {
        Layout.fillWidth: true
        KText {
            Layout.fillWidth: true
            text: Texts.servers
            font.pixelSize: 14
            font.weight: Font.ExtraBold
            Accessible.role: Accessible.Heading
        }
        Item {
            objectName: "serverListPingAll"
            implicitWidth: pingRow.implicitWidth + 16
            implicitHeight: 32
            enabled: !list.model.testing
            opacity: enabled ? 1 : 0.6
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: Texts.testAll
            Accessible.onPressAction: if (enabled) list.model.pingAll()
            Keys.onReturnPressed: if (enabled) list.model.pingAll()
            Row {
                id: pingRow
                anchors.centerIn: parent
                spacing: 6
                KIcon {
                    visible: !list.model.testing
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16
                    height: 16
                    name: "speed"
                    color: KS.acc
                }
                KestroSpinner {
                    visible: list.model.testing
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16
                    height: 16
                }
                KText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Texts.testAll
                    color: KS.acc
                    font.pixelSize: 13
                    font.weight: Font.Bold
                    wrapMode: Text.NoWrap
                    Accessible.ignored: true
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: list.model.pingAll()
            }
        }
    }

    Repeater {
        model: list.model.rows
        delegate: Rectangle {
            id: entry
            required property string rowKey
            required property string link
            required property string name
            required property string latency
            required property string tone
            required property bool selected
            objectName: "serverListRow-" + rowKey
            Layout.fillWidth: true
            implicitHeight: 40
            radius: 12
            color: selected ? Qt.rgba(KS.acc.r, KS.acc.g, KS.acc.b, KS.darkMode ? 0.16 : 0.10) : "transparent"
            activeFocusOnTab: true
            Accessible.role: Accessible.RadioButton
            Accessible.name: entry.name
            Accessible.description: entry.latency
            Accessible.checkable: true
            Accessible.checked: entry.selected
            Accessible.onPressAction: list.model.pick(entry.link)
            Keys.onReturnPressed: list.model.pick(entry.link)
            Keys.onSpacePressed: list.model.pick(entry.link)
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                spacing: 10
                Rectangle {
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                    radius: 9
                    color: "transparent"
                    border.width: 2
                    border.color: entry.selected ? KS.acc : KS.dim
                    Rectangle {
                        visible: entry.selected
                        anchors.centerIn: parent
                        width: 8
                        height: 8
                        radius: 4
                        color: KS.acc
                    }
                }
                KText {
                    Layout.fillWidth: true
                    text: entry.name
                    font.pixelSize: 14
                    font.weight: entry.selected ? Font.Bold : Font.Normal
                    elide: Text.ElideRight
                    wrapMode: Text.NoWrap
                    Accessible.ignored: true
                }
                KText {
                    visible: entry.latency !== ""
                    text: entry.latency
                    color: entry.tone === "ok" ? KS.ok : (entry.tone === "warn" ? KS.amber : (entry.tone === "err" ? KS.red : KS.muted))
                    font.pixelSize: 12
                    font.weight: Font.Bold
                    wrapMode: Text.NoWrap
                    Accessible.ignored: true
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: list.model.pick(entry.link)
            }
        }
    }
}
