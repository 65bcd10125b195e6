// The details of a service: its subscription link as a QR code and as text, copying it, and
// changing it (after a confirmation) so that whoever else got the old one loses access.
import QtQuick
import QtQuick.Controls
import Kestro

Sheet {
    id: sheet
    objectName: "serviceDetails"
    title: model !== null ? model.name : ""
    scrollable: true
    property ServiceDetailsModel model: null

    KText {
        width: parent.width
        text: sheet.model !== null ? sheet.model.name : ""
        font.pixelSize: 20
        font.weight: Font.ExtraBold
        elide: Text.ElideRight
        wrapMode: Text.NoWrap
        Accessible.role: Accessible.Heading
    }
    KText {
        width: parent.width
        text: Texts.qrUseElsewhere
        color: KS.muted
    }
    // The code on white, whatever the theme, so that every camera reads it.
    Rectangle {
        objectName: "qrBox"
        anchors.horizontalCenter: parent.horizontalCenter
        width: 236
        height: 236
        radius: 16
        color: "white"
        Picture {
            id: picture
            objectName: "qrPicture"
            anchors.fill: parent
            anchors.margins: 10
            image: sheet.model !== null ? sheet.model.qr : null
            Accessible.role: Accessible.Graphic
            Accessible.name: Texts.qrCode
        }
        KestroSpinner {
            anchors.centerIn: parent
            visible: sheet.model !== null && sheet.model.loading
        }
        GhostButton {
            objectName: "qrRetry"
            anchors.centerIn: parent
            width: parent.width - 24
            visible: sheet.model !== null && sheet.model.error !== ""
            icon: "refresh"
            text: sheet.model !== null ? sheet.model.error : ""
            onClicked: sheet.model.load()
        }
    }
    // The link itself, left to right in every language; a tap copies it.
    Rectangle {
        width: parent.width
        height: linkText.implicitHeight + 20
        radius: 14
        color: KS.card
        border.width: 1
        border.color: KS.line
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: Texts.copyLink
        Accessible.description: linkText.text
        Accessible.onPressAction: sheet.model.copyLink()
        TextEdit {
            id: linkText
            objectName: "subscriptionLink"
            anchors.fill: parent
            anchors.margins: 10
            LayoutMirroring.enabled: false
            horizontalAlignment: TextEdit.AlignLeft
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            text: sheet.model !== null ? sheet.model.link : ""
            color: KS.text
            font.family: "monospace"
            font.pixelSize: 12
            Accessible.ignored: true
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: sheet.model.copyLink()
        }
    }
    GoldButton {
        objectName: "copySubLink"
        width: parent.width
        icon: "copy"
        text: Texts.copySubLink
        onClicked: sheet.model.copyLink()
    }
    GhostButton {
        objectName: "rotateLink"
        visible: sheet.model !== null && sheet.model.canRotate
        width: parent.width
        icon: "refresh"
        text: Texts.rotateTitle
        busy: sheet.model !== null && sheet.model.busy
        enabled: sheet.model !== null && !sheet.model.busy
        onClicked: confirm.open()
    }
    KText {
        visible: sheet.model !== null && sheet.model.canRotate
        width: parent.width
        text: Texts.rotateHint
        color: KS.muted
        font.pixelSize: 12
    }

    KDialog {
        id: confirm
        objectName: "rotateDialog"
        title: Texts.rotateTitle
        KText {
            width: parent.width
            text: Texts.rotateInfo
        }
        buttons: [
            DialogBtn { dialogKind: "cancel"; text: Texts.cancel; onClicked: confirm.close() },
            DialogBtn { dialogKind: "ok"; text: Texts.rotate; onClicked: { confirm.close(); sheet.model.rotate() } }
        ]
    }
}
