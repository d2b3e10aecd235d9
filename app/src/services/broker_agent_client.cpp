/*
 * Puts the broker connection and the engineer sessions on it behind one object, builds both and
 * passes calls on to the one concerned. The constructor fills in whatever the caller left empty,
 * makes the connection first because the sessions work through it, and joins the change signals of
 * both into one notification. The two default connectors at the end open the real sockets, to the
 * broker and to a device, with the time limits from the settings.
 */
#include "services/broker_agent_client.h"

#include "core/certificate_problems.h"
#include "core/socket_awaitables.h"

#include <QTcpSocket>
#include <QWebSocket>

namespace kestrova {

BrokerAgentClient::BrokerAgentClient(DevicesProvider devicesProvider, AgentSettings settings, Connector connector,
                                     DeviceConnector deviceConnector,
                                     std::shared_ptr<AgentIdentityService> identityService,
                                     std::unique_ptr<SessionRecorder> recorder, QObject *parent)
    : ChangeNotifier(parent), m_recorder(recorder.release())
{
    // A child, so that it goes after the sessions, which write to it to their last event.
    if (m_recorder)
        m_recorder->setParent(this);
    // The connection calls the provider without asking whether it is set, so an empty list stands
    // in for a missing one.
    if (!devicesProvider)
        devicesProvider = [] { return AgentDeviceList(); };
    if (!connector) {
        const Milliseconds timeout = settings.brokerOpenTimeout;
        // Captures copies of what it needs from the settings, since it is called long after this
        // constructor has returned.
        connector = [timeout, authorities = settings.brokerCaCertificates](QWebSocket *socket, QUrl url) {
            return defaultConnector(socket, std::move(url), timeout, authorities);
        };
    }
    if (!deviceConnector) {
        const Milliseconds timeout = settings.tunnelConnectTimeout;
        deviceConnector = [timeout](QString host, quint16 port) {
            return defaultDeviceConnector(std::move(host), port, timeout);
        };
    }
    if (!identityService)
        identityService = std::make_shared<AgentIdentityService>();
    // The provider is copied here and moved only on the next statement; moving it here already
    // would leave the sessions without one.
    m_connection = new BrokerConnection(devicesProvider, settings, std::move(connector), std::move(identityService), this);
    m_sessions = new EngineerSessions(m_connection, std::move(devicesProvider), settings, std::move(deviceConnector),
                                      m_recorder, this);
    QObject::connect(m_connection, &BrokerConnection::changed, this, &BrokerAgentClient::notifyListeners);
    QObject::connect(m_sessions, &EngineerSessions::changed, this, &BrokerAgentClient::notifyListeners);
}

BrokerAgentClient::~BrokerAgentClient()
{
    // The sessions' tunnel may still speak through the connection as it goes.
    delete m_sessions;
    // Deleting a child takes it off its parent's list, so QObject's destructor does not free it a
    // second time.
    delete m_connection;
}

QCoro::Task<> BrokerAgentClient::connectToBroker(QString brokerUrl, QString setupCode)
{
    // Hands on the connection's own task, so no second coroutine is needed here.
    return m_connection->connectToBroker(std::move(brokerUrl), std::move(setupCode));
}

QCoro::Task<> BrokerAgentClient::disconnectFromBroker(bool sendClose, bool notify)
{
    return m_connection->disconnectFromBroker(sendClose, notify);
}

void BrokerAgentClient::sendInventory()
{
    m_connection->sendInventory();
}

void BrokerAgentClient::clearForcedDisconnectNotice()
{
    m_connection->clearForcedDisconnectNotice();
}

void BrokerAgentClient::clearSetupCodeRejectedNotice()
{
    m_connection->clearSetupCodeRejectedNotice();
}

void BrokerAgentClient::dispose()
{
    markDisposed();
    // Sends the broker a goodbye and closes the socket without a final change signal. The closing
    // goes on in a task that is not awaited here.
    m_connection->dispose();
}

void BrokerAgentClient::approvePending(bool grantWriteAccess)
{
    m_sessions->approvePending(grantWriteAccess);
}

void BrokerAgentClient::approvePending(bool grantWriteAccess, quint64 requestSerial)
{
    m_sessions->approvePending(grantWriteAccess, requestSerial);
}

void BrokerAgentClient::denyPending()
{
    m_sessions->denyPending();
}

void BrokerAgentClient::denyPending(quint64 requestSerial)
{
    m_sessions->denyPending(requestSerial);
}

void BrokerAgentClient::setWriteAccess(bool allow)
{
    m_sessions->setWriteAccess(allow);
}

QCoro::Task<> BrokerAgentClient::endSession()
{
    return m_sessions->endSession();
}

// An empty answer means the socket is open; a text is the reason it is not, which the connection
// shows as its last error. The socket stays the caller's in both cases.
QCoro::Task<std::optional<QString>> BrokerAgentClient::defaultConnector(QWebSocket *socket, QUrl url,
                                                                        Milliseconds openTimeout,
                                                                        QList<QSslCertificate> extraAuthorities)
{
    // Certificate checks stay at Qt's defaults: a wss broker must present a valid certificate.
    // Extra authorities only add trust, for this socket alone.
    socket->setSslConfiguration(CertificateProblems::trusting(socket->sslConfiguration(), extraAuthorities));
    // Set up before the opening starts, so that it is there during the handshake. The host is read
    // here because the next statement moves the URL away.
    const CertificateProblemWatch watch(socket, url.host());
    co_return watch.explain(co_await openWebSocket(socket, std::move(url), openTimeout));
}

QCoro::Task<Outcome<QTcpSocket *>> BrokerAgentClient::defaultDeviceConnector(QString host, quint16 port,
                                                                            Milliseconds connectTimeout)
{
    // Has no parent: on success the caller takes it over, on failure it is freed below.
    auto *socket = new QTcpSocket();
    const std::optional<QString> error = co_await connectSocket(socket, std::move(host), port, connectTimeout);
    if (error) {
        // Freed later rather than at once, as this coroutine may have been resumed from one of the
        // socket's own signals.
        socket->deleteLater();
        co_return Outcome<QTcpSocket *>::failure(*error);
    }
    // Modbus exchanges are small request/response pairs: send each at once.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    co_return socket;
}

} // namespace kestrova
