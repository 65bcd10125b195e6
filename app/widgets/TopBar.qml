// A screen's top row: its title (or the wordmark), then an optional chip, the add button when
// given, the language button and the theme toggle.
import QtQuick
import QtQuick.Layouts
import Kestro

RowLayout {
    id: bar
    property string title
    property bool showAdd: false
    property bool showBack: false
    default property alias chips: extra.data
    signal addClicked()
    signal backClicked()

    spacing: 8
    height: 56

    GlassChip {
        visible: bar.showBack
        icon: "back"
        accessibleName: Texts.back
        // The back arrow points to where the reading direction came from.
        rotation: Lang.rtl ? 180 : 0
        onClicked: bar.backClicked()
    }
    // The back button takes the word mark's place.
    Wordmark {
        visible: bar.title === "" && !bar.showBack
    }
    KText {
        visible: bar.title !== ""
        text: bar.title
        font.pixelSize: 18
        font.weight: Font.ExtraBold
        elide: Text.ElideRight
        wrapMode: Text.NoWrap
        Layout.fillWidth: true
        Accessible.role: Accessible.Heading
    }
    Item { Layout.fillWidth: bar.title === "" }
    Row {
        id: extra
        spacing: 8
    }
    GlassChip {
        visible: bar.showAdd
        icon: "plus"
        accessibleName: Texts.addTitle
        onClicked: bar.addClicked()
    }
    LangButton {}
    ThemeToggle {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 10
    }
}
