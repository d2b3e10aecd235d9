#pragma once

#include <QByteArray>
#include <QtGlobal>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrova {

// What setUpProcess changed that must not outlive the application object's construction.
struct ProcessSetUp {
    bool glibLoopTurnedOff = false;

    // Call once the application object exists: it has chosen its event loop by then, and the
    // programs the agent starts (the browser that opens a download) must not inherit the choice.
    // Threads started later run GLib's loop again, which is as Qt would have it; the relay runs on
    // the main thread.
    void applicationCreated() const
    {
        if (glibLoopTurnedOff)
            qunsetenv("QT_NO_GLIB");
    }
};

// Choices for the whole process, made first thing in main, before the application object exists.
// Both are about the relay, which handles every tunnel message as a few buffers of kilobytes up
// to a megabyte (a read of the broker connection).
inline ProcessSetUp setUpProcess()
{
    ProcessSetUp setUp;
    // On Linux Qt runs its event loop on GLib's by default. GLib wakes its loop through an eventfd
    // whenever a socket notifier is switched on or off, which Qt does around every buffered write:
    // each relayed message then costs four more system calls and a second turn of the loop. Qt's
    // own dispatcher polls the same sockets without that. The agent uses nothing that needs GLib's
    // loop (its dialogs are its own, not GTK's). QT_NO_GLIB set by the user, even to nothing, is
    // left as it is.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) {
        qputenv("QT_NO_GLIB", QByteArrayLiteral("1"));
        setUp.glibLoopTurnedOff = true;
    }

#if defined(__GLIBC__)
    // glibc hands freed memory at the top of the heap back to the kernel once 128 KiB are free,
    // and maps blocks above a threshold that it keeps moving on its own. With megabyte reads
    // coming and going, the relay then took fresh pages, each a page fault, for most messages (a
    // third of its CPU time in system time). Fixed limits keep a few megabytes for the next read.
    mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
#endif
    return setUp;
}

} // namespace kestrova
