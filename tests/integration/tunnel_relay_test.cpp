/*
 * Runs an agent client against a fake broker and devices on loopback, and checks how a tunnel
 * opens, carries bytes, blocks writes and ends. A test usually gets session s-1 approved, opens a
 * tunnel, sends tunnel.data messages and then compares the broker's received messages, the
 * client's state and what the device took. The device classes differ in how they read: at once,
 * slowly, or not until told, which decides where bytes pile up. One simulator serves the whole
 * run, so checks on its traffic start from a mark taken beforehand or look at the tail.
 */
#include "broker_client_harness.h"
#include "captured_frames.h"
#include "engineer_modbus.h"
#include "event_loop_checker.h"
#include "inverter_simulator.h"

#include "core/tcp_reset_watch.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <arpa/inet.h>
#include <atomic>
#include <thread>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QTcpServer>
#include <QTcpSocket>

using namespace kestrova;

namespace {

// When textOf finds no text under the key the result is an empty string, so a comparison with an
// empty string cannot tell a missing field from an empty one.
QString text(const Json &message, const char *key)
{
    return textOf(message.value(key, Json())).value_or(QString());
}

// Messages and log lines name the device by this id even when the harness's devicePort leads the
// actual connection to some other local port.
const QString localDeviceId = QStringLiteral("127.0.0.1:8899");

// The given fields are added to the two defaults, or replace one of the same name: passing
// tunnelId t-1 yields type, deviceId and tunnelId. Without arguments the message names neither a
// session nor a tunnel.
Json tunnelOpen(std::initializer_list<std::pair<const char *, Json>> fields = {})
{
    Json open = jsonObject({{"type", "tunnel.open"}, {"deviceId", toStd(localDeviceId)}});
    for (const auto &[key, value] : fields)
        open[key] = value;
    return open;
}

// JSON strings cannot carry arbitrary bytes, so the payload travels as base64. The message has no
// session id; the tunnel id alone says where the bytes belong.
Json tunnelData(const QString &tunnelId, const QByteArray &bytes)
{
    return jsonObject({{"type", "tunnel.data"}, {"tunnelId", toStd(tunnelId)}, {"data", bytes.toBase64().toStdString()}});
}

// A device that sends a fixed blob in pieces once a client connects, and records what it receives.
class ScriptedDevice : public QObject
{
    Q_OBJECT
public:
    // Listening starts in the constructor, so the port is known before the agent is pointed at it.
    // The first piece is written as soon as a connection is taken, so whoever wants to see every
    // byte must be listening before the tunnel opens.
    explicit ScriptedDevice(QList<QByteArray> pieces) : m_pieces(std::move(pieces))
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_client = m_server.nextPendingConnection();
            QObject::connect(m_client, &QTcpSocket::readyRead, this, [this] {
                received += m_client->readAll();
                emit receivedMore();
            });
            sendNext();
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    QByteArray received;

signals:
    void receivedMore();

private:
    // Writes one piece and arms the timer for the next, so the pieces leave at least about 2 ms
    // apart while the event loop keeps running in between. The chain ends when the list is empty
    // or the client socket is gone.
    void sendNext()
    {
        if (m_pieces.isEmpty() || !m_client)
            return;
        m_client->write(m_pieces.takeFirst());
        m_client->flush();
        QTimer::singleShot(2, this, [this] { sendNext(); });
    }

