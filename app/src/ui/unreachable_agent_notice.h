#pragma once

class QQmlApplicationEngine;
class QQuickWindow;

namespace kestrova {

// What a start shows when another agent holds the lock but does not answer it: ending with nothing
// on screen would leave the customer wondering why the agent did not open. Loads a small window
// into `engine` that says so; closing it quits. None when it could not be loaded.
QQuickWindow *showUnreachableAgentNotice(QQmlApplicationEngine &engine);

} // namespace kestrova
