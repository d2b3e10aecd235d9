// Idle memory and time to the first frame of the agent's window against a minimal Qt Quick window
// of the same style, each started in a fresh process, alternating, in the same run. The agent
// starts as the host starts it, except that its network interfaces are a fake list (nothing is
// probed) and its broker is never dialled before a customer connects anyway.
//
//   window_startup_bench            runs both five times each and prints medians and ratios
//   window_startup_bench agent      (child) one agent window: prints "<first frame ms> <peak RSS KiB>"
//   window_startup_bench minimal    (child) one minimal window, the same
// With KESTROVA_BENCH_EXIT_AT_FIRST_FRAME set, a child ends at its first frame instead of idling,
// so that a profiler's count covers the start alone.
#include "core/process_setup.h"
#include "fake_update_feed.h"
#include "ui/agent_app.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace kestrova;

namespace {

constexpr int runs = 5;

long peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

int runChild(int argc, char *argv[], bool agent)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    if (agent)
        setUpProcess(); // as the host does; the minimal window keeps Qt's defaults
    QGuiApplication app(argc, argv);
    // The update check at start finds no connection: nothing leaves the machine. (It answers
    // after this block, so it lives as long as the window.)
    FakeUpdateFeed updateFeed;
    // Both made the same way, with a plain engine and component.
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> shown;
    if (agent) {
        AgentHomeServiceFactories factories;
        factories.discovery = [](const AgentSettings &s) {
            return new NetworkDiscoveryService(
                s, [](QString, int, Milliseconds) -> QCoro::Task<bool> { co_return false; },
                [](QString, int, Milliseconds) -> QCoro::Task<std::optional<AgentDeviceIdentity>> { co_return std::nullopt; },
                []() -> QCoro::Task<QList<NetworkInterfaceInfo>> {
                    co_return QList<NetworkInterfaceInfo>{{QStringLiteral("en0"), {QStringLiteral("192.168.77.10")}}};
                });
        };
        factories.updates = [&updateFeed](const AgentSettings &s) { return updateFeed.makeService(s); };
        shown = startKestrovaAgentApp(engine, {}, AgentSettings(), factories);
    } else {
        QQmlComponent component(&engine);
        component.setData(R"(import QtQuick
import QtQuick.Controls.Material
ApplicationWindow {
    visible: true; width: 1100; height: 800; title: "Minimal"
    Material.theme: Material.Light
    Label { anchors.centerIn: parent; text: "Hello" }
})", QUrl());
        shown.reset(qobject_cast<QQuickWindow *>(component.create()));
    }
    QQuickWindow *window = shown.get();
    if (!window)
        return 1;
    qint64 firstFrameMs = -1;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (firstFrameMs < 0) {
            firstFrameMs = sinceStart.elapsed();
            // Under a profiler only the way to the first frame counts: the child ends there.
            if (qEnvironmentVariableIsSet("KESTROVA_BENCH_EXIT_AT_FIRST_FRAME")) {
                std::printf("%lld %ld\n", static_cast<long long>(firstFrameMs), peakRssKiB());
                std::fflush(stdout);
                std::_Exit(0); // the teardown is no part of the start
            }
            // Idle for a while, then report.
            QTimer::singleShot(2000, &app, [&] {
                std::printf("%lld %ld\n", static_cast<long long>(firstFrameMs), peakRssKiB());
                QCoreApplication::quit();
            });
        }
    }, Qt::QueuedConnection);
    return app.exec();
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2)
        return runChild(argc, argv, QByteArray(argv[1]) == "agent");

    QCoreApplication app(argc, argv);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_QUICK_CONTROLS_STYLE"), QStringLiteral("Material"));
    QMap<QString, QList<double>> frameMs, rssKiB;
    for (int run = 0; run < runs; ++run) {
        for (const QString &kind : {QStringLiteral("agent"), QStringLiteral("minimal")}) {
            QProcess child;
            child.setProcessEnvironment(environment);
            child.start(QCoreApplication::applicationFilePath(), {kind});
            if (!child.waitForFinished(60'000) || child.exitCode() != 0) {
                std::fprintf(stderr, "%s run failed: %s\n", qPrintable(kind), child.readAllStandardError().constData());
                return 1;
            }
            const QList<QByteArray> figures = child.readAllStandardOutput().trimmed().split(' ');
            frameMs[kind].append(figures.value(0).toDouble());
            rssKiB[kind].append(figures.value(1).toDouble());
        }
    }
    const auto report = [](const char *what, double agent, double minimal, const char *unit) {
        std::printf("%-22s agent %8.1f %s   minimal %8.1f %s   ratio %.2f\n", what, agent, unit, minimal, unit,
                    minimal > 0 ? agent / minimal : 0.0);
    };
    std::printf("median of %d runs each, platform %s\n", runs,
                qPrintable(environment.value(QStringLiteral("QT_QPA_PLATFORM"))));
    report("time to first frame", median(frameMs["agent"]), median(frameMs["minimal"]), "ms ");
    report("idle peak RSS", median(rssKiB["agent"]) / 1024, median(rssKiB["minimal"]) / 1024, "MiB");
    return 0;
}
