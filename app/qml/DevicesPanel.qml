pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova.Agent

// Scanning and what it found, in one list shown whole (the page scrolls): the scan row, the
// advanced subnet scan, the progress and status, and one row per device.
Panel {
    id: panel
    objectName: "devicesPanel"

    required property ScanStepState scan
    // Collapsed each time the panel is made.
    property bool advancedExpanded: false
    // The list's content keeps this much room from the list's clipped edges, so that a focus ring
    // at the edge shows whole; the card's padding gives it back, and the content stays where it was.
    readonly property real ringRoom: 4
    padding: 20 - ringRoom

    Component.onCompleted: scanButton.forceActiveFocus()

    ScrollView {
        id: scroller
        objectName: "devicesScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        contentHeight: devicesColumn.implicitHeight + 2 * panel.ringRoom
        // The keyboard scrolls it, and what has focus in it stays in view.
        readonly property Item focusedItem: Window.activeFocusItem
        onFocusedItemChanged: FocusOrder.reveal(scroller.contentItem, focusedItem)
        Keys.onPressed: (event) => event.accepted = FocusOrder.scrollByKey(scroller.contentItem, event.key)
        ScrollBar.vertical: AgentScrollBar {
            parent: scroller
            x: scroller.mirrored ? 0 : scroller.width - width
            y: scroller.topPadding
            height: scroller.availableHeight
        }
        ScrollBar.horizontal: AgentScrollBar {}

        ColumnLayout {
            id: devicesColumn
            x: panel.ringRoom
            y: panel.ringRoom
            // Clear of the scroll bar when it shows.
            width: scroller.availableWidth - 2 * panel.ringRoom
                   - (scroller.ScrollBar.vertical.visible ? AgentType.itemSpacing : 0)
            spacing: AgentType.itemSpacing

            RowLayout {
                spacing: AgentType.itemSpacing
                AgentButton {
                    id: scanButton
                    objectName: "scanButton"
                    text: "Scan for devices"
                    iconName: "search"
                    highlighted: true
                    enabled: panel.scan.scanEnabled
                    onClicked: panel.scan.scanAll()
                    ToolTip.text: panel.scan.scanUnavailableReason
                    ToolTip.visible: panel.scan.scanUnavailableReason.length > 0 && (hoverArea.hovered || scanButton.visualFocus)
                    // A disabled button gets no hover of its own; this one says why it is disabled.
                    HoverHandler { id: hoverArea }
                }
                AgentIconButton {
                    objectName: "refreshInterfacesButton"
                    tip: "Refresh network interfaces"
                    iconName: "refresh"
                    enabled: panel.scan.refreshEnabled
                    onClicked: panel.scan.refreshInterfaces()
                }
            }

            AgentButton {
                objectName: "advancedToggle"
                text: "Advanced"
                iconName: panel.advancedExpanded ? "expand" : "collapsed"
                alignedToText: true
                Accessible.role: Accessible.ButtonDropDown
                Accessible.description: panel.advancedExpanded ? "Expanded" : "Collapsed"
                onClicked: panel.advancedExpanded = !panel.advancedExpanded
            }
            ColumnLayout {
                objectName: "advancedSection"
                visible: panel.advancedExpanded
                Layout.fillWidth: true
                spacing: AgentType.itemSpacing

                FieldLabel {
                    text: "Specific subnet"
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: AgentType.itemSpacing
                    AgentTextField {
                        id: subnetField
                        objectName: "subnetField"
                        Layout.fillWidth: true
                        Layout.maximumWidth: 360
                        Accessible.name: "Specific subnet"
                        placeholderText: "192.168.1"
                        enabled: panel.scan.subnetFieldEnabled
                        text: panel.scan.subnetController.text
                        onTextEdited: panel.scan.subnetController.text = text
                        onAccepted: panel.scan.submitSubnet()
                    }
                    AgentButton {
                        objectName: "scanSubnetButton"
                        text: "Scan this subnet"
                        outlined: true
                        enabled: panel.scan.scanSubnetEnabled
                        onClicked: panel.scan.scanSubnet()
                    }
                }
                ErrorText {
                    objectName: "subnetValidationMessage"
                    Layout.fillWidth: true
                    Layout.maximumWidth: AgentType.lineWidth
                    text: panel.scan.subnetValidationMessage
                }
            }

            ProgressBar {
                objectName: "scanProgress"
                Layout.fillWidth: true
                visible: panel.scan.scanning
                from: 0
                to: 1
                value: panel.scan.progress
                Accessible.name: "Scan progress"
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: AgentType.itemSpacing
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: "scanStatus"
                        Layout.fillWidth: true
                        text: panel.scan.statusLine
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        Accessible.name: text
                    }
                    Label {
                        objectName: "lastScannedLine"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: panel.scan.lastScannedLine
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: AgentType.caption
                        color: AgentColours.textOnSurfaceVariant
                        Accessible.name: text
                    }
                    Label {
                        objectName: "interfacesLine"
                        Layout.fillWidth: true
                        text: panel.scan.interfacesLine
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: AgentType.caption
                        color: AgentColours.textOnSurfaceVariant
                        Accessible.name: text
                    }
                }
                AgentIconButton {
                    objectName: "stopScanButton"
                    tip: "Stop scan"
                    iconName: "stop"
                    enabled: panel.scan.stopEnabled
                    onClicked: panel.scan.stopScan()
                }
                AgentIconButton {
                    objectName: "clearDevicesButton"
                    tip: "Clear detected list"
                    iconName: "clear"
                    enabled: panel.scan.clearEnabled
                    onClicked: panel.scan.clearDevices()
                }
            }

            MenuSeparator { Layout.fillWidth: true; padding: 0 }

            Label {
                objectName: "noDevicesText"
                Layout.fillWidth: true
                Layout.preferredHeight: 96
                visible: !panel.scan.hasDevices
                text: "No inverters discovered yet"
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                Accessible.name: text
            }
            Repeater {
                objectName: "deviceRows"
                model: panel.scan.devices

                DeviceRow {
                    Layout.fillWidth: true
                }
            }
        }
    }
}
