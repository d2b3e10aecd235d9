// The window's frame scheduler: a job asked for while the window is still being made (as the page's
// state does at start) waits for the window's first frame instead of running before it.

#include "ui/frame_scheduler.h"

#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace kestrova;

class FrameSchedulerTest : public QObject
{
    Q_OBJECT

private slots:
    void jobAskedForBeforeTheWindowFollowsItsFirstFrame()
    {
        QQuickWindow *current = nullptr;
        const FrameScheduler schedule = windowFrameScheduler([&current] { return current; });
        bool ran = false;
        schedule([&ran] { ran = true; });

        QQuickWindow window;
        current = &window;
        int framesBeforeJob = 0;
        connect(&window, &QQuickWindow::frameSwapped, this, [&] { framesBeforeJob += ran ? 0 : 1; },
                Qt::DirectConnection);
        QSignalSpy swapped(&window, &QQuickWindow::frameSwapped);
        window.resize(200, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(swapped.size() > 0 || swapped.wait());
        QTRY_VERIFY(ran);
        QVERIFY(framesBeforeJob >= 1);
    }

    void jobWithoutAnyWindowRunsOnTheNextTurn()
    {
        const FrameScheduler schedule = windowFrameScheduler([] { return static_cast<QQuickWindow *>(nullptr); });
        bool ran = false;
        schedule([&ran] { ran = true; });
        QVERIFY(!ran);
        QTRY_VERIFY(ran);
    }
};

QTEST_MAIN(FrameSchedulerTest)
#include "frame_scheduler_test.moc"
