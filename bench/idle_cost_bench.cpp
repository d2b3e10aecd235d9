// What the window costs while nothing happens: the customer may leave it waiting for an engineer
// for ten minutes, and a window that redraws all that time keeps a core busy. The agent's window
// (fake broker and inverter simulator on 127.0.0.1) is taken through its steps; in each, once its
// transitions have ended, the process's CPU time (all threads) and the frames drawn are counted
// over a quiet spell, and what in the scene keeps it drawing is listed under each line.
//
//   idle_cost_bench [seconds per state, 10 by default]
//
// Run it under a virtual display with software OpenGL, closest to a desktop without a GPU:
//   LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a build/default/bench/idle_cost_bench
// (QT_QPA_PLATFORM=offscreen is taken when no platform is set; it renders too, with less cost.)
// Aim: at most 1 % of a core and one frame a second in every state.
#include "agent_window_fixture.h"
#include "scene_motion.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/resource.h>

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

std::chrono::microseconds processCpuTime()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto time = [](const timeval &t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return time(usage.ru_utime) + time(usage.ru_stime);
}

struct IdleCost {
    double cpuPercent;
    int frames;
};

// The window is left alone for `spell`, its event loop running as it does for the customer.
IdleCost measureIdle(AgentWindowFixture &fixture, std::chrono::milliseconds spell, std::atomic<int> &frames)
{
    // Transitions of the step just reached end before the quiet spell starts.
    fixture.driver().waitUntilStill(500ms, 3s);
    const int framesBefore = frames.load();
    const auto cpuBefore = processCpuTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    // The app's own event loop, asleep until something happens (a polling wait would wake it
    // every few milliseconds and cost more than the window).
    QEventLoop loop;
    QTimer::singleShot(spell, &loop, &QEventLoop::quit);
    loop.exec();
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    const auto cpu = processCpuTime() - cpuBefore;
    return {100.0 * double(cpu.count()) / double(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()),
            frames.load() - framesBefore};
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
    QGuiApplication app(argc, argv);
    const std::chrono::milliseconds spell = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);

    AgentWindowFixture fixture;
    if (!fixture.start()) {
        std::fprintf(stderr, "the window did not start\n");
        return 1;
    }
    // As on the customer's desktop: the window is the active one, so a focused field would blink.
    fixture.window()->requestActivate();
    if (!fixture.driver().waitUntil([&] { return fixture.window()->isActive(); }, QStringLiteral("the window active")))
        std::fprintf(stderr, "the window did not become active\n");
    // The render thread, where there is one, swaps the frames.
    std::atomic<int> frames = 0;
    QObject::connect(fixture.window(), &QQuickWindow::frameSwapped, fixture.window(), [&frames] { ++frames; },
                     Qt::DirectConnection);

    const std::initializer_list<std::pair<const char *, std::function<bool()>>> states{
        {"welcome", [] { return true; }},
        {"scan done", [&] { return fixture.scan(); }},
        {"awaiting engineer", [&] { return fixture.connect(); }},
        {"request shown", [&] { return fixture.requestSession(); }},
        {"approved, no tunnel", [&] { return fixture.approve(false); }},
        {"tunnel open", [&] { return fixture.openTunnel(); }},
    };
    std::printf("platform %s, %s, %lld s per state\n", qPrintable(QGuiApplication::platformName()),
                qPrintable(QQuickWindow::sceneGraphBackend().isEmpty() ? QStringLiteral("default scene graph")
                                                                       : QQuickWindow::sceneGraphBackend()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(spell).count()));
    std::printf("%-22s %8s %8s %10s\n", "state", "cpu %", "frames", "frames/s");
    for (const auto &[name, reach] : states) {
        if (!reach()) {
            std::fprintf(stderr, "could not reach %s: %s\n", name, qPrintable(fixture.driver().lastError()));
            return 1;
        }
        const IdleCost cost = measureIdle(fixture, spell, frames);
        std::printf("%-22s %8.1f %8d %10.1f\n", name, cost.cpuPercent, cost.frames,
                    cost.frames / double(std::chrono::duration_cast<std::chrono::seconds>(spell).count()));
        for (const QString &moving : whatMoves(fixture.window()))
            std::printf("    %s\n", qPrintable(moving));
        std::fflush(stdout);
    }
    return 0;
}
