// Page rebuilds while a fast tunnel relays: the engineer sends read requests back to back through
// the agent's window (fake broker and inverter simulator on 127.0.0.1); every relayed chunk
// changes the session's byte counters, and the page is to be rebuilt at most once per frame.
// Prints the chunks relayed each way, the rebuilds, the frames drawn, the most rebuilds seen
// between two frames, and the property notifications the rebuilds sent to the screens (each
// property whose change signal fired, once per firing: what the bindings were told to re-read).
#include "agent_window_fixture.h"
#include "services/givenergy_identity_probe.h"

#include <QGuiApplication>
#include <QMetaProperty>
#include <QSignalSpy>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace kestrova;

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
    QGuiApplication app(argc, argv);
    constexpr int requests = 3000;

    AgentWindowFixture fixture;
    if (!fixture.start() || !fixture.scan() || !fixture.connect() || !fixture.requestSession()
        || !fixture.approve(false) || !fixture.openTunnel()) {
        std::fprintf(stderr, "could not reach an open tunnel\n");
        return 1;
    }
    AgentHomePageState *home = fixture.home();
    const QByteArray request = GivEnergyIdentityProbe::buildTransparentRequest();

    int rebuilds = 0;
    int frames = 0;
    int sinceFrame = 0;
    int mostPerFrame = 0;
    QObject::connect(home, &AgentHomePageState::rebuilt, [&] { mostPerFrame = std::max(mostPerFrame, ++sinceFrame); ++rebuilds; });
    QObject::connect(fixture.window(), &QQuickWindow::frameSwapped, fixture.window(), [&] { ++frames; sinceFrame = 0; },
                     Qt::DirectConnection);

    std::vector<std::unique_ptr<QSignalSpy>> notifications;
    for (QObject *state : std::initializer_list<QObject *>{home, home->scanStep(), home->setupStep(),
                                                          home->remoteAccess(), home->updatePrompt()}) {
        const QMetaObject *type = state->metaObject();
        for (int i = QObject::staticMetaObject.propertyCount(); i < type->propertyCount(); ++i) {
            if (type->property(i).hasNotifySignal())
                notifications.push_back(std::make_unique<QSignalSpy>(state, type->property(i).notifySignal()));
        }
    }

    const qsizetype before = fixture.broker.receivedOfType(QStringLiteral("tunnel.data")).size();
    for (int i = 0; i < requests; ++i)
        fixture.sendToDevice(request);
    const bool relayed = AgentWindowFixture::waitUntil(
        [&] {
            const auto &session = home->broker()->activeSession();
            return session && session->bytesFromEngineer() >= qint64(requests) * request.size();
        },
        120'000);
    AgentWindowFixture::waitUntil([] { return false; }, 500);
    const qsizetype fromDevice = fixture.broker.receivedOfType(QStringLiteral("tunnel.data")).size() - before;

    std::printf("chunks engineer->device: %d%s\n", requests, relayed ? "" : " (not all relayed)");
    std::printf("chunks device->engineer: %lld\n", static_cast<long long>(fromDevice));
    std::printf("page rebuilds:           %d\n", rebuilds);
    std::printf("frames drawn:            %d\n", frames);
    std::printf("most rebuilds per frame: %d\n", mostPerFrame);
    qsizetype notified = 0;
    for (const auto &spy : notifications)
        notified += spy->size();
    std::printf("property notifications:  %lld\n", static_cast<long long>(notified));
    return relayed ? 0 : 1;
}
