// The tunnel relay on its own, against a device on 127.0.0.1 that the test plays, with a broker
// transport whose backlog the test sets: what reaches the broker when the device speaks early, hangs
// up, resets, floods or stops reading.

#include "services/broker_agent_client.h"
#include "services/tunnel_relay.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <sys/socket.h>

using namespace kestrova;

namespace {

// The broker side as the relay sees it: every frame it sends, decoded, and a backlog the test sets.
struct RecordingTransport : TunnelTransport {
    QList<QJsonObject> sent;
    QStringList logs;
    qint64 unsent = 0;
    Listener *listener = nullptr;

    void sendFrame(const QString &frame) override { sent.append(QJsonDocument::fromJson(frame.toUtf8()).object()); }
    qint64 unsentBytes() const override { return unsent; }
    void flush() override {}
    void log(const QString &line) override { logs.append(line); }
    void pauseReading(bool) override {}
    void setListener(Listener *heard) override { listener = heard; }

    // The network took the whole backlog.
    void drain()
    {
        unsent = 0;
        if (listener)
            listener->transportDrained();
    }
    QList<QJsonObject> ofType(const QString &type) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &message : sent)
            if (message.value(QLatin1StringView("type")).toString() == type)
                found.append(message);
        return found;
    }
    QByteArray relayedData() const
    {
        QByteArray data;
        for (const QJsonObject &message : ofType(QStringLiteral("tunnel.data")))
            data += QByteArray::fromBase64(message.value(QLatin1StringView("data")).toString().toLatin1());
        return data;
    }
};

// A device on 127.0.0.1; `onAccept` runs on its side of each connection as it is accepted.
class TestDevice : public QObject
{
public:
    std::function<void(QTcpSocket *)> onAccept = [](QTcpSocket *) {};
    QPointer<QTcpSocket> connection;

    TestDevice()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            connection = m_server.nextPendingConnection();
            onAccept(connection);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    QTcpServer &server() { return m_server; }

private:
    QTcpServer m_server;
};

BrokerMessage brokerMessage(std::initializer_list<std::pair<QString, QJsonValue>> fields)
{
    QJsonObject object;
    for (const auto &[key, value] : fields)
        object.insert(key, value);
    return BrokerMessage(object);
}

BrokerMessage dataMessage(const QByteArray &bytes)
{
    return brokerMessage({{QStringLiteral("type"), QStringLiteral("tunnel.data")},
                          {QStringLiteral("tunnelId"), QStringLiteral("t-1")},
                          {QStringLiteral("data"), QString::fromLatin1(bytes.toBase64())}});
}

// A relay wired to the test's transport and device, with optional waits before each connection is made
// and between its making and its handing over (when the device may already speak or hang up).
struct RelayRig {
    RecordingTransport broker;
    TestDevice device;
    Milliseconds connectDelay{0};
    Milliseconds handOverDelay{0};
    TunnelRelay relay{&broker, [this](QString, quint16) -> QCoro::Task<Outcome<QTcpSocket *>> {
                          if (connectDelay.count() > 0)
                              co_await QCoro::sleepFor(connectDelay);
                          const Outcome<QTcpSocket *> connected = co_await BrokerAgentClient::defaultDeviceConnector(
                              QStringLiteral("127.0.0.1"), device.port(), Milliseconds(2000));
                          if (handOverDelay.count() > 0)
                              co_await QCoro::sleepFor(handOverDelay);
                          co_return connected;
                      }};
    QStringList endings;

    RelayRig()
    {
        QObject::connect(&relay, &TunnelRelay::ended, &relay, [this](const QString &reason) {
            endings.append(reason);
            relay.close(reason, true);
        });
    }

    QCoro::Task<> open()
    {
        const AgentDevice inverter(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0"), QDateTime::currentDateTime(),
                                   AgentDeviceIdentity{});
        TunnelRelay::Opening opening{QStringLiteral("agent-1"), QStringLiteral("s-1"), QStringLiteral("t-1"), inverter,
                                     [] { return true; }};
        return relay.open(brokerMessage({{QStringLiteral("type"), QStringLiteral("tunnel.open")}}), std::move(opening));
    }
};

