/*
 * Finds objects in a Qt Quick window by name and works them with mouse and key events sent
 * straight to the window. Each lookup walks the scene afresh, since waiting runs the event loop
 * and items may come and go meanwhile. click() and type() go through usable(), which waits for the
 * control and a frame and then checks its geometry. All waiting ends in the three-argument
 * waitUntil(), a nested event loop with a time limit. Failed steps store their reason through
 * fail().
 */
#include "window_driver.h"

#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

namespace kestrova {

namespace {

// Lookups use shownOnly. hiddenToo serves usable(), which needs it to tell a hidden control from a
// missing one.
enum class Seen { shownOnly, hiddenToo };

// Searches breadth first, so of two shown objects with the same name the one nearer the root is
// found.
QObject *findObject(QQuickWindow *window, const QString &objectName, Seen seen)
{
    QList<QObject *> pending{window->contentItem()->parentItem() ? window->contentItem()->parentItem()
                                                                 : window->contentItem()};
    while (!pending.isEmpty()) {
        QObject *object = pending.takeFirst();
        // An object without a valid `visible` property counts as shown. Visibility is tested
        // before the name, so a hidden namesake does not stop the search from reaching a shown
        // one.
        auto *item = qobject_cast<QQuickItem *>(object);
        // What is hidden is not seen, nor anything inside it: an item, or a popup (not an item) that
        // has closed but is not yet destroyed.
        if (seen == Seen::shownOnly && (item ? !item->isVisible() : !object->property("visible").value<bool>()
                                                                        && object->property("visible").isValid()))
            continue;
        if (object->objectName() == objectName)
            return object;
        // An item that is both an object child and a visual child is queued twice. That costs time
        // but does not change the result, as the first match ends the search.
        pending.append(object->children());
        if (item)
            for (QQuickItem *child : item->childItems())
                pending.append(child);
    }
    return nullptr;
}

// Events as the platform delivers them: to the window, which hands them to the item under the
// point or with the focus.
void sendMouse(QQuickWindow *window, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, at, at, window->mapToGlobal(at), button, buttons, Qt::NoModifier);
    // sendEvent() delivers at once, so the handlers have run when this returns.
    QCoreApplication::sendEvent(window, &event);
}

// Qt's key codes for plain ASCII are the upper-case characters.
int keyOf(QChar c)
{
    // For example 'a' becomes 'A', which is 65 and equals Qt::Key_A; digits stay as they are.
    return c.toUpper().unicode();
}

} // namespace

QObject *findInWindow(QQuickWindow *window, const QString &objectName)
{
    return findObject(window, objectName, Seen::shownOnly);
}

WindowDriver::WindowDriver(QQuickWindow *window, std::chrono::milliseconds timeout)
    : m_window(window), m_timeout(timeout)
{
}

QQuickItem *WindowDriver::item(const QString &objectName) const
{
    // The cast gives nullptr for a shown popup too; object() is the call that finds those.
    return qobject_cast<QQuickItem *>(object(objectName));
}

QObject *WindowDriver::object(const QString &objectName) const
{
    return findInWindow(m_window, objectName);
}

QString WindowDriver::text(const QString &objectName) const
{
    const QObject *found = object(objectName);
    // An object without a `text` property also gives "", so an empty result does not prove that
    // the control is missing.
    return found ? found->property("text").toString() : QString();
}

bool WindowDriver::isChecked(const QString &objectName) const
{
    const QObject *found = object(objectName);
    return found && found->property("checked").toBool();
}

bool WindowDriver::waitUntil(const std::function<bool()> &done, const QString &what)
{
    return waitUntil(done, what, m_timeout);
}

bool WindowDriver::waitUntil(const std::function<bool()> &done, const QString &what, std::chrono::milliseconds timeout)
{
    // A condition that already holds returns without running the event loop. `done` is called many
    // times, so it should be cheap and change nothing.
    if (done())
        return true;
    QEventLoop loop;
    // The loop is the context object of these connections, so they end with it when the function
    // returns.
    const auto check = [&] {
        if (done())
            loop.quit();
    };
    // Bindings settle between animation steps; a timer covers what changes without a frame.
    QObject::connect(m_window, &QQuickWindow::afterAnimating, &loop, check);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, check);
    poll.start(20);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(timeout);
    loop.exec();
    // Both the condition and the time limit end the loop through quit(), so asking once more
    // decides which it was.
    if (done())
        return true;
    return fail(QStringLiteral("gave up waiting for %1 in %2 after %3 ms")
                    .arg(what, described({}))
                    .arg(timeout.count()));
}

bool WindowDriver::waitForShown(const QString &objectName)
{
    return waitUntil([&] { return isShown(objectName); }, QStringLiteral("\"%1\" to be shown").arg(objectName));
}

bool WindowDriver::waitForGone(const QString &objectName)
{
    // Also true at once for a name that was never there.
    return waitUntil([&] { return !isShown(objectName); }, QStringLiteral("\"%1\" to go").arg(objectName));
}

bool WindowDriver::waitForFrame()
{
    // The frame may be swapped on the render thread; the flag's owner takes the queued signal and,
    // when it goes, whatever is still queued for it.
    QObject receiver;
    bool drawn = false;
    QObject::connect(m_window, &QQuickWindow::frameSwapped, &receiver, [&drawn] { drawn = true; });
    // Without this request a window in which nothing changes might draw no frame, and the wait
    // would run to its limit. The connection comes first, so the frame cannot be missed.
    m_window->update();
    return waitUntil([&] { return drawn; }, QStringLiteral("a frame to be drawn"));
}

