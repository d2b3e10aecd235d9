#pragma once

#include <QString>
#include <chrono>
#include <functional>

class QObject;
class QQuickItem;
class QQuickWindow;

namespace kestrova {

// The first object named `objectName` in the window's scene as the user sees it: visual children
// (delegates of repeaters and loaders, popups on the overlay) as well as object children, and
// nothing that is hidden.
QObject *findInWindow(QQuickWindow *window, const QString &objectName);

// Works a window's controls as a user does: finds them by objectName among what is shown, clicks
// them with the mouse and types with the keyboard. The tests, the screenshots and the sandbox's
// scripted session drive the agent's real screens (and the engineer console) through it.
//
// Every action waits for the control to be shown and enabled (up to the time-out) and for a frame
// drawn after that, so that it lands where the control is drawn, not where it was made. A step
// that cannot be taken returns false and leaves the reason, naming the control and the window,
// in lastError(); nothing here depends on Qt Test.
class WindowDriver
{
public:
    explicit WindowDriver(QQuickWindow *window, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    QQuickWindow *window() const { return m_window; }
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    // Why the last step that returned false could not be taken.
    QString lastError() const { return m_lastError; }

    // What is shown: the item, or nullptr when it is hidden or not there.
    QQuickItem *item(const QString &objectName) const;
    // Any shown object, popups and dialogs too (they are not items).
    QObject *object(const QString &objectName) const;
    bool isShown(const QString &objectName) const { return object(objectName) != nullptr; }
    // The control's `text`; "" when it is not shown.
    QString text(const QString &objectName) const;
    bool isChecked(const QString &objectName) const;

    // Runs the event loop until `done` holds, looking again after each animation step of the
    // window and at least every 20 ms; false, with "gave up waiting for <what>", at the time-out.
    bool waitUntil(const std::function<bool()> &done, const QString &what);
    bool waitUntil(const std::function<bool()> &done, const QString &what, std::chrono::milliseconds timeout);
    bool waitForShown(const QString &objectName);
    bool waitForGone(const QString &objectName);
    // Asks for a frame and waits until it has been drawn: what was laid out is now on screen.
    bool waitForFrame();
    // Waits until the window has drawn no frame for `quiet`: its animations and transitions have
    // ended. False at the time-out (a spinner never stops), with the window as it is then.
    bool waitUntilStill(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);

    // A left click in the middle of the control.
    bool click(const QString &objectName);
    // Clicks into the field, selects what it holds and types `text` (plain ASCII) over it.
    bool type(const QString &objectName, const QString &text);
    // Types `text` (plain ASCII) into whatever has the keyboard focus.
    bool typeIntoFocus(const QString &text);
    // One key press and release, delivered to the window's focused item.
    bool pressKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString &text = {});
    // Takes the pointer off the window, so that no control is drawn hovered.
    void movePointerAway();

private:
    QQuickItem *usable(const QString &objectName);
    bool fail(const QString &why);
    QString described(const QString &objectName) const;

    QQuickWindow *m_window;
    std::chrono::milliseconds m_timeout;
    QString m_lastError;
};

} // namespace kestrova