// Ends a connection with a reset rather than a FIN.
void reset(QTcpSocket *socket)
{
    const linger abortive{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    socket->close();
}

} // namespace

class TunnelDeviceSideTest : public QObject
{
    Q_OBJECT

private slots:
    // A device that speaks and hangs up at once does so before the relay has the connection: the
    // bytes still reach the broker and the hang-up still closes the tunnel.
    void aDeviceThatSpeaksAndHangsUpAtOnce()
    {
        RelayRig rig;
        rig.handOverDelay = Milliseconds(100);
        rig.device.onAccept = [](QTcpSocket *socket) {
            socket->write("hello");
            socket->disconnectFromHost();
        };
        QCoro::waitFor(rig.open());
        QTRY_COMPARE(rig.endings, QStringList{QStringLiteral("device_socket_closed")});
        QCOMPARE(rig.broker.relayedData(), QByteArray("hello"));
        QCOMPARE(rig.broker.ofType(QStringLiteral("tunnel.opened")).size(), 1);
        QVERIFY(!rig.relay.isOpen());
    }

    void howTheDeviceEnds_data()
    {
        QTest::addColumn<bool>("withReset");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("orderly close") << false << "device_socket_closed" << QStringList();
        QTest::newRow("reset") << true << "device_socket_error" << QStringList{QStringLiteral("Connection reset by peer")};
    }
    void howTheDeviceEnds()
    {
        QFETCH(bool, withReset);
        QFETCH(QString, reason);
        QFETCH(QStringList, errors);

        RelayRig rig;
        QSignalSpy ended(&rig.relay, &TunnelRelay::ended);
        QCoro::waitFor(rig.open());
        QVERIFY(rig.relay.isOpen());
        QTRY_VERIFY(rig.device.connection);
        if (withReset)
            reset(rig.device.connection);
        else
            rig.device.connection->disconnectFromHost();
        QVERIFY(ended.wait());

        QCOMPARE(rig.endings, QStringList{reason});
        QStringList sentErrors;
        for (const QJsonObject &error : rig.broker.ofType(QStringLiteral("tunnel.error")))
            sentErrors.append(error.value(QLatin1StringView("message")).toString());
        QCOMPARE(sentErrors, errors);
        const QList<QJsonObject> closed = rig.broker.ofType(QStringLiteral("tunnel.closed"));
        QCOMPARE(closed.size(), 1);
        QCOMPARE(closed.constFirst().value(QLatin1StringView("reason")).toString(), reason);
    }

    // While the broker connection is behind, the device is not read; once it drains, everything
    // comes through, in pieces of at most 64 KiB.
    void deviceReadingWaitsForTheBroker()
    {
        RelayRig rig;
        rig.broker.unsent = TunnelRelay::brokerHighWater + 1;
        QCoro::waitFor(rig.open());
        QTRY_VERIFY(rig.device.connection);
        QByteArray flood(1024 * 1024, '\0');
        for (qsizetype i = 0; i < flood.size(); ++i)
            flood[i] = char(i * 7);
        QSignalSpy taken(rig.device.connection.data(), &QTcpSocket::bytesWritten);
        rig.device.connection->write(flood);
        QVERIFY(taken.wait());
        for (int turn = 0; turn < 20; ++turn)
            QCoreApplication::processEvents();
        QVERIFY(rig.broker.ofType(QStringLiteral("tunnel.data")).isEmpty());

        rig.broker.drain();
        QTRY_COMPARE(rig.broker.relayedData().size(), flood.size());
        QCOMPARE(rig.broker.relayedData(), flood);
        for (const QJsonObject &message : rig.broker.ofType(QStringLiteral("tunnel.data")))
            QVERIFY(QByteArray::fromBase64(message.value(QLatin1StringView("data")).toString().toLatin1()).size()
                    <= TunnelRelay::maxChunkSize);
    }

