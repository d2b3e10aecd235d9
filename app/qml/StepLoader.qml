import QtQuick

// Makes the screen part that `screen` names (`source`, with the initial `properties` that part
// reads) whenever it changes, and nothing while its source is empty. The two come as one value so
// that a part is never made with the properties of the one before. (A file, not an inline
// component: the parts need their states as required properties when they are made.)
Loader {
    id: loader

    property var screen: ({ source: "", properties: {} })
    // The first screen arrives while the loader itself is being made: the part is made once, when
    // the loader is complete, not a second time for that first value.
    property bool complete: false

    function reload() {
        if (screen.source.length > 0)
            setSource(screen.source, screen.properties)
        else
            source = ""
    }

    onScreenChanged: if (complete) reload()
    Component.onCompleted: {
        complete = true
        reload()
    }
}
