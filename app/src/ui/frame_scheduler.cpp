#include "ui/frame_scheduler.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QTimer>

namespace kestrova {

FrameScheduler nextTurnScheduler()
{
    return [](std::function<void()> job) { QTimer::singleShot(0, QCoreApplication::instance(), std::move(job)); };
}

namespace {

void afterNextFrame(QQuickWindow *window, std::function<void()> job)
{
    // frameSwapped may come from the render thread: the job is queued back to this one.
    QObject::connect(window, &QQuickWindow::frameSwapped, window, std::move(job),
                     static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    window->update();
}

} // namespace

FrameScheduler windowFrameScheduler(std::function<QQuickWindow *()> window)
{
    return [window = std::move(window)](std::function<void()> job) {
        if (QQuickWindow *target = window ? window() : nullptr) {
            afterNextFrame(target, std::move(job));
            return;
        }
        // The window is still being made (the page's state comes first): a turn later it is
        // there, and the job waits for its first frame, so that work asked for at start does
        // not hold up the first picture.
        nextTurnScheduler()([window, job = std::move(job)]() mutable {
            if (QQuickWindow *target = window ? window() : nullptr)
                afterNextFrame(target, std::move(job));
            else
                job();
        });
    };
}

} // namespace kestrova
