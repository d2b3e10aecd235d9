#pragma once

#include "core/json_text.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <optional>

class QWebSocket;
class QWebSocketServer;

namespace kestrova {

// The broker of the sandbox on 127.0.0.1, path "/agent", over TLS with a certificate of the test
// authority (BrokerTestAuthority): it authenticates one agent at a time by its Ed25519 signature,
// enrols it with an optional setup code, hands it an access code, and plays the engineer's side of
// a session and its tunnels. Everything the agent sends is checked before it is believed; what
// does not fit is logged and ignored. A new connection becomes the agent's only once it has
// authenticated: until then the agent already in keeps its place.
class LocalBroker : public QObject
{
    Q_OBJECT
public:
    struct Options {
        QStringList setupCodes;                                      // empty: no setup code needed
        std::chrono::milliseconds accessCodeLifetime{std::chrono::minutes(10)};
    };

    explicit LocalBroker(Options options, QObject *parent = nullptr);
    ~LocalBroker() override;

    bool listen(quint16 port = 0); // 127.0.0.1 only
    QUrl url() const;              // wss://127.0.0.1:<port>/agent

    // The agent as the broker sees it.
    bool isAgentConnected() const;
    bool isAgentAuthenticated() const;
    QString agentId() const;
    QString accessCode() const; // 12 letters and digits, "" when none
    QDateTime accessCodeExpiresAt() const;
    QStringList inventoryDeviceIds() const; // from the last agent.register or agent.inventory
    int heartbeatCount() const { return m_heartbeats; }

    // The engineer's side: what the console, the scripted session and the tests call.
    enum class SessionState { none, requested, approved, denied, ended };
    Q_ENUM(SessionState)
    // False with a reason ("No agent is connected", "Access code not recognised", "Access code
    // expired", ...). `mode` is "read_only" (or "readOnly") or "control"; an empty `deviceId` asks
    // for every device of the agent.
    bool requestSession(const QString &accessCode, const QString &engineerName, const QString &companyName,
                        const QString &mode, const QString &deviceId, QString *error);
    SessionState sessionState() const { return m_sessionState; }
    QString sessionId() const { return m_sessionId; }
    QString sessionMode() const { return m_sessionMode; } // wire name from session.approved / session.updated
    QStringList allowedDeviceIds() const { return m_allowedDeviceIds; }
    bool openTunnel(const QString &deviceId, QString *error); // tunnel.open
    bool isTunnelOpen() const;                                // after tunnel.opened, until tunnel.closed/error
    QString tunnelId() const { return m_tunnelId; }
    void sendToDevice(const QByteArray &bytes); // tunnel.data (base64)
    void closeTunnel();                         // tunnel.close
    void endSession();                          // session.ended from the broker
    void cancelSession();                       // session.cancelled
    // broker.error "... removed by an administrator", or a close with 1008 "agent removed".
    void removeAgent(bool byClose);

signals:
    void logged(const QString &line); // one line per message sent or received (secrets never logged)
    void changed();                   // any state above changed
    void deviceBytes(const QByteArray &bytes);   // decoded tunnel.data from the agent
    void tunnelError(const QString &message);    // tunnel.error from the agent

private:
    enum class TunnelState { none, opening, open };

    // What a connection said of itself before it authenticated.
    struct Handshake {
        QString agentId;
        QString publicKey;
        std::optional<QString> setupCode;
        QString challenge;
        QString issuedAt;
    };

    void acceptConnection();
    void dropConnection();
    void handleText(QWebSocket *connection, const QString &text);
    void handleBinary(QWebSocket *connection, const QByteArray &bytes);
    void handleMessage(QWebSocket *connection, const Json &message);
    bool fromThisAgent(const Json &message, const QString &type);
    void handleHello(QWebSocket *connection, const Json &hello);
    void handleAuthenticate(QWebSocket *connection, const Json &authenticate);
    bool acceptSetupCode(QWebSocket *connection, const Handshake &handshake);
    void admitAgent(QWebSocket *connection, const Handshake &handshake);
    void handleInventory(const QString &type, const Json &message);
    void handleSessionAnswer(const QString &type, const Json &message);
    void handleTunnelMessage(const QString &type, const Json &message);
    void issueAccessCode();
    void expireAccessCode();
    void forgetAccessCode();
    void refuse(QWebSocket *connection, const QString &message, const QString &closeReason);
    void send(Json message); // to the agent
    void sendTo(QWebSocket *connection, Json message);
    void log(const QString &direction, const Json &message);
    void note(const QString &line);
    void resetAgent();
    void resetSession(SessionState state);

    Options m_options;
    QWebSocketServer *m_server = nullptr;
    QPointer<QWebSocket> m_connection;       // the authenticated agent's
    QHash<QWebSocket *, Handshake> m_handshakes; // every open connection's

    // The connection's agent.
    QString m_helloAgentId;
    QString m_helloPublicKey;
    bool m_authenticated = false;
    QSet<QString> m_enrolledKeys; // public keys that passed the setup code once
    QStringList m_inventory;
    int m_heartbeats = 0;

    // The access code of the connection; codes that ran out stay known as expired.
    QString m_accessCode;
    QDateTime m_accessCodeExpiresAt;
    QSet<QString> m_expiredCodes;
    QTimer m_accessCodeTimer;

    // The engineer's session and its tunnel.
    SessionState m_sessionState = SessionState::none;
    QString m_sessionId;
    QString m_sessionMode;
    QStringList m_allowedDeviceIds;
    QString m_tunnelId;
    TunnelState m_tunnelState = TunnelState::none;
    int m_sequence = 0;
};

} // namespace kestrova
