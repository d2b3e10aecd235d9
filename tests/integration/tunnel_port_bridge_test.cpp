// The sandbox's TCP port into the engineer's tunnel, on 127.0.0.1, against a fake tunnel.

#include "condition_wait.h"
#include "tunnel_port_bridge.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace kestrova;

namespace {

// The engineer's end of a tunnel: open or not, and what was sent to the device.
class FakeTunnel : public QObject
{
    Q_OBJECT
public:
    // The callbacks capture this object, so it must outlive the bridge that holds them. The first
    // one reads the flag at each call, which lets a test close the tunnel just by setting it.
    TunnelPortBridge::Tunnel ends()
    {
        return {[this] { return open; }, [this](const QByteArray &bytes) {
                    sent += bytes;
                    emit sentToDevice();
                }};
    }
    bool open = true;
    QByteArray sent;
signals:
    void sentToDevice();
};

// Member order matters: the bridge is built from the tunnel's callbacks and the spy from the
// bridge. Destruction runs the other way, so the bridge goes while the tunnel still exists.
struct Fixture {
    Fixture() : bridge(tunnel.ends()), log(&bridge, &TunnelPortBridge::logged) {}

    // A client of the bridge, connected (and, when accepted, taken on by the bridge).
    std::unique_ptr<QTcpSocket> connectClient()
    {
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, bridge.port());
        client->waitForConnected(3000);
        return client;
    }
    bool waitForLog(const QString &start)
    {
        ConditionWait wait;
        wait.wakeOn(&bridge, &TunnelPortBridge::logged);
        // Only the newest line counts: a matching line that is followed by another one no longer
        // satisfies the wait.
        return wait.until([&] { return !log.isEmpty() && log.last().first().toString().startsWith(start); }, 3000);
    }

    FakeTunnel tunnel;
    TunnelPortBridge bridge;
    QSignalSpy log;
};

} // namespace

class TunnelPortBridgeTest : public QObject
{
    Q_OBJECT

private slots:
    void bytesTravelBothWays()
    {
        Fixture fixture;
        QVERIFY(fixture.bridge.listen());
        auto client = fixture.connectClient();
        QVERIFY(fixture.waitForLog(QStringLiteral("A client connected")));

        const QByteArray request = QByteArray::fromHex("59590001001c0102") + QByteArray(26, '\x11');
        // The 34-byte request leaves as 5 and then 29 bytes. The check below is on the accumulated
        // bytes, so it holds however TCP groups them.
        client->write(request.first(5));
        client->flush();
        client->write(request.sliced(5));
        ConditionWait sent;
        sent.wakeOn(&fixture.tunnel, &FakeTunnel::sentToDevice);
        QVERIFY(sent.until([&] { return fixture.tunnel.sent == request; }, 3000));

        const QByteArray answer = QByteArray::fromHex("5959000100") + QByteArray(300, '\x42');
        fixture.bridge.deliverFromDevice(answer);
        QByteArray received;
        ConditionWait arrived;
        arrived.wakeOn(client.get(), &QTcpSocket::readyRead);
        // One readyRead may bring only part of the 305 bytes, so each check appends what has
        // arrived and compares the running total.
        QVERIFY(arrived.until([&] { return (received += client->readAll()) == answer; }, 3000));
    }

    void clientsAreRefusedWithoutATunnelOrBesideAnother()
    {
        Fixture fixture;
        QVERIFY(fixture.bridge.listen());
        fixture.tunnel.open = false;
        // The kernel can complete the connection before the bridge decides about it, so the client
        // may look connected at first. The refusal shows in the log and in the disconnect.
        auto early = fixture.connectClient();
        QVERIFY(fixture.waitForLog(
            QStringLiteral("Refused a client on 127.0.0.1:%1: no tunnel is open.").arg(fixture.bridge.port())));
        // The socket may already have dropped while the log line was awaited; only if it is still
        // up is a spy made to wait for the signal.
        QVERIFY(early->state() == QAbstractSocket::UnconnectedState
                || QSignalSpy(early.get(), &QTcpSocket::disconnected).wait(3000));
        QVERIFY(!fixture.bridge.hasClient());

        fixture.tunnel.open = true;
        auto first = fixture.connectClient();
        QVERIFY(fixture.waitForLog(QStringLiteral("A client connected")));
        auto second = fixture.connectClient();
        QVERIFY(fixture.waitForLog(QStringLiteral("Refused a client on 127.0.0.1:%1: one client at a time.")
                                       .arg(fixture.bridge.port())));
        // The first keeps its way through.
        first->write("still here");
        ConditionWait sent;
        sent.wakeOn(&fixture.tunnel, &FakeTunnel::sentToDevice);
        QVERIFY(sent.until([&] { return fixture.tunnel.sent == "still here"; }, 3000));
    }

    void clientIsDroppedWhenTheTunnelCloses()
    {
        Fixture fixture;
        QVERIFY(fixture.bridge.listen());
        auto client = fixture.connectClient();
        QVERIFY(fixture.waitForLog(QStringLiteral("A client connected")));
        QSignalSpy disconnected(client.get(), &QTcpSocket::disconnected);

        fixture.tunnel.open = false;
        // Setting the flag notifies nobody, so the bridge has to be told to look at the tunnel
        // again.
        fixture.bridge.tunnelChanged();
        QVERIFY(fixture.waitForLog(QStringLiteral("The tunnel closed")));
        QVERIFY(!fixture.bridge.hasClient());
        QVERIFY(disconnected.wait(3000));
        // Device bytes after the close go nowhere, and nothing fails.
        fixture.bridge.deliverFromDevice("late");
    }
};

// Sockets and signals need an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TunnelPortBridgeTest)
#include "tunnel_port_bridge_test.moc"