    QTcpServer m_server;
    // Becomes null when the socket is deleted, which is what lets a timer still pending in
    // sendNext() find out that there is nobody left to write to.
    QPointer<QTcpSocket> m_client;
    QList<QByteArray> m_pieces;
};

// A plain listening socket on a free port of 127.0.0.1 (its address in `address`), or -1.
int listenOnLoopback(int backlog, sockaddr_in &address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, so bind lets the kernel choose a free one. The
    // getsockname call below then writes the chosen port back for the caller.
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // A failed socket call needs no check of its own, because bind fails on descriptor -1 as well
    // and the function ends with -1.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(fd, backlog) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// A listener on 127.0.0.1 whose accept queue is full: the kernel answers no further connection
// at all, so a connect to it can only time out.
class UnansweringListener
{
public:
    UnansweringListener()
    {
        sockaddr_in address{};
        // If this fails the port stays 0, which the test checks before it uses the listener.
        m_fd = listenOnLoopback(0, address);
        if (m_fd < 0)
            return;
        m_port = ntohs(address.sin_port);
        const socklen_t length = sizeof(address);
        // Fill the queue (a backlog of 0 holds one connection) and go one past it.
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, because a connect that goes past the full queue gets no answer and
            // would otherwise hold up the constructor.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), length);
            // The descriptors are kept until the destructor so that the fillers hold their places
            // for as long as the listener is in use.
            m_fillers.append(filler);
        }
        // The connects above return before their handshakes are done. The pause gives the kernel
        // time to fill the queue before a test connects.
        QTest::qWait(100);
    }
    ~UnansweringListener()
    {
        for (int filler : m_fillers)
            ::close(filler);
        ::close(m_fd);
    }
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    QList<int> m_fillers;
};

// A device that reads everything on a thread of its own, so that it goes on reading while the
// agent is busy with a burst of broker messages.
class DrainingDevice
{
public:
    // Takes a single connection and counts its bytes until it ends. The port is set before the
    // thread starts, and when listening fails no thread is started at all.
    DrainingDevice()
    {
        sockaddr_in address{};
        m_fd = listenOnLoopback(1, address);
        if (m_fd < 0)
            return;
        m_port = ntohs(address.sin_port);
        m_reader = std::thread([this] {
            const int connection = ::accept(m_fd, nullptr, nullptr);
            char buffer[65536];
            // The loop ends when recv returns 0 at the end of the stream or a negative value on an
            // error. A failed accept gives -1 and skips it altogether.
            for (ssize_t n; connection >= 0 && (n = ::recv(connection, buffer, sizeof buffer, 0)) > 0;)
                m_received += n;
            if (connection >= 0)
                ::close(connection);
        });
    }
    // The shutdown wakes a thread waiting in accept, but one already reading goes on until its
    // connection ends, and the join waits for that. The connection's other end must therefore
    // close first: the test declares the device before the harness, so the harness is destroyed
    // earlier.
    ~DrainingDevice()
    {
        ::shutdown(m_fd, SHUT_RDWR); // ends a pending accept
        // Not joinable when the constructor gave up before it started the thread.
        if (m_reader.joinable())
            m_reader.join();
        ::close(m_fd);
    }
    quint16 port() const { return m_port; }
    qint64 received() const { return m_received; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    // Written by the reader thread while the test reads it from its own, hence atomic.
    std::atomic<qint64> m_received = 0;
    std::thread m_reader;
};

// A device on 127.0.0.1 that reads at most `piece` bytes every 10 ms (none when 0): slower than
// the broker can send.
class PacedDevice : public QObject
{
public:
    explicit PacedDevice(qint64 piece)
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this, piece] {
            QTcpSocket *socket = m_server.nextPendingConnection();
            // The limit keeps Qt from draining the kernel's buffer on its own, so an unread byte
            // stays there, TCP's window closes and the sender backs up. Qt takes 0 to mean no
            // limit, so a device that reads nothing is given 1 instead.
            socket->setReadBufferSize(std::max<qint64>(piece, 1));
            // The socket is the context object, so its deletion also ends the connection to the
            // timer and the lambda cannot run with a dead pointer.
            QObject::connect(&m_pace, &QTimer::timeout, socket, [this, socket, piece] {
                if (piece > 0)
                    received += socket->read(piece).size();
            });
            m_pace.start(10);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    qint64 received = 0;

private:
    QTcpServer m_server;
    QTimer m_pace;
};

// A device on 127.0.0.1 that reads nothing until told to, then reads until the connection ends.
class StalledDevice : public QObject
{
public:
    StalledDevice()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_socket = m_server.nextPendingConnection();
            // Lets Qt take in no more than one byte by itself; the rest stays in the kernel, where
            // held() can count it.
            m_socket->setReadBufferSize(1);
            m_ending.watch(m_socket->socketDescriptor());
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    // What has reached the device and waits for it to read: in the socket's buffer and the kernel's.
    qint64 held() const
    {
        // FIONREAD reports the bytes in the kernel's receive queue that nobody has read yet. Those
        // Qt has already moved into the socket's own buffer are no longer among them, so the two
        // counts are added.
        int queued = 0;
        // The -1 cannot pass for a count: the later check that no more was read than was held
        // fails against it.
        if (!m_socket || ::ioctl(int(m_socket->socketDescriptor()), FIONREAD, &queued) != 0)
            return -1;
        return m_socket->bytesAvailable() + queued;
    }
    bool wasReset() const { return m_ending.peerReset(); }
    bool readToTheEnd()
    {
        if (!m_socket)
            return false;
        // A size of 0 lifts the limit, so from here on Qt reads whatever the kernel has.
        m_socket->setReadBufferSize(0);
        // Connected before the direct read on the next line. That read collects what was already
        // buffered, for which readyRead may have fired long ago and need not fire again.
        QObject::connect(m_socket, &QTcpSocket::readyRead, this, [this] { received += m_socket->readAll().size(); });
        received += m_socket->readAll().size();
        // Leaving the connected state counts as the end, whether by an orderly close or by a
        // reset; wasReset() tells the two apart. The result is false if the connection is still up
        // after 5 seconds.
        return QTest::qWaitFor([&] { return m_socket->state() != QAbstractSocket::ConnectedState; }, 5000);
    }
    qint64 received = 0;

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    TcpResetWatch m_ending;
};

// Joined in order, the pieces give back exactly the input, and empty input gives an empty list.
// The upper bound of the draw is exclusive, so sizes run from 1 to 699 and the last piece is cut
// to fit: 1000 bytes with draws of 600 and 650 become pieces of 600 and 400.
QList<QByteArray> randomPieces(const QByteArray &bytes, QRandomGenerator &random)
{
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype size = qMin<qsizetype>(random.bounded(1, 700), bytes.size() - at);
        pieces.append(bytes.mid(at, size));
        at += size;
    }
    return pieces;
}

// The generator is passed by reference, so successive calls go on through one sequence and a fixed
// seed repeats the whole run of data and piece sizes.
QByteArray randomBytes(qsizetype size, QRandomGenerator &random)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

} // namespace

