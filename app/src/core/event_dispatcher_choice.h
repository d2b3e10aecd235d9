#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace kestrova {

// Call before the application object is made. On Linux Qt runs its event loop on GLib's by
// default. GLib wakes its loop through an eventfd whenever a socket notifier is switched on or
// off, which Qt does around every buffered write: each relayed message then costs four more
// system calls and a second turn of the loop. Qt's own dispatcher polls the same sockets without
// that. The agent uses nothing that needs GLib's loop (its dialogs are its own, not GTK's).
// QT_NO_GLIB set by the user, even to nothing, is left as it is.
inline void preferQtEventDispatcher()
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", QByteArrayLiteral("1"));
}

} // namespace kestrova
