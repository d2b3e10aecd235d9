import QtQuick

// Makes the screen part in `stepSource` with `properties` whenever the source changes, and
// nothing while it is empty. (A file, not an inline component: the parts need the page's state as
// required properties when they are made.)
Loader {
    id: loader

    property string stepSource
    property var properties: ({})
    // The first source arrives while the loader itself is being made: the part is made once, when
    // the loader is complete, not a second time for that first value.
    property bool complete: false

    function reload() {
        if (stepSource.length > 0)
            setSource(stepSource, properties)
        else
            source = ""
    }

    onStepSourceChanged: if (complete) reload()
    Component.onCompleted: {
        complete = true
        reload()
    }
}
