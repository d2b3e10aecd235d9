#include "ui/frame_scheduler.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QTimer>

namespace kestrova {

FrameScheduler nextTurnScheduler()
{
    return [](std::function<void()> job) { QTimer::singleShot(0, QCoreApplication::instance(), std::move(job)); };
}

FrameScheduler windowFrameScheduler(std::function<QQuickWindow *()> window)
{
    return [window = std::move(window)](std::function<void()> job) {
        QQuickWindow *target = window ? window() : nullptr;
        if (!target) {
            nextTurnScheduler()(std::move(job));
            return;
        }
        // frameSwapped may come from the render thread: the job is queued back to this one.
        QObject::connect(target, &QQuickWindow::frameSwapped, target, std::move(job),
                         static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        target->update();
    };
}

} // namespace kestrova
