// The apps screen: programs, web apps and sites that go without the VPN, and the switch for
// all Iranian sites. Leaving it after a change while connected asks whether to apply it now.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kestro

Item {
    id: screen
    objectName: "appsScreen"
    required property AppsScreenModel model

    function goBack() {
        if (screen.model.leave() && screen.StackView.view !== null) screen.StackView.view.pop()
    }
    Keys.onEscapePressed: goBack()
    Keys.onBackPressed: goBack()

    ColumnLayout {
        id: page
        width: Math.min(screen.width - 32, 560)
        x: (screen.width - width) / 2
        y: 8
        height: screen.height - 8
        spacing: 10

        TopBar {
            Layout.fillWidth: true
            title: Texts.appsTitle
            showBack: screen.StackView.view !== null && screen.StackView.index > 0
            onBackClicked: screen.goBack()
        }

        // Reading the catalogue: nothing else yet.
        ColumnLayout {
            visible: screen.model.loading
            Layout.fillWidth: true
            Layout.topMargin: 60
            spacing: 14
            KestroSpinner {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 56
                Layout.preferredHeight: 56
            }
            KText {
                objectName: "readingApps"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Texts.readingApps
                color: KS.muted
            }
        }

        KText {
            visible: !screen.model.loading
            Layout.fillWidth: true
            text: screen.model.info
            color: KS.muted
            font.pixelSize: 12
            lineHeight: 1.15
        }

        // The search and the two buttons: one row where there is room, else the buttons below.
        GridLayout {
            id: tools
            visible: !screen.model.loading
            Layout.fillWidth: true
            readonly property bool wide: page.width >= 520
            columns: wide ? 3 : 2
            columnSpacing: 8
            rowSpacing: 8
            TextField {
                id: search
                objectName: "appsSearch"
                Layout.fillWidth: true
                Layout.columnSpan: tools.wide ? 1 : 2
                color: KS.text
                font.family: KS.font
                font.pixelSize: 14
                placeholderText: Texts.searchApp
                placeholderTextColor: KS.dim
                // Room for the icon at the start of the line, in either direction.
                leftPadding: Lang.rtl ? 12 : 38
                rightPadding: Lang.rtl ? 38 : 12
                selectByMouse: true
                horizontalAlignment: TextInput.AlignLeft
                Accessible.role: Accessible.EditableText
                Accessible.name: Texts.searchApp
                onTextChanged: screen.model.query = text
                background: Rectangle {
                    implicitHeight: 44
                    radius: 14
                    color: KS.card
                    border.width: 1
                    border.color: search.activeFocus ? KS.acc : KS.line
                    KIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        width: 18
                        height: 18
                        name: "search"
                        color: KS.dim
                    }
                }
            }
            GlassButton {
                objectName: "addApp"
                Layout.fillWidth: !tools.wide
                implicitHeight: 44
                kind: "sec"
                icon: "plus"
                text: Texts.addApp
                onClicked: screen.model.addApp()
            }
            GlassButton {
                objectName: "addSite"
                Layout.fillWidth: !tools.wide
                implicitHeight: 44
                kind: "sec"
                icon: "globe"
                text: Texts.addSite
                onClicked: screen.model.addSite()
            }
        }

        ListView {
            id: list
            objectName: "appsList"
            visible: !screen.model.loading
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 2
            boundsBehavior: Flickable.StopAtBounds
            model: screen.model.rows
            cacheBuffer: 400
            // The header's height settles once its texts are laid out: the list starts at its top.
            Connections {
                target: list.headerItem
                function onHeightChanged() { if (list.contentY <= list.originY + list.headerItem.height) list.positionViewAtBeginning() }
            }
            header: Item {
                width: list.width
                height: iran.implicitHeight + 10
                SoftCard {
                    id: iran
                    objectName: "iranAll"
                    width: parent.width
                    tappable: true
                    onTapped: screen.model.setIran(!screen.model.iranOn)
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: Texts.iranAll
                    Accessible.description: Texts.iranAllInfo
                    Accessible.checkable: true
                    Accessible.checked: screen.model.iranOn
                    Accessible.onPressAction: screen.model.setIran(!screen.model.iranOn)
                    Accessible.onToggleAction: screen.model.setIran(!screen.model.iranOn)
                    activeFocusOnTab: true
                    Keys.onSpacePressed: screen.model.setIran(!screen.model.iranOn)
                    RowLayout {
                        width: parent.width
                        spacing: 12
                        Rectangle {
                            Layout.preferredWidth: 36
                            Layout.preferredHeight: 36
                            radius: 12
                            color: KS.card2
                            KIcon {
                                anchors.centerIn: parent
                                width: 20
                                height: 20
                                name: "flag"
                                color: KS.acc
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            KText {
                                Layout.fillWidth: true
                                text: Texts.iranAll
                                font.weight: Font.Bold
                                Accessible.ignored: true
                            }
                            KText {
                                Layout.fillWidth: true
                                text: Texts.iranAllInfo
                                color: KS.muted
                                font.pixelSize: 12
                                Accessible.ignored: true
                            }
                        }
                        KSwitch {
                            checked: screen.model.iranOn
                            onToggled: on => screen.model.setIran(on)
                        }
                    }
                }
            }

            delegate: Item {
                id: row
                required property int index
                required property string kind
                required property string value
                required property string title
                required property string subtitle
                required property string icon
                required property string iconKey
                required property bool on
                width: list.width
                height: loader.item ? loader.item.implicitHeight : 0

                function askIcon() {
                    if (row.icon === "" && row.iconKey !== "") screen.model.wantIcon(row.iconKey)
                }
                onIconKeyChanged: askIcon()
                Component.onCompleted: askIcon()

                Loader {
                    id: loader
                    width: parent.width
                    sourceComponent: row.kind === "header" ? headerRow
                                   : row.kind === "divider" ? dividerRow
                                   : row.kind === "site" ? siteRow
                                   : row.kind === "systemToggle" ? systemToggleRow
                                   : switchRow
                }

                Component {
                    id: headerRow
                    KText {
                        topPadding: 12
                        bottomPadding: 4
                        text: row.title
                        color: KS.muted
                        font.pixelSize: 13
                        font.weight: Font.Bold
                        Accessible.role: Accessible.Heading
                    }
                }
                Component {
                    id: dividerRow
                    Item {
                        implicitHeight: 13
                        Accessible.ignored: true
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width
                            height: 1
                            color: KS.line
                        }
                    }
                }
                Component {
                    id: siteRow
                    Item {
                        implicitHeight: 52
                        Accessible.role: Accessible.StaticText
                        Accessible.name: row.title
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 4
                            anchors.rightMargin: 4
                            spacing: 12
                            RowIcon {
                                source: "globe"
                            }
                            KText {
                                Layout.fillWidth: true
                                text: row.title
                                elide: Text.ElideRight
                                wrapMode: Text.NoWrap
                                font.weight: Font.Medium
                                Accessible.ignored: true
                            }
                            GlassChip {
                                icon: "trash"
                                tint: KS.red
                                accessibleName: Texts.delete_ + " " + row.title
                                ToolTip.visible: hover.hovered
                                ToolTip.text: Texts.delete_
                                ToolTip.delay: 500
                                onClicked: screen.model.deleteSite(row.value)
                                HoverHandler { id: hover }
                            }
                        }
                    }
                }
                Component {
                    id: systemToggleRow
                    Item {
                        implicitHeight: 40
                        activeFocusOnTab: true
                        Accessible.role: Accessible.Button
                        Accessible.name: row.title
                        Accessible.checkable: true
                        Accessible.checked: row.on
                        Accessible.onPressAction: screen.model.toggleSystem()
                        Keys.onReturnPressed: screen.model.toggleSystem()
                        Keys.onSpacePressed: screen.model.toggleSystem()
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 4
                            anchors.rightMargin: 4
                            spacing: 8
                            KText {
                                Layout.fillWidth: true
                                text: row.title
                                color: KS.muted
                                font.pixelSize: 13
                                wrapMode: Text.NoWrap
                                elide: Text.ElideRight
                                Accessible.ignored: true
                            }
                            KIcon {
                                Layout.preferredWidth: 16
                                Layout.preferredHeight: 16
                                name: "chevron"
                                color: KS.muted
                                rotation: row.on ? -90 : 90
                                Behavior on rotation { enabled: !KS.reducedMotion; NumberAnimation { duration: 160 } }
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: screen.model.toggleSystem()
                        }
                    }
                }
                // Programs (compact for the system's), and web apps.
                Component {
                    id: switchRow
                    Item {
                        id: entry
                        readonly property bool compact: row.kind === "system"
                        implicitHeight: compact ? 44 : 56
                        activeFocusOnTab: true
                        Accessible.role: Accessible.CheckBox
                        Accessible.name: row.title
                        Accessible.description: row.subtitle
                        Accessible.checkable: true
                        Accessible.checked: row.on
                        Accessible.onPressAction: flip()
                        Accessible.onToggleAction: flip()
                        Keys.onSpacePressed: flip()
                        function flip() { set(!row.on) }
                        function set(on) {
                            if (row.kind === "webapp") screen.model.setWebApp(row.value, on)
                            else screen.model.setProgram(row.value, on)
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: entry.flip()
                        }
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 4
                            anchors.rightMargin: 4
                            spacing: 12
                            RowIcon {
                                source: row.icon
                                small: entry.compact
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                KText {
                                    Layout.fillWidth: true
                                    text: row.title
                                    font.pixelSize: entry.compact ? 13 : 14
                                    font.weight: Font.Medium
                                    elide: Text.ElideRight
                                    wrapMode: Text.NoWrap
                                    Accessible.ignored: true
                                }
                                KText {
                                    Layout.fillWidth: true
                                    text: row.subtitle
                                    color: KS.dim
                                    font.pixelSize: 11
                                    elide: Text.ElideMiddle
                                    wrapMode: Text.NoWrap
                                    Accessible.ignored: true
                                }
                            }
                            KSwitch {
                                checked: row.on
                                onToggled: on => entry.set(on)
                            }
                        }
                    }
                }
            }
        }
    }

    // A row's icon: the generic ones, an empty space while it loads, or the image.
    component RowIcon: Item {
        property string source
        property bool small: false
        Layout.preferredWidth: small ? 24 : 30
        Layout.preferredHeight: small ? 24 : 30
        Accessible.ignored: true
        KIcon {
            anchors.fill: parent
            anchors.margins: 3
            visible: parent.source === "globe" || parent.source === "app"
            name: parent.source === "globe" || parent.source === "app" ? parent.source : ""
            color: KS.muted
        }
        Image {
            anchors.fill: parent
            visible: parent.source.startsWith("image:")
            source: visible ? parent.source : ""
            sourceSize: Qt.size(64, 64)
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
        }
    }

    // The questions: the browser warning, the apply question, a web app that cannot be told apart.
    KDialog {
        id: question
        objectName: "appsQuestion"
        title: screen.model.question.title
        property bool shown: screen.model.question.open
        onShownChanged: shown ? question.open() : question.close()
        onClosed: screen.model.question.dismiss()
        KText {
            width: parent.width
            text: screen.model.question.text
            color: KS.muted
        }
        buttons: [
            DialogBtn {
                objectName: "questionNo"
                visible: screen.model.question.noText !== ""
                dialogKind: "cancel"
                text: screen.model.question.noText
                onClicked: screen.model.question.answer(false)
            },
            DialogBtn {
                objectName: "questionYes"
                dialogKind: "ok"
                text: screen.model.question.yesText
                onClicked: screen.model.question.answer(true)
            }
        ]
    }

    KDialog {
        id: domain
        objectName: "domainDialog"
        title: screen.model.domainDialog.title
        property bool shown: screen.model.domainDialog.open
        onShownChanged: {
            if (shown) {
                field.text = screen.model.domainDialog.initial
                domain.open()
                field.forceActiveFocus()
            } else {
                domain.close()
            }
        }
        onClosed: screen.model.domainDialog.cancel()
        KText {
            width: parent.width
            text: screen.model.domainDialog.text
            color: KS.muted
        }
        TextField {
            id: field
            objectName: "domainField"
            width: parent.width
            color: KS.text
            font.family: KS.font
            font.pixelSize: 15
            // Addresses read left to right in every language, the icon at their start.
            LayoutMirroring.enabled: false
            LayoutMirroring.childrenInherit: true
            horizontalAlignment: TextInput.AlignLeft
            leftPadding: 38
            placeholderText: screen.model.domainDialog.hint
            placeholderTextColor: KS.dim
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            selectByMouse: true
            Accessible.role: Accessible.EditableText
            Accessible.name: screen.model.domainDialog.hint
            onAccepted: screen.model.domainDialog.submit(text)
            background: Rectangle {
                implicitHeight: 46
                radius: 14
                color: KS.card
                border.width: 1
                border.color: screen.model.domainDialog.error !== "" ? KS.red : (field.activeFocus ? KS.acc : KS.line)
                KIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    width: 18
                    height: 18
                    name: "globe"
                    color: KS.dim
                }
            }
        }
        KText {
            objectName: "domainError"
            width: parent.width
            visible: text !== ""
            text: screen.model.domainDialog.error
            color: KS.red
            font.pixelSize: 12
        }
        buttons: [
            DialogBtn { dialogKind: "cancel"; text: Texts.cancel; onClicked: screen.model.domainDialog.cancel() },
            DialogBtn { objectName: "domainAdd"; dialogKind: "ok"; text: Texts.add; onClicked: screen.model.domainDialog.submit(field.text) }
        ]
    }

    KDialog {
        id: picker
        objectName: "webAppPicker"
        title: screen.model.picker.title
        property bool shown: screen.model.picker.open
        onShownChanged: shown ? picker.open() : picker.close()
        onClosed: screen.model.picker.dismiss()
        Repeater {
            model: screen.model.picker.options
            delegate: Item {
                id: option
                required property int index
                required property var modelData
                width: parent ? parent.width : 300
                height: 46
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: option.modelData.name
                Accessible.onPressAction: screen.model.picker.choose(option.index)
                Keys.onReturnPressed: screen.model.picker.choose(option.index)
                Component.onCompleted: if (option.modelData.iconKey !== "") screen.model.wantIcon(option.modelData.iconKey)
                RowLayout {
                    anchors.fill: parent
                    spacing: 12
                    RowIcon {
                        source: option.modelData.icon
                    }
                    KText {
                        Layout.fillWidth: true
                        text: option.modelData.name
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                        Accessible.ignored: true
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: screen.model.picker.choose(option.index)
                }
            }
        }
    }

    FileDialog {
        id: files
        title: Texts.addApp
        fileMode: FileDialog.OpenFile
        nameFilters: screen.model.programFilter
        onAccepted: screen.model.pickedUrl(selectedFile)
    }

    Connections {
        target: screen.model
        function onPickRequested() { files.open() }
        function onCloseRequested() { if (screen.StackView.view !== null) screen.StackView.view.pop() }
    }

    // The catalogue is read once the page is on screen: its first frame shows the loading mark,
    // not a window held up while the programs are read.
    Connections {
        id: firstFrame
        target: screen.Window.window
        function onFrameSwapped() {
            firstFrame.enabled = false
            screen.model.start()
        }
    }
    Timer {
        // A window that draws no frame (hidden) still gets its catalogue.
        interval: 500
        running: true
        onTriggered: screen.model.start()
    }
    Component.onDestruction: model.closed()
    StackView.onRemoved: model.closed()
}