class TunnelRelayTest : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests of the run, so its counters and received bytes carry over from one test
    // to the next. Each test makes its own harness.
    InverterSimulator m_simulator;

    // Connected, with an approved session (optionally limited to one device) and the simulator as the device.
    bool approve(BrokerClientHarness &harness, bool control = false, const char *deviceId = nullptr)
    {
        harness.devices = {sampleInverter(QStringLiteral("127.0.0.1"))};
        // Overwrites the port, so a test with a device of its own must set devicePort after this
        // call and before it opens the tunnel.
        harness.devicePort = m_simulator.serverPort();
        if (!harness.connectAndAuthenticate())
            return false;
        Json request = jsonObject({{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada"}});
        // With a null deviceId the key is left out altogether, and the session is then not tied to
        // one device.
        if (deviceId)
            request["deviceId"] = deviceId;
        if (!harness.deliver(request))
            return false;
        // There must be a pending request to approve, so the session request has to have been
        // delivered first.
        harness.client.approvePending(control);
        return harness.client.activeSession().has_value();
    }

    // The count covers every tunnel.opened since the harness was made, so a second tunnel in the
    // same test has to pass 2; with 1 the first tunnel's message would already satisfy the wait.
    // The client's own state is awaited too, not just the message.
    bool open(BrokerClientHarness &harness, const Json &request = tunnelOpen(), int expectedOpened = 1)
    {
        harness.broker.send(request);
        return harness.broker.waitForMessage(QStringLiteral("tunnel.opened"), expectedOpened)
               && harness.waitForClient([&] { return harness.client.hasOpenTunnel(); });
    }

    // Gives the newest error, or an empty string when there was none, so comparing with an empty
    // string checks that no error was reported.
    QString lastError(BrokerClientHarness &harness)
    {
        const auto errors = harness.broker.receivedOfType(QStringLiteral("tunnel.error"));
        return errors.isEmpty() ? QString() : text(errors.last(), "message");
    }

private slots:
    // Runs once before the first test; if the simulator cannot listen, Qt Test skips the tests
    // instead of letting each fail for the same reason.
    void initTestCase() { QVERIFY(m_simulator.listen()); }

    void openingWithoutIdsUsesTheSessionId()
    {
        BrokerClientHarness harness;
        QVERIFY(approve(harness));
        QVERIFY(open(harness));
        const Json opened = harness.broker.receivedOfType(QStringLiteral("tunnel.opened")).first();
        // The lists are compared element by element, so this pins the exact set of keys as well as
        // the order in which keysOf() gives them.
        QCOMPARE(keysOf(opened), (QStringList{"type", "agentId", "sessionId", "tunnelId", "deviceId"}));
        QCOMPARE(text(opened, "sessionId"), QStringLiteral("s-1"));
        QCOMPARE(text(opened, "tunnelId"), QStringLiteral("s-1"));
        QCOMPARE(text(opened, "deviceId"), localDeviceId);
        // The agent asks for the port in the device id, while the harness connects it to the
        // simulator's port.
        QCOMPARE(harness.requestedDevicePorts, QList<quint16>{8899});
        QCOMPARE(harness.client.activeSession()->connectedDevice()->id(), localDeviceId);
        // The log is newest first, so first() is the latest entry.
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Tunnel opened to 127.0.0.1:8899"));
    }

    void refusals_data()
    {
        QTest::addColumn<bool>("approved");
        // An empty value stands for a session that is not limited to one device.
        QTest::addColumn<QByteArray>("sessionDevice");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("expected");

        QTest::newRow("no session") << false << QByteArray() << QByteArray(R"({"deviceId":"127.0.0.1:8899"})")
                                    << "No approved session";
        // The session id differs from the approved s-1. The row also spells both ids with
        // underscores, so it covers that form of the keys as well.
        QTest::newRow("other session") << true << QByteArray()
                                       << QByteArray(R"({"session_id":"s-9","tunnel_id":"t-1","deviceId":"127.0.0.1:8899"})")
                                       << "Tunnel session does not match approval";
        QTest::newRow("no device") << true << QByteArray() << QByteArray(R"({"sessionId":"s-1"})") << "No device supplied";
        QTest::newRow("empty device") << true << QByteArray() << QByteArray(R"({"deviceId":""})") << "No device supplied";
        // The requested device is one the agent knows; what rules it out is that the session was
        // approved for a different one.
        QTest::newRow("device not approved") << true << QByteArray("10.0.0.5:8899")
                                             << QByteArray(R"({"deviceId":"127.0.0.1:8899"})") << "Device was not approved";
        // Here the session allows any device, but the address is not in the harness's device list.
        QTest::newRow("unknown device") << true << QByteArray() << QByteArray(R"({"deviceId":"10.9.9.9:8899"})")
                                        << "Unknown device";
    }

    void refusals()
    {
        QFETCH(bool, approved);
        QFETCH(QByteArray, sessionDevice);
        QFETCH(QByteArray, request);
        QFETCH(QString, expected);

        BrokerClientHarness harness;
        if (approved) {
            QVERIFY(approve(harness, false, sessionDevice.isEmpty() ? nullptr : sessionDevice.constData()));
        } else {
            // The device is listed here too, so that the missing session is the only ground for a
            // refusal.
            harness.devices = {sampleInverter(QStringLiteral("127.0.0.1"))};
            QVERIFY(harness.connectAndAuthenticate());
        }
        // The rows hold just the fields that matter to them; the type is the same for each and is
        // added here.
        Json open = Json::parse(request.toStdString());
        open["type"] = "tunnel.open";
        harness.broker.send(open);
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.error")));
        const Json error = harness.broker.receivedOfType(QStringLiteral("tunnel.error")).first();
        QCOMPARE(keysOf(error), (QStringList{"type", "agentId", "sessionId", "tunnelId", "message"}));
        QCOMPARE(text(error, "message"), expected);
        // The error repeats the ids of the request in whichever spelling they came, and null where
        // one was absent. The row without a device expects s-1 and null, the one for another
        // session s-9 and t-1. Dumping both sides makes null and text comparable in the same way.
        QCOMPARE(dumped(error["sessionId"]), dumped(valueOr(open, "sessionId", "session_id")));
        QCOMPARE(dumped(error["tunnelId"]), dumped(valueOr(open, "tunnelId", "tunnel_id")));
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Tunnel error: ") + expected);
        QVERIFY(!harness.client.hasOpenTunnel());
    }

    void aSecondOpenReplacesTheTunnel()
    {
        BrokerClientHarness harness;
        QVERIFY(approve(harness));
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-1"}})));
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-2"}}), 2));
        const QStringList types = harness.broker.receivedTypes();
        const qsizetype closed = types.indexOf(QStringLiteral("tunnel.closed"));
        QVERIFY(closed > types.indexOf(QStringLiteral("tunnel.opened")));
        // The order has to be opened for t-1, closed for t-1, opened for t-2, with nothing between
        // the last two, so the broker does not see two tunnels open at once.
        QCOMPARE(types.lastIndexOf(QStringLiteral("tunnel.opened")), closed + 1);
        const Json closedMessage = harness.broker.receivedOfType(QStringLiteral("tunnel.closed")).first();
        QCOMPARE(text(closedMessage, "tunnelId"), QStringLiteral("t-1"));
        QCOMPARE(text(closedMessage, "reason"), QStringLiteral("replaced"));
    }

    void relayIsByteExactInBothDirections()
    {
        // A fixed seed gives the same bytes and the same cuts in each run, so a failure can be
        // repeated.
        QRandomGenerator random(20261216);
        const QByteArray fromDevice = randomBytes(200'000, random);
        const QByteArray fromEngineer = randomBytes(150'000, random);
        // With an average size near 350 bytes, 200,000 bytes make some 570 pieces. At 2 ms each
        // the device goes on sending for more than a second, while the engineer's bytes travel the
        // other way.
        ScriptedDevice device(randomPieces(fromDevice, random));
        QByteArray relayed;

        BrokerClientHarness harness;
        QVERIFY(approve(harness, true));
        // Set after approve(), which had put the simulator's port here.
        harness.devicePort = device.port();
        // Decoded as it arrives: decoding everything again on each check costs seconds. The device
        // speaks as soon as it is connected, so this listens from before the tunnel opens.
        QObject::connect(&harness.broker, &FakeBroker::messageReceived, &harness.broker, [&](const Json &message) {
            if (text(message, "type") == QLatin1String("tunnel.data"))
                relayed += QByteArray::fromBase64(text(message, "data").toLatin1());
        });
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-1"}})));
        const EventLoopChecker loop;
        for (const QByteArray &piece : randomPieces(fromEngineer, random))
            harness.broker.send(tunnelData(QStringLiteral("t-1"), piece));

        ConditionWait both;
        // Either direction may finish last, so progress on both of them wakes the wait.
        both.wakeOn(&harness.broker, &FakeBroker::messageReceived).wakeOn(&device, &ScriptedDevice::receivedMore);
        // Generous: under the sanitizers the relay runs many times slower.
        const bool arrived = both.until([&] {
            // At least, not exactly: bytes too many also end the wait, and the size checks below
            // then report them instead of a time-out.
            return relayed.size() >= fromDevice.size() && device.received.size() >= fromEngineer.size();
        }, 30000);
        Q_UNUSED(arrived); // the sizes below say what was missing
        // The device writes a piece every 2 ms: a relay that kept the loop busy would leave few ticks.
        QVERIFY2(loop.ticks() >= 20, qPrintable(QStringLiteral("%1 ticks, longest gap %2 ms")
                                                     .arg(loop.ticks()).arg(loop.longestGapMs())));
        // The sizes are compared before the contents, so lost or doubled bytes show up as plain
        // numbers first.
        QCOMPARE(relayed.size(), fromDevice.size());
        QCOMPARE(device.received.size(), fromEngineer.size());
        QCOMPARE(relayed, fromDevice);
        QCOMPARE(device.received, fromEngineer);
        const Json data = harness.broker.receivedOfType(QStringLiteral("tunnel.data")).first();
        QCOMPARE(keysOf(data), (QStringList{"type", "agentId", "sessionId", "tunnelId", "data"}));
        // The count may still lag behind the device's receipt of the last bytes, so it is polled
        // for a while.
        QTRY_COMPARE(harness.client.activeSession()->bytesFromEngineer(), fromEngineer.size());
        QCOMPARE(harness.client.activeSession()->bytesFromDevice(), fromDevice.size());
    }

    // A burst larger than the agent may hold for a device arrives in one turn of the event loop;
    // a device that keeps reading takes all of it.
    void aBurstReachesADeviceThatKeepsReading()
    {
        // Declared before the harness so that it is destroyed after it; its destructor waits for
        // the connection to end.
        DrainingDevice device;
        BrokerClientHarness harness;
        QVERIFY(approve(harness, true));
        harness.devicePort = device.port();
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-1"}})));
        const QByteArray block(64 * 1024, 'z');
        // In blocks of 64 KiB this makes 192 messages. The total has to be a multiple of the block
        // size, because the loop sends whole blocks and the test expects exactly this many bytes
        // to arrive.
        const qint64 total = 12 * TunnelRelay::deviceBacklogLimit / 4; // 12 MiB
        for (qint64 sent = 0; sent < total; sent += block.size())
            harness.broker.send(tunnelData(QStringLiteral("t-1"), block));

        // The device counts on its own thread, which signals nothing: look again every few ms.
        QTimer look;
        look.start(5);
        ConditionWait wait;
        wait.wakeOn(&look, &QTimer::timeout).wakeOn(&harness.broker, &FakeBroker::messageReceived);
        // An error ends the wait early. The result is not checked here because the comparisons
        // that follow say more: which error came, or how many bytes were missing.
        wait.until([&] { return device.received() >= total || harness.broker.countOfType(QStringLiteral("tunnel.error")) > 0; },
                   30000);
        QCOMPARE(lastError(harness), QString());
        QCOMPARE(device.received(), total);
        QVERIFY(harness.client.hasOpenTunnel());
    }

    // A device slower than the broker holds the broker back instead of filling the agent: the
    // agent stops reading the broker while the device is backed up, and the device gets it all.
    void aSlowDeviceHoldsTheBrokerBack()
    {
        PacedDevice device(64 * 1024); // 6.4 MiB/s
        BrokerClientHarness harness;
        QVERIFY(approve(harness, true));
        harness.devicePort = device.port();
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-1"}})));
        const QByteArray block(64 * 1024, 'z');
        const qint64 total = 3 * TunnelRelay::deviceBacklogLimit; // 12 MiB
        for (qint64 sent = 0; sent < total; sent += block.size())
            harness.broker.send(tunnelData(QStringLiteral("t-1"), block));

        // The peak has to be recorded along the way: by the time the device has everything, the
        // broker has nothing left to send.
        qint64 mostUnsent = 0;
        QTimer look;
        look.start(20);
        ConditionWait wait;
        wait.wakeOn(&look, &QTimer::timeout).wakeOn(&harness.broker, &FakeBroker::messageReceived);
        wait.until([&] {
            // Sampled inside the condition, so it is looked at on each wake-up, which the timer
            // brings about every 20 ms.
            mostUnsent = std::max(mostUnsent, harness.broker.unsentBytes());
            return device.received >= total || harness.broker.countOfType(QStringLiteral("tunnel.error")) > 0;
        }, 30000);
        QCOMPARE(lastError(harness), QString());
        QCOMPARE(device.received, total);
        QVERIFY(harness.client.hasOpenTunnel());
        // Having all the bytes arrive would not show that anyone waited. A peak above the
        // high-water mark shows that the bytes queued up on the broker's side.
        QVERIFY2(mostUnsent > TunnelRelay::deviceHighWater, "the broker was never held back");
    }

    // A device that takes nothing is given up once the broker has waited for it for the pause
    // limit: the broker hears why, and the tunnel ends as a device failure.
    void aDeviceThatStopsReadingIsGivenUp()
    {
        // A piece of 0 makes a device that accepts the connection but does not take anything out
        // of its socket.
        PacedDevice device(0);
        AgentSettings settings = BrokerClientHarness::fastSettings();
        // A short limit keeps the test brief. It has to be in the settings before the harness is
        // made from them.
        settings.devicePauseLimit = Milliseconds(300);
        BrokerClientHarness harness(settings);
        QVERIFY(approve(harness, true));
        harness.devicePort = device.port();
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-1"}})));
        const QByteArray block(64 * 1024, 'z');
        // Six times the backlog limit, so that the data cannot all disappear into buffers between
        // the broker and the device and the agent really has to pause.
        for (qint64 sent = 0; sent < 6 * TunnelRelay::deviceBacklogLimit; sent += block.size())
            harness.broker.send(tunnelData(QStringLiteral("t-1"), block));

        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.closed"), 1, 20000));
        QCOMPARE(lastError(harness), QStringLiteral("Device is not accepting data"));
        QCOMPARE(text(harness.broker.receivedOfType(QStringLiteral("tunnel.closed")).first(), "reason"),
                 QStringLiteral("device_socket_error"));
        // The broker's message may arrive before the client's state is looked at again, so the
        // state is awaited and not just read once.
        QVERIFY(harness.waitForClient([&] { return !harness.client.hasOpenTunnel(); }));
        // Losing the device costs the tunnel but not the customer's approval.
        QVERIFY(harness.client.activeSession().has_value());
    }

    void readOnlySessionForwardsOnlyTheRead()
    {
        BrokerClientHarness harness;
        QVERIFY(approve(harness, false));
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-1"}})));
        const QByteArray write = EngineerModbus::writeRequest(0, 60);
        const QByteArray read = EngineerModbus::readRequest(ModbusPdu::readHoldingRegisters, 0, 60);
        // The simulator may still hold bytes from earlier tests; only what comes after this mark
        // belongs to this one.
        const QByteArray before = m_simulator.receivedBytes();

        // Both frames share one message, so the guard has to find the boundary between them:
        // refusing the whole message would lose the read, and passing it whole would let the write
        // through.
        harness.broker.send(tunnelData(QStringLiteral("t-1"), write + read));
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.error")));
        QTRY_COMPARE(m_simulator.receivedBytes().mid(before.size()), read);
        QCOMPARE(harness.broker.receivedOfType(QStringLiteral("tunnel.error")).size(), 1);
        QCOMPARE(lastError(harness), QStringLiteral("Write blocked: the customer granted read-only access."));
        QVERIFY(harness.logMessages().contains(QStringLiteral("Blocked a write while the session is read-only")));
        // The count includes the blocked write: it tells what the engineer sent, not what reached
        // the device.
        QCOMPARE(harness.client.activeSession()->bytesFromEngineer(), write.size() + read.size());
        // The simulator answers the read.
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.data")));

        // Granting write access lets the next write through.
        harness.client.setWriteAccess(true);
        harness.broker.send(tunnelData(QStringLiteral("t-1"), write));
        // Only the tail is compared, since the read from before is among the received bytes too.
        QTRY_COMPARE(m_simulator.receivedBytes().right(write.size()), write);
    }

    // Write access revoked while the device holds the first 30 bytes of a 34-byte write: whatever
    // the engineer sends next would complete that write, so the device connection goes at once and
    // the broker hears why. A new tunnel is read-only from its first byte.
    void aRevokeInTheMiddleOfAFrameEndsTheTunnel()
    {
        BrokerClientHarness harness;
        QVERIFY(approve(harness, true));
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-1"}})));
        const QByteArray write = capturedFrame(QStringLiteral("write-single-register-request")).bytes;
        const QByteArray read = GivEnergyIdentityProbe::buildTransparentRequest();
        // The cut at 30 bytes is in the middle of the frame only if the frame is longer, so its
        // length is checked first.
        QCOMPARE(write.size(), 34);
        QSignalSpy written(&m_simulator, &InverterSimulator::holdingRegisterWritten);
        const qsizetype before = m_simulator.receivedBytes().size();

        harness.broker.send(tunnelData(QStringLiteral("t-1"), write.left(30)));
        // The first part must have reached the device before access is revoked. While it was still
        // waiting in the agent, the revoke would be a case of unsent data instead.
        QTRY_COMPARE(m_simulator.receivedBytes().mid(before), write.left(30));
        harness.client.setWriteAccess(false);
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.closed")));
        QCOMPARE(lastError(harness), QStringLiteral("Tunnel closed: write access was revoked in the middle of a frame"));
        const auto closed = harness.broker.receivedOfType(QStringLiteral("tunnel.closed"));
        QCOMPARE(closed.size(), 1);
        QCOMPARE(text(closed.first(), "reason"), QStringLiteral("write_access_revoked"));
        QCOMPARE(text(closed.first(), "tunnelId"), QStringLiteral("t-1"));
        QVERIFY(!harness.client.hasOpenTunnel());

        // The old tunnel takes nothing more...
        harness.broker.send(tunnelData(QStringLiteral("t-1"), read));
        // Two errors are expected in all: the one from the revoke is already in the list, so
        // waiting for one would return at once.
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.error"), 2));
        QCOMPARE(lastError(harness), QStringLiteral("No matching open tunnel"));
        // ...and a new one carries a whole read.
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-2"}}), 2));
        harness.broker.send(tunnelData(QStringLiteral("t-2"), read));
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.data")));
        // The simulator's record runs on across connections: the 30 bytes came over the old one
        // and the read over the new one. The missing 4 bytes of the write do not appear, and so
        // the register was not written.
        QCOMPARE(m_simulator.receivedBytes().mid(before), write.left(30) + read);
        QCOMPARE(written.size(), 0);
    }

    // Revoked between whole frames with nothing on its way: the tunnel stays and the guard takes
    // over, so the engineer reads on and the next write is blocked.
    void aRevokeBetweenFramesKeepsTheTunnel()
    {
        BrokerClientHarness harness;
        QVERIFY(approve(harness, true));
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-1"}})));
        const QByteArray write = capturedFrame(QStringLiteral("write-single-register-request")).bytes;
        const QByteArray read = GivEnergyIdentityProbe::buildTransparentRequest();
        QSignalSpy written(&m_simulator, &InverterSimulator::holdingRegisterWritten);

        harness.broker.send(tunnelData(QStringLiteral("t-1"), write));
        // The answer shows that the device has taken the whole write, so at the revoke no part of
        // a frame is outstanding.
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.data"))); // the write's answer
        QCOMPARE(written.size(), 1);
        harness.client.setWriteAccess(false);
        // Checked straight after the call, before the event loop runs again.
        QVERIFY(harness.client.hasOpenTunnel());

        const qsizetype before = m_simulator.receivedBytes().size();
        harness.broker.send(tunnelData(QStringLiteral("t-1"), write));
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.error")));
        QCOMPARE(lastError(harness), QStringLiteral("Write blocked: the customer granted read-only access."));
        harness.broker.send(tunnelData(QStringLiteral("t-1"), read));
        // The first tunnel.data was the answer to the write, so the answer to this read is the
        // second.
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.data"), 2));
        QCOMPARE(m_simulator.receivedBytes().mid(before), read);
        // Still 1, from the write made while access was granted.
        QCOMPARE(written.size(), 1);
        QVERIFY(harness.broker.receivedOfType(QStringLiteral("tunnel.closed")).isEmpty());
        QVERIFY(harness.client.hasOpenTunnel());
    }

    void aRevokeWhileBytesWaitForTheDeviceEndsTheTunnel_data()
    {
        QTest::addColumn<bool>("withLaunchedProgram");
        QTest::newRow("agent alone") << false;
        // A program the agent starts while the tunnel is open (the browser of an update's download)
        // inherits every descriptor not marked close-on-exec, and would keep the connection alive.
        QTest::newRow("program launched") << true;
    }

    // Whole frames sent with write access that a device not reading has not taken yet must not
    // reach it once access is revoked: they are dropped with the connection, which the device sees
    // reset.
    void aRevokeWhileBytesWaitForTheDeviceEndsTheTunnel()
    {
        QFETCH(bool, withLaunchedProgram);
        StalledDevice device;
        BrokerClientHarness harness;
        QVERIFY(approve(harness, true));
        harness.devicePort = device.port();
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-1"}})));
        QProcess launched;
        // QVERIFY returns from the function when it fails, so the clean-up hangs on the scope. For
        // the row without a program the process was not started and both calls have nothing to do.
        const auto endLaunched = qScopeGuard([&] {
            launched.kill();
            launched.waitForFinished();
        });
        if (withLaunchedProgram) {
            // Started only now, with the device connection already open, because a program can
            // inherit only descriptors that exist when it is launched.
            launched.start(QStringLiteral("sleep"), {QStringLiteral("30")});
            QVERIFY(launched.waitForStarted());
        }
        // Under the mark at which the broker would be held back: the frames are all taken in.
        QByteArray writes;
        // Appends whole frames and passes the three-quarter mark by less than one frame. Whole
        // frames also matter for the expected message: a partial one would be reported as a revoke
        // in the middle of a frame.
        while (writes.size() < TunnelRelay::deviceHighWater * 3 / 4)
            writes += EngineerModbus::writeMultipleRequest(0, QList<quint16>(124, 0x0101));
        harness.broker.send(tunnelData(QStringLiteral("t-1"), writes));
        // All the bytes must be inside the agent before the revoke, otherwise some would still be
        // on their way from the broker and the test would not be about waiting data.
        QVERIFY(harness.waitForClient([&] { return harness.client.activeSession()->bytesFromEngineer() == writes.size(); }));

        harness.client.setWriteAccess(false);
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.closed")));
        QCOMPARE(lastError(harness),
                 QStringLiteral("Tunnel closed: write access was revoked while engineer data still waited for the device"));
        QCOMPARE(text(harness.broker.receivedOfType(QStringLiteral("tunnel.closed")).value(0), "reason"),
                 QStringLiteral("write_access_revoked"));
        QVERIFY(!harness.client.hasOpenTunnel());
        // The device reads again: what it gets is what had reached it by the revoke, not the rest.
        const qint64 heldAtRevoke = device.held();
        // Shows that part of the data had indeed not reached the device; if it had all arrived,
        // the next checks would prove nothing.
        QVERIFY(heldAtRevoke < writes.size());
        QVERIFY(device.readToTheEnd());
        // An upper bound and not an equality, because a reset may discard bytes the device had not
        // read yet.
        QVERIFY2(device.received <= heldAtRevoke,
                 qPrintable(QStringLiteral("%1 bytes read, %2 held").arg(device.received).arg(heldAtRevoke)));
        // An orderly close would still let the kernel deliver what it had queued to send; a reset
        // drops it.
        QVERIFY(device.wasReset());
    }

    void badDataIsRefused_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("expected");
        // The payload itself is valid base64 for three bytes, so the tunnel id is the sole reason
        // for the refusal.
        QTest::newRow("other tunnel") << QByteArray(R"({"tunnelId":"t-9","data":"AAAA"})") << "No matching open tunnel";
        QTest::newRow("no tunnel id") << QByteArray(R"({"data":"AAAA"})") << "No matching open tunnel";
        // The tunnel matches here, and the @ sign is not in the base64 alphabet.
        QTest::newRow("not base64") << QByteArray(R"({"tunnelId":"t-1","data":"@@@"})")
                                    << "Invalid tunnel data: the data is not base64";
    }

    void badDataIsRefused()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, expected);
        BrokerClientHarness harness;
        QVERIFY(approve(harness, true));
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "t-1"}})));
        const qsizetype before = m_simulator.receivedBytes().size();
        Json data = Json::parse(message.toStdString());
        data["type"] = "tunnel.data";
        harness.broker.send(data);
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.error")));
        QCOMPARE(lastError(harness), expected);
        QCOMPARE(m_simulator.receivedBytes().size(), before);
        // A bad message costs the engineer an error, not the tunnel.
        QVERIFY(harness.client.hasOpenTunnel());
    }

    void deviceClosingEndsOnlyTheTunnel()
    {
        // A simulator of its own, since closing the shared one would leave later tests without a
        // device.
        InverterSimulator closing;
        QVERIFY(closing.listen());
        BrokerClientHarness harness;
        QVERIFY(approve(harness));
        harness.devicePort = closing.serverPort();
        harness.broker.send(tunnelOpen());
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.opened")));
        closing.close();

        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.closed")));
        QCOMPARE(text(harness.broker.receivedOfType(QStringLiteral("tunnel.closed")).first(), "reason"),
                 QStringLiteral("device_socket_closed"));
        QVERIFY(!harness.client.hasOpenTunnel());
        QVERIFY(harness.client.activeSession().has_value());
        // The session lives on but no longer names a device, as if no tunnel had been opened yet.
        QCOMPARE(harness.client.activeSession()->connectedDevice(), std::nullopt);
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::connected);
    }

    void refusedDeviceConnectionIsReported()
    {
        const quint16 port = closedLocalPort();

        BrokerClientHarness harness;
        QVERIFY(approve(harness));
        harness.devicePort = port;
        harness.broker.send(tunnelOpen());
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.error")));
        // The rest of the message is the system's own wording for the failure, so only the
        // beginning is compared. The address is that of the device id, not of the port actually
        // tried.
        QVERIFY(lastError(harness).startsWith(QStringLiteral("Failed to connect to 127.0.0.1:8899: ")));
        // The log entry may come after the broker's message, so it is polled for. With the newest
        // entry first, the error sent to the broker was logged before this one.
        QTRY_VERIFY(harness.logMessages().first().startsWith(QStringLiteral("Tunnel failed for 127.0.0.1:8899: ")));
        QVERIFY(harness.logMessages().at(1).startsWith(QStringLiteral("Tunnel error: Failed to connect to ")));
        QCOMPARE(harness.client.activeSession()->connectedDevice(), std::nullopt);
        QVERIFY(!harness.client.hasOpenTunnel());
    }

    void deviceThatNeverAnswersTimesOut()
    {
        UnansweringListener listener;
        // A port of 0 means that the listener could not be set up.
        QVERIFY(listener.port() != 0);
        BrokerClientHarness harness; // a 500 ms connect time-out
        QVERIFY(approve(harness));
        harness.devicePort = listener.port();
        harness.broker.send(tunnelOpen());
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.error")));
        QCOMPARE(lastError(harness), QStringLiteral("Failed to connect to 127.0.0.1:8899: Connection timed out"));
        QTRY_VERIFY(harness.logMessages().first().startsWith(QStringLiteral("Tunnel failed for 127.0.0.1:8899: ")));
        QVERIFY(!harness.client.hasOpenTunnel());
    }

    void brokerCloseNamesItsReason_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("expected");
        QTest::newRow("with reason") << QByteArray(R"({"type":"tunnel.close","reason":"engineer_left"})") << "engineer_left";
        QTest::newRow("without reason") << QByteArray(R"({"type":"tunnel.close"})") << "remote_closed";
    }

    void brokerCloseNamesItsReason()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, expected);
        BrokerClientHarness harness;
        QVERIFY(approve(harness));
        // No tunnel is open yet, so this close must go unanswered.
        harness.broker.send(Json::parse(message.toStdString()));
        // An absence can be checked only once the close has been handled; delivering a later
        // message establishes that.
        QVERIFY(harness.deliver(jsonObject({{"type", "marker"}})));
        QVERIFY(harness.broker.receivedOfType(QStringLiteral("tunnel.closed")).isEmpty());

        QVERIFY(open(harness));
        harness.broker.send(Json::parse(message.toStdString()));
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.closed")));
        // When the broker gives no reason, the agent supplies remote_closed.
        QCOMPARE(text(harness.broker.receivedOfType(QStringLiteral("tunnel.closed")).first(), "reason"), expected);
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Tunnel closed: ") + expected);
    }

    void endSessionClosesTunnelThenSessionThenConnection()
    {
        BrokerClientHarness harness;
        QVERIFY(approve(harness));
        QVERIFY(open(harness));
        // Runs the event loop until the coroutine has finished, so the messages can travel while
        // the test waits here.
        QCoro::waitFor(harness.client.endSession());
        QVERIFY(harness.broker.waitForAgentDisconnected());

        const QStringList types = harness.broker.receivedTypes();
        // The tunnel is reported closed before the session it belongs to, and nothing follows the
        // end of the session.
        QCOMPARE(types.mid(types.size() - 2), (QStringList{"tunnel.closed", "session.ended"}));
        QCOMPARE(text(harness.broker.receivedOfType(QStringLiteral("tunnel.closed")).first(), "reason"),
                 QStringLiteral("ended_by_customer"));
        const Json ended = harness.broker.receivedOfType(QStringLiteral("session.ended")).first();
        QCOMPARE(keysOf(ended), (QStringList{"type", "agentId", "sessionId", "reason"}));
        QCOMPARE(text(ended, "reason"), QStringLiteral("ended_by_customer"));
        QVERIFY(!types.contains(QStringLiteral("agent.disconnecting")));
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::disconnected);
        QCOMPARE(harness.client.accessCode(), std::nullopt);
        QCOMPARE(harness.client.activeSession(), std::nullopt);
        QCOMPARE(harness.client.lastError(), std::nullopt);
        QVERIFY(harness.logMessages().contains(QStringLiteral("Ended session for Ada via Kestrova")));
    }

    void sessionEndingWhileATunnelConnectsDropsTheConnection()
    {
        BrokerClientHarness harness;
        QVERIFY(approve(harness));
        // The delay holds the device connection back long enough for the end of the session to
        // arrive while the tunnel is still being opened.
        harness.deviceDelay = Milliseconds(300);
        const int connectionsBefore = m_simulator.connectionCount();
        harness.broker.send(tunnelOpen());
        // Ending the session before the connect has begun would test a different case.
        QVERIFY(harness.waitForDeviceConnectsBegun(1));
        harness.broker.send(jsonObject({{"type", "session.ended"}}));
        QVERIFY(harness.broker.waitForAgentDisconnected());
        // Whatever the late connection leads to has happened once it is made.
        QVERIFY(harness.waitForDeviceConnectsFinished(1));
        // Gives events queued by the finished connect a turn before the checks for things that
        // must not have happened.
        QCoreApplication::processEvents();

        QVERIFY(harness.broker.receivedOfType(QStringLiteral("tunnel.opened")).isEmpty());
        QVERIFY(!harness.client.hasOpenTunnel());
        QCOMPARE(harness.client.activeSession(), std::nullopt);
        // The connection made after the session ended was not kept.
        QTRY_COMPARE(m_simulator.openConnectionCount(), 0);
        QVERIFY(m_simulator.connectionCount() >= connectionsBefore);
    }

    void aNewerOpenWinsOverOneStillConnecting()
    {
        BrokerClientHarness harness;
        QVERIFY(approve(harness));
        harness.deviceDelay = Milliseconds(300);
        harness.broker.send(tunnelOpen({{"tunnelId", "slow"}}));
        QVERIFY(harness.waitForDeviceConnectsBegun(1));
        // Applies to connects begun from now on. The first has already started with its 300 ms, so
        // the second overtakes it.
        harness.deviceDelay = Milliseconds(0);
        QVERIFY(open(harness, tunnelOpen({{"tunnelId", "fast"}})));
        // The slow connection is made after the fast one; a marker message answered after it shows
        // that everything it led to has reached the broker.
        QVERIFY(harness.waitForDeviceConnectsFinished(2));
        // No tunnel has this id, so the message is sure to be answered with an error, and nothing
        // else in the test causes one.
        harness.broker.send(tunnelData(QStringLiteral("t-none"), QByteArray("marker")));
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.error")));
        const auto opened = harness.broker.receivedOfType(QStringLiteral("tunnel.opened"));
        // The slow connect finished too, but it must not be announced or take the place of the
        // fast tunnel.
        QCOMPARE(opened.size(), 1);
        QCOMPARE(text(opened.first(), "tunnelId"), QStringLiteral("fast"));
        QVERIFY(harness.client.hasOpenTunnel());
    }

private:
    // Returns null when neither spelling is present, which is what an error is expected to carry
    // for an id the request left out.
    static Json valueOr(const Json &json, const char *key, const char *alias)
    {
        const Json *value = aliasedValue(json, key, alias);
        return value ? *value : Json();
    }
};

QTEST_GUILESS_MAIN(TunnelRelayTest)
#include "tunnel_relay_test.moc"
