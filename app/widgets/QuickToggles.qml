// The four quick toggles of the connection policies and the help sheet that explains them.
// `model` is the connect screen's model; the switches follow the controller.
import QtQuick
import QtQuick.Layouts
import Kestro

ColumnLayout {
    id: toggles
    required property ConnectScreenModel model
    spacing: 8

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Toggle {
            objectName: "toggleKill"
            icon: "shield"
            label: Texts.killSwitch
            on: Vpn.killSwitch
            onPressed: toggles.model.toggleKillSwitch()
        }
        Toggle {
            objectName: "toggleSmart"
            icon: "refresh"
            label: Texts.smartSwitch
            on: Vpn.smart
            onPressed: toggles.model.toggleSmart()
        }
        Toggle {
            objectName: "toggleApps"
            icon: "split"
            label: Texts.appsTitle
            on: toggles.model.bypassOn
            switchMark: false
            onPressed: toggles.model.openApps()
        }
        Toggle {
            objectName: "toggleAuto"
            icon: "bolt"
            label: Texts.autoConnect
            on: Vpn.autoConnect
            onPressed: toggles.model.toggleAutoConnect()
        }
    }

    // "What do these options do?"
    Item {
        objectName: "togglesHelp"
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: helpRow.implicitWidth + 16
        implicitHeight: 32
        activeFocusOnTab: true
        Accessible.role: Accessible.Link
        Accessible.name: Texts.whatOptions
        Accessible.onPressAction: help.open()
        Keys.onReturnPressed: help.open()
        Row {
            id: helpRow
            anchors.centerIn: parent
            spacing: 6
            KIcon {
                anchors.verticalCenter: parent.verticalCenter
                width: 16
                height: 16
                name: "help"
                color: KS.muted
            }
            KText {
                anchors.verticalCenter: parent.verticalCenter
                text: Texts.whatOptions
                color: KS.muted
                font.pixelSize: 12
                font.underline: true
                wrapMode: Text.NoWrap
                Accessible.ignored: true
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: help.open()
        }
    }

    Sheet {
        id: help
        objectName: "togglesHelpSheet"
        title: Texts.whatOptions
        KText {
            width: parent.width
            text: Texts.whatOptions
            font.pixelSize: 17
            font.weight: Font.ExtraBold
            Accessible.role: Accessible.Heading
        }
        HelpEntry { icon: "shield"; title: Texts.killSwitch; body: Texts.killHelpWin }
        HelpEntry { icon: "refresh"; title: Texts.smartSwitch; body: Texts.smartHelp }
        HelpEntry {
            objectName: "helpApps"
            icon: "split"
            title: Texts.appsTitle
            body: toggles.model.bypassHelp
            chevron: true
            onTapped: {
                help.close()
                toggles.model.openApps()
            }
        }
        HelpEntry { icon: "bolt"; title: Texts.autoConnect; body: Texts.autoHelp }
    }

    component HelpEntry: Item {
        id: entry
        property string icon
        property string title
        property string body
        property bool chevron: false
        signal tapped()
        width: parent ? parent.width : 300
        implicitHeight: Math.max(36, texts.implicitHeight) + 8
        Accessible.role: entry.chevron ? Accessible.Button : Accessible.StaticText
        Accessible.name: entry.title + ". " + entry.body
        Accessible.onPressAction: if (entry.chevron) entry.tapped()
        activeFocusOnTab: entry.chevron

        Rectangle {
            id: badge
            width: 36
            height: 36
            radius: 12
            color: KS.card2
            KIcon {
                anchors.centerIn: parent
                width: 18
                height: 18
                name: entry.icon
                color: KS.acc
            }
        }
        Column {
            id: texts
            anchors.left: badge.right
            anchors.leftMargin: 12
            anchors.right: entry.chevron ? arrow.left : parent.right
            anchors.rightMargin: entry.chevron ? 8 : 0
            spacing: 2
            KText {
                width: parent.width
                text: entry.title
                font.weight: Font.Bold
                Accessible.ignored: true
            }
            KText {
                width: parent.width
                text: entry.body
                color: KS.muted
                font.pixelSize: 13
                Accessible.ignored: true
            }
        }
        KIcon {
            id: arrow
            visible: entry.chevron
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            name: "chevron"
            color: KS.muted
            rotation: Lang.rtl ? 180 : 0
        }
        MouseArea {
            anchors.fill: parent
            enabled: entry.chevron
            cursorShape: entry.chevron ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: entry.tapped()
        }
    }

    component Toggle: Rectangle {
        id: button
        property string icon
        property string label
        property bool on: false
        property bool switchMark: true
        signal pressed()

        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 100
        radius: 16
        color: button.on ? Qt.rgba(KS.acc.r, KS.acc.g, KS.acc.b, KS.darkMode ? 0.16 : 0.10) : KS.card
        border.width: 1
        border.color: button.on ? KS.acc : KS.line
        activeFocusOnTab: true
        scale: area.pressed ? 0.95 : 1
        Behavior on scale { NumberAnimation { duration: 140; easing.type: Easing.OutBack } }
        Accessible.role: button.switchMark ? Accessible.CheckBox : Accessible.Button
        Accessible.name: button.label
        Accessible.checkable: button.switchMark
        Accessible.checked: button.on
        Accessible.onPressAction: button.pressed()
        Accessible.onToggleAction: button.pressed()
        Keys.onReturnPressed: button.pressed()
        Keys.onSpacePressed: button.pressed()

        KIcon {
            id: glyph
            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
            width: 22
            height: 22
            name: button.icon
            color: button.on ? KS.acc : KS.muted
        }
        KText {
            anchors.top: glyph.bottom
            anchors.topMargin: 4
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width - 8
            text: button.label
            font.pixelSize: 11
            font.weight: Font.Medium
            horizontalAlignment: Text.AlignHCenter
            maximumLineCount: 2
            elide: Text.ElideRight
            lineHeight: 0.9
            Accessible.ignored: true
        }
        // The on/off mark: a small pill whose knob slides.
        Rectangle {
            visible: button.switchMark
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 8
            width: 28
            height: 14
            radius: 7
            color: button.on ? KS.acc : KS.card2
            border.width: 1
            border.color: button.on ? KS.acc : KS.line
            Rectangle {
                width: 10
                height: 10
                radius: 5
                y: 2
                // Follows the layout direction: "on" sits at the end of the line.
                x: (button.on !== Lang.rtl) ? parent.width - width - 2 : 2
                color: button.on ? KS.on : KS.dim
                Behavior on x { enabled: !KS.reducedMotion; NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
            }
        }
        KIcon {
            visible: !button.switchMark
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 8
            width: 14
            height: 14
            name: "chevron"
            color: button.on ? KS.acc : KS.muted
            rotation: Lang.rtl ? 180 : 0
        }
        MouseArea {
            id: area
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: button.pressed()
        }
    }
}
