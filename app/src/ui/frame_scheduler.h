#pragma once

#include <QPointer>
#include <functional>

class QQuickWindow;

namespace kestrova {

// Runs a job once, right after the next frame has been drawn; never inside the caller.
using FrameScheduler = std::function<void(std::function<void()> job)>;

// Without a window: the job runs on the next turn of the event loop.
FrameScheduler nextTurnScheduler();

// After the next frame of the window that `window` answers at the time of scheduling. While there
// is none yet, the window is asked again on the next turn of the event loop, and the job follows
// its next frame, or runs then when there is still no window.
FrameScheduler windowFrameScheduler(std::function<QQuickWindow *()> window);

} // namespace kestrova
