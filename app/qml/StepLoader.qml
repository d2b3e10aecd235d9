import QtQuick

// Makes the screen part in `stepSource` with `properties` whenever the source changes, and
// nothing while it is empty. (A file, not an inline component: the parts need the page's state as
// required properties when they are made.)
Loader {
    id: loader

    property string stepSource
    property var properties: ({})

    function reload() {
        if (stepSource.length > 0)
            setSource(stepSource, properties)
        else
            source = ""
    }

    onStepSourceChanged: reload()
    Component.onCompleted: reload()
}
