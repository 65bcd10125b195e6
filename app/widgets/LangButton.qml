// The language button: the flag of the current language; a tap opens the language sheet.
import QtQuick
import QtQuick.Layouts
import Kestro

GlassChip {
    id: button
    objectName: "languageButton"
    label: Languages.flag
    accessibleName: Texts.language
    onClicked: picker.open()

    Sheet {
        id: picker
        objectName: "languageSheet"
        title: Texts.language
        KText {
            width: parent.width
            text: Texts.language
            font.pixelSize: 18
            font.weight: Font.ExtraBold
            Accessible.role: Accessible.Heading
        }
        Repeater {
            model: Languages.list
            delegate: SoftCard {
                required property var modelData
                objectName: "language-" + modelData.code
                width: parent ? parent.width : 0
                tappable: true
                highlighted: modelData.code === Lang.code
                padding: 12
                Accessible.role: Accessible.Button
                Accessible.name: modelData.name
                Accessible.onPressAction: tapped()
                onTapped: {
                    picker.close()
                    Lang.set(modelData.code)
                }
                RowLayout {
                    width: parent.width
                    spacing: 12
                    KText { text: modelData.flag; font.pixelSize: 20; Accessible.ignored: true }
                    KText { text: modelData.name; font.pixelSize: 16; Layout.fillWidth: true; Accessible.ignored: true }
                    KIcon {
                        visible: modelData.code === Lang.code
                        name: "check"
                        color: KS.acc
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 20
                    }
                }
            }
        }
    }
}
