#pragma once

#include <QPointer>
#include <functional>

class QQuickWindow;

namespace kestrova {

// Runs a job once, right after the next frame has been drawn; never inside the caller.
using FrameScheduler = std::function<void(std::function<void()> job)>;

// Without a window: the job runs on the next turn of the event loop.
FrameScheduler nextTurnScheduler();

// After the next frame of the window that `window` answers at the time of scheduling; on the
// next turn of the event loop while there is none yet.
FrameScheduler windowFrameScheduler(std::function<QQuickWindow *()> window);

} // namespace kestrova