bool WindowDriver::waitUntilStill(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout)
{
    QObject receiver;
    QElapsedTimer sinceFrame;
    // The clock starts now, so at least `quiet` passes even if no frame comes. With a quiet time
    // of 200 ms and a last frame at 480 ms, the wait ends soon after 680 ms.
    sinceFrame.start();
    QObject::connect(m_window, &QQuickWindow::frameSwapped, &receiver, [&sinceFrame] { sinceFrame.restart(); });
    m_window->update();
    return waitUntil([&] { return sinceFrame.elapsed() >= quiet.count(); }, QStringLiteral("the window to be still"), timeout);
}

bool WindowDriver::fail(const QString &why)
{
    // A later success does not clear this text, so it means something only right after a step
    // returned false.
    m_lastError = why;
    return false;
}

QString WindowDriver::described(const QString &objectName) const
{
    // The title stands in for a window without an object name. An empty `objectName` describes the
    // window alone, which is what waitUntil() asks for.
    const QString window = !m_window->objectName().isEmpty() ? m_window->objectName() : m_window->title();
    const QString where = QStringLiteral("the window \"%1\"").arg(window);
    return objectName.isEmpty() ? where : QStringLiteral("\"%1\" in %2").arg(objectName, where);
}

QQuickItem *WindowDriver::usable(const QString &objectName)
{
    const auto ready = [&] {
        const QQuickItem *found = item(objectName);
        return found && found->isEnabled();
    };
    // The screen follows the state a frame later: wait as a user would, then for that frame.
    if (!waitUntil(ready, {}) || !waitForFrame() || !ready()) {
        // waitUntil() was given no description and has left a bare message, so the real reason is
        // worked out here and replaces it.
        const QObject *anywhere = findObject(m_window, objectName, Seen::hiddenToo);
        const QObject *shown = object(objectName);
        const QString problem = !anywhere ? QStringLiteral("there is no %1").arg(described(objectName))
                                : !shown  ? QStringLiteral("%1 is hidden").arg(described(objectName))
                                : !qobject_cast<const QQuickItem *>(shown)
                                    ? QStringLiteral("%1 is not a control").arg(described(objectName))
                                    : QStringLiteral("%1 is disabled").arg(described(objectName));
        fail(problem + QStringLiteral(" (waited %1 ms)").arg(m_timeout.count()));
        return nullptr;
    }
    // Fetched again, because the event loop has run since `ready` last saw the item in the first
    // wait.
    QQuickItem *control = item(objectName);
    const QRectF drawn = control->mapRectToScene(control->boundingRect());
    if (drawn.isEmpty()) {
        fail(QStringLiteral("%1 has no size").arg(described(objectName)));
        return nullptr;
    }
    // Only the centre has to be inside, as that is where click() aims. A control 100 wide at x =
    // -40 has its centre at 10 and passes; at x = -60 the centre is at -10 and it is refused.
    if (!QRectF(QPointF(0, 0), m_window->size()).contains(drawn.center())) {
        fail(QStringLiteral("%1 lies outside the window").arg(described(objectName)));
        return nullptr;
    }
    return control;
}

bool WindowDriver::click(const QString &objectName)
{
    QQuickItem *control = usable(objectName);
    if (!control)
        return false;
    const QPointF centre = control->mapToScene(QPointF(control->width() / 2, control->height() / 2));
    // The move comes first so that the control is hovered before it is pressed, as with a real
    // mouse.
    sendMouse(m_window, QEvent::MouseMove, centre, Qt::NoButton, Qt::NoButton);
    sendMouse(m_window, QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton);
    // `buttons` is what is still held after the event, so it is empty on release although the left
    // button caused it.
    sendMouse(m_window, QEvent::MouseButtonRelease, centre, Qt::LeftButton, Qt::NoButton);
    return true;
}

bool WindowDriver::type(const QString &objectName, const QString &text)
{
    // Keys go to the focused item of the active window.
    if (!m_window->isActive()) {
        // Activation is only a request to the window system and takes effect later, hence the
        // wait.
        m_window->requestActivate();
        if (!waitUntil([this] { return m_window->isActive(); }, QStringLiteral("the window to become active")))
            return false;
    }
    if (!click(objectName))
        return false;
    QQuickItem *field = item(objectName);
    if (!field || !field->hasActiveFocus())
        return fail(QStringLiteral("%1 did not take the keyboard focus").arg(described(objectName)));
    // Selecting and deleting comes before typing, so an empty `text` clears the field.
    pressKey(Qt::Key_A, Qt::ControlModifier);
    pressKey(Qt::Key_Delete);
    return typeIntoFocus(text);
}

bool WindowDriver::typeIntoFocus(const QString &text)
{
    // Case travels in the text and not in the key: 'a' and 'A' both send key 65, and no Shift is
    // set.
    for (const QChar c : text)
        pressKey(keyOf(c), Qt::NoModifier, QString(c));
    return true;
}

bool WindowDriver::pressKey(int key, Qt::KeyboardModifiers modifiers, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(m_window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(m_window, &release);
    return true;
}

void WindowDriver::movePointerAway()
{
    // Off the window on the screen (a real display draws hover from there), and the window told
    // that the pointer left it.
    if (QScreen *screen = m_window->screen()) {
        const QRect area = screen->geometry();
        for (const QPoint corner : {area.bottomRight(), area.bottomLeft(), area.topRight(), area.topLeft()}) {
            // Takes the first corner that the window's frame leaves free. If the window covers
            // them all, the real pointer stays put and only the events below tell the window that
            // it has left.
            if (!m_window->frameGeometry().contains(corner)) {
                QCursor::setPos(screen, corner);
                break;
            }
        }
    }
    sendMouse(m_window, QEvent::MouseMove, QPointF(-100, -100), Qt::NoButton, Qt::NoButton);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(m_window, &leave);
}

} // namespace kestrova