    // A device that stops reading is given up once megabytes wait for it, instead of the agent
    // holding whatever the engineer sends.
    void aDeviceThatStopsReadingEndsTheTunnel()
    {
        RelayRig rig;
        rig.device.onAccept = [](QTcpSocket *socket) { socket->setReadBufferSize(1); };
        QSignalSpy ended(&rig.relay, &TunnelRelay::ended);
        QCoro::waitFor(rig.open());
        const QByteArray megabyte(1024 * 1024, 'x');
        for (int sent = 0; sent < 64 && ended.isEmpty(); ++sent) {
            rig.relay.relayToDevice(dataMessage(megabyte), QStringLiteral("agent-1"), false);
            for (int turn = 0; turn < 5; ++turn)
                QCoreApplication::processEvents();
        }
        QCOMPARE(rig.endings, QStringList{QStringLiteral("device_socket_error")});
        const QList<QJsonObject> errors = rig.broker.ofType(QStringLiteral("tunnel.error"));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.constFirst().value(QLatin1StringView("message")).toString(),
                 QStringLiteral("Device is not accepting data"));
    }

    // A device with more than the backlog limit waiting for it resets while the broker's messages
    // of one read are still being relayed: the next message makes the relay write to the dead
    // connection, Qt reports the failure and aborts inside that write, and the tunnel closes under
    // the relay's feet. The messages after it find no tunnel.
    void aDeviceThatResetsUnderABacklog()
    {
        RelayRig rig;
        rig.device.onAccept = [](QTcpSocket *socket) { socket->setReadBufferSize(1); };
        QCoro::waitFor(rig.open());
        QTRY_VERIFY(rig.device.connection);
        const QByteArray backlog(TunnelRelay::deviceBacklogLimit + 1024 * 1024, 'x');
        rig.relay.relayToDevice(dataMessage(backlog), QStringLiteral("agent-1"), false);
        reset(rig.device.connection);
        // The reset reaches the agent's kernel while its event loop is busy with the broker's read.
        QThread::msleep(100);
        for (int message = 0; message < 3; ++message)
            rig.relay.relayToDevice(dataMessage(QByteArray(1024, 'y')), QStringLiteral("agent-1"), false);

        QCOMPARE(rig.endings, QStringList{QStringLiteral("device_socket_error")});
        QVERIFY(!rig.relay.isOpen());
        QCOMPARE(rig.broker.logs.constLast(), QStringLiteral("Tunnel error: No matching open tunnel"));
    }

    // In a read-only tunnel, bytes that are no whole frame are dropped with one log line per message
    // and no word to the broker; the frame behind them still goes through.
    void strayBytesAreDroppedAndLogged()
    {
        RelayRig rig;
        QCoro::waitFor(rig.open());
        QTRY_VERIFY(rig.device.connection);
        // A read of holding registers 0-59, as an engineer's tool sends it.
        const QByteArray read = QByteArray::fromHex("59590001001c0102414231323334473536370000000000000008110300"
                                                    "00003c474b");
        rig.relay.relayToDevice(dataMessage(QByteArray("\x59\x01\x02", 3) + read), QStringLiteral("agent-1"), true);
        QByteArray received;
        QTRY_COMPARE(received += rig.device.connection->readAll(), read);
        QCOMPARE(rig.broker.logs.constLast(), QStringLiteral("Dropped 3 bytes that were not a whole frame"));
        QCOMPARE(rig.broker.logs.size(), 2); // after "Tunnel opened to ..."
        QVERIFY(rig.broker.ofType(QStringLiteral("tunnel.error")).isEmpty());
    }

    // A close while the device connection is still being made cancels the tunnel: the connection
    // is dropped when it comes, and the broker hears of neither.
    void closeWhileConnectingCancels()
    {
        RelayRig rig;
        rig.connectDelay = Milliseconds(100);
        bool deviceDropped = false;
        rig.device.onAccept = [&deviceDropped](QTcpSocket *socket) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [&deviceDropped] { deviceDropped = true; });
        };
        QCoro::Task<> opening = rig.open();
        rig.relay.close(QStringLiteral("remote_closed"), true);
        QCoro::waitFor(std::move(opening));

        QVERIFY(!rig.relay.isOpen());
        QVERIFY(rig.broker.sent.isEmpty());
        QTRY_VERIFY(deviceDropped);
    }
};

QTEST_GUILESS_MAIN(TunnelDeviceSideTest)
#include "tunnel_device_side_test.moc"
