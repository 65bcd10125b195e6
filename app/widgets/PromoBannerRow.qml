// The promotional banner line: a tag, the text on at most two lines, the call-to-action
// button when there is one, and a close button. It slides in and out. Placed on the home
// shell and the sign-in screen; each placement asks for a fresh banner when it is made.
import QtQuick
import QtQuick.Controls
import Kestro

Item {
    id: row
    objectName: "promoBanner"
    // The banner shown; the process one unless a tool hands in another.
    property PromoBanner model: Screens.promoBanner()
    readonly property bool shown: row.model !== null && row.model.shown

    implicitHeight: row.shown ? card.height + 8 : 0
    height: implicitHeight
    clip: true
    visible: height > 0
    Behavior on implicitHeight { NumberAnimation { duration: 320; easing.type: Easing.OutCubic } }

    Component.onCompleted: if (row.model !== null) row.model.refresh(false)

    Rectangle {
        id: card
        x: 12
        y: 8
        width: row.width - 24
        height: Math.max(48, content.implicitHeight + 20)
        radius: 16
        color: Qt.rgba(KS.acc.r, KS.acc.g, KS.acc.b, KS.darkMode ? 0.16 : 0.10)
        border.width: 1
        border.color: Qt.rgba(KS.acc.r, KS.acc.g, KS.acc.b, 0.35)
        activeFocusOnTab: row.model !== null && row.model.tappable
        Accessible.role: row.model !== null && row.model.tappable ? Accessible.Link : Accessible.StaticText
        Accessible.name: row.model !== null ? row.model.text : ""
        Accessible.onPressAction: row.model.tap()
        Keys.onReturnPressed: row.model.tap()

        MouseArea {
            anchors.fill: parent
            enabled: row.model !== null && row.model.tappable
            cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: row.model.tap()
        }

        Row {
            id: content
            anchors.verticalCenter: parent.verticalCenter
            x: 12
            width: parent.width - 12 - 6
            spacing: 10

            KIcon {
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                name: "tag"
                color: KS.acc
            }
            KText {
                id: label
                anchors.verticalCenter: parent.verticalCenter
                width: content.width - 18 - closeButton.width - (cta.visible ? cta.width + content.spacing : 0) - 3 * content.spacing
                text: row.model !== null ? row.model.text : ""
                maximumLineCount: 2
                elide: Text.ElideRight
                font.pixelSize: 13
                font.weight: Font.DemiBold
                Accessible.ignored: true
            }
            Rectangle {
                id: cta
                objectName: "promoButton"
                visible: row.model !== null && row.model.button !== ""
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(110, ctaLabel.implicitWidth + 24)
                height: 32
                radius: 16
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0.0; color: KS.acc2 }
                    GradientStop { position: 1.0; color: KS.acc3 }
                }
                activeFocusOnTab: visible
                Accessible.role: Accessible.Button
                Accessible.name: ctaLabel.text
                Accessible.onPressAction: row.model.tap()
                Keys.onReturnPressed: row.model.tap()
                KText {
                    id: ctaLabel
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, 110 - 24)
                    text: row.model !== null ? row.model.button : ""
                    color: KS.on
                    font.pixelSize: 12
                    font.weight: Font.Bold
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignHCenter
                    Accessible.ignored: true
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: row.model.tap()
                }
            }
            Item {
                id: closeButton
                objectName: "promoClose"
                anchors.verticalCenter: parent.verticalCenter
                width: 32
                height: 32
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: Texts.close
                Accessible.onPressAction: row.model.close()
                Keys.onReturnPressed: row.model.close()
                ToolTip.visible: closeArea.containsMouse
                ToolTip.text: Texts.close
                ToolTip.delay: 500
                KIcon {
                    anchors.centerIn: parent
                    width: 16
                    height: 16
                    name: "cross"
                    color: KS.muted
                }
                MouseArea {
                    id: closeArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: row.model.close()
                }
            }
        }
    }
}
