/*
 * Plays the broker in the agent protocol on a TLS WebSocket server bound to this machine, and
 * offers the engineer's side as plain calls. Incoming text passes a nesting check, the parser and
 * the log before handleMessage routes it by type. A connection goes through hello, challenge and
 * signed answer with its state in m_handshakes; only admission makes it m_connection, the one
 * agent whose other messages count. Registration brings the inventory and an access code, which
 * requestSession needs; openTunnel needs the agent's approval, and sendToDevice its tunnel.opened.
 * Session and tunnel states share resetSession, so a session never ends with its tunnel left open.
 */
#include "local_broker.h"

#include "agent_signature_check.h"
#include "broker_test_authority.h"
#include "core/wire_time.h"

#include <QStringDecoder>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <sodium.h>

namespace kestrova {

namespace {

// Letters and digits that cannot be mistaken for one another when read out over the phone.
constexpr char accessCodeAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr int accessCodeLength = 12;
// Far above any tunnel chunk, far below what would hurt the sandbox.
constexpr qint64 maxAgentMessageSize = 8 * 1024 * 1024;
// The agent's messages nest four deep (a registration's devices and their identities). Deeper
// ones are refused before they are parsed: copying or writing a value recurses once per level,
// and a message nested 500,000 deep would end the sandbox.
constexpr int maxAgentNesting = 32;
// Longer texts (tunnel data above all) are cut in the log.
constexpr qsizetype maxLoggedText = 160;
const QString maskedSecret = QStringLiteral("(hidden)");

// Reads a member as text and treats a missing member, a member of another type and a message that
// is no object alike: all give an empty string. Callers can therefore compare or test isEmpty()
// without checking the shape of what the agent sent.
QString textAt(const Json &message, const char *key)
{
    if (!message.is_object())
        return {};
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? fromStd(found->get<std::string>()) : QString();
}

// Tells an empty text from an absent one, which textAt cannot. The message must be an object or
// other valid value; handleHello uses this to leave the optional setup code unset when none was
// sent.
bool isTextAt(const Json &message, const char *key)
{
    const auto found = message.find(key);
    return found != message.end() && found->is_string();
}

// Draws each character with libsodium's randombytes_uniform, which has no modulo bias. The array's
// size counts the terminating zero, so one is subtracted: 31 characters give indexes 0 to 30, and
// twelve draws give about 7.9e17 possible codes. sodium_init() must have run first, as the
// constructor ensures.
QString newAccessCode()
{
    QString code;
    for (int i = 0; i < accessCodeLength; ++i)
        code.append(QLatin1Char(accessCodeAlphabet[randombytes_uniform(sizeof accessCodeAlphabet - 1)]));
    return code;
}

// What an engineer typed: the code as the agent shows it, in groups, in any letter case.
QString normalisedAccessCode(QString typed)
{
    // "abcd-efgh jkmn" becomes "ABCDEFGHJKMN". The alphabet holds capitals and digits only, so
    // raising the case cannot turn one issued code into another.
    typed.remove(QLatin1Char(' ')).remove(QLatin1Char('-'));
    return typed.toUpper();
}

// Whether the JSON text opens more than `limit` arrays or objects inside one another, counting
// only brackets outside strings. Malformed text is left to the parser.
bool nestsDeeperThan(QStringView text, int limit)
{
    // For {"a":[[1]]} the depth reaches 3, so a limit of 2 answers true at the third bracket and a
    // limit of 3 answers false. In {"a":"[[["} the brackets sit inside a string and the depth
    // stays at 1.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const QChar c : text) {
        // Inside a string only its end matters. A backslash shields exactly the next character, so
        // \" does not close the string, while in \\" the second backslash is the shielded one and
        // the quote does close it.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == u'\\')
                escaped = true;
            else if (c == u'"')
                inString = false;
        } else if (c == u'"') {
            inString = true;
        } else if (c == u'[' || c == u'{') {
            // Stopping at the first bracket past the limit also bounds the work on a very deep
            // text.
            if (++depth > limit)
                return true;
        } else if (c == u']' || c == u'}') {
            --depth;
        }
    }
    return false;
}

// Compares two secrets without revealing through the time taken where they first differ. The sizes
// are compared first because sodium_memcmp reads the same number of bytes from both sides; the
// length itself is not hidden by this.
bool sameSecret(const QString &a, const QString &b)
{
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    return left.size() == right.size() && sodium_memcmp(left.constData(), right.constData(), size_t(left.size())) == 0;
}

// A copy for the log: secrets masked, long texts cut. The access code counts as one: the
// engineer must hear it from the customer, not read it in the broker's log.
Json loggable(Json message)
{
    // The value is replaced but the key stays, so the log still shows that a secret was part of
    // the message. The parameter is a copy, which leaves the message being sent or handled
    // unchanged.
    for (const char *secret : {"signature", "setupCode", "accessCode", "access_code"}) {
        if (message.contains(secret))
            message[secret] = toStd(maskedSecret);
    }
    for (Json &value : message) {
        if (!value.is_string() || value.get_ref<const std::string &>().size() <= size_t(maxLoggedText))
            continue;
        const std::string text = value.get<std::string>();
        value = text.substr(0, size_t(maxLoggedText)) + "... (" + std::to_string(text.size()) + " characters)";
    }
    return message;
}

} // namespace

// Sets up TLS, the origin check and the expiry timer, but opens no port; that waits for listen().
LocalBroker::LocalBroker(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_server(new QWebSocketServer(QStringLiteral("kestrova-sandbox-broker"), QWebSocketServer::SecureMode, this))
{
    // Must come before any access code is drawn or secret compared. A negative result means
    // failure; 1 only says that the library was already initialised, so it is no error.
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
    m_server->setSslConfiguration(BrokerTestAuthority::serverConfiguration(BrokerTestAuthority::Leaf::trusted));
    connect(m_server, &QWebSocketServer::newConnection, this, &LocalBroker::acceptConnection);
    // A web page in a browser on this machine always names its origin; the agent never does.
    connect(m_server, &QWebSocketServer::originAuthenticationRequired, this,
            [](QWebSocketCorsAuthenticator *authenticator) { authenticator->setAllowed(authenticator->origin().isEmpty()); });
    // Each issued code starts the timer afresh, so it fires once per code. An active timer also
    // serves handleInventory as the sign that a code is current.
    m_accessCodeTimer.setSingleShot(true);
    // The timer alone decides when a code stops working; requestSession does not look at the
    // clock. Qt's default coarse timers may be some percent off, which would let the code's real
    // end drift from the expiry time told to the agent.
    m_accessCodeTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_accessCodeTimer, &QTimer::timeout, this, &LocalBroker::expireAccessCode);
}

LocalBroker::~LocalBroker()
{
    if (m_connection) {
        // Aborting can emit disconnected, whose handler would call dropConnection and emit signals
        // from an object already being destroyed. Cutting the connections first prevents that.
        m_connection->disconnect(this);
        m_connection->abort();
    }
}

bool LocalBroker::listen(quint16 port)
{
    return m_server->listen(QHostAddress::LocalHost, port);
}

QUrl LocalBroker::url() const
{
    // The port is asked of the server, not remembered from listen(), so the address is also right
    // when port 0 let the system choose one.
    return QUrl(QStringLiteral("wss://127.0.0.1:%1/agent").arg(m_server->serverPort()));
}

bool LocalBroker::isAgentConnected() const
{
    // Asks for the connected state and not just for a socket, because a socket that is closing
    // still exists for a while but can no longer carry messages.
    return m_connection && m_connection->state() == QAbstractSocket::ConnectedState;
}

bool LocalBroker::isAgentAuthenticated() const
{
    return isAgentConnected() && m_authenticated;
}

QString LocalBroker::agentId() const
{
    return m_helloAgentId;
}

QString LocalBroker::accessCode() const
{
    return m_accessCode;
}

QDateTime LocalBroker::accessCodeExpiresAt() const
{
    return m_accessCodeExpiresAt;
}

QStringList LocalBroker::inventoryDeviceIds() const
{
    return m_inventory;
}

bool LocalBroker::isTunnelOpen() const
{
    return m_tunnelState == TunnelState::open;
}

// ---- The connection -------------------------------------------------------------------------

void LocalBroker::acceptConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied until it
    // returns null.
    while (QWebSocket *connection = m_server->nextPendingConnection()) {
        // The server hands out the socket as its own child. From here the broker owns it, and the
        // disconnected handler deletes it earlier through deleteLater.
        connection->setParent(this);
        if (connection->requestUrl().path() != QLatin1String("/agent")) {
            note(QStringLiteral("Refused a connection to %1").arg(connection->requestUrl().path()));
            connection->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
            connect(connection, &QWebSocket::disconnected, connection, &QObject::deleteLater);
            continue;
        }
        // The blank entry marks a connection that has not said hello. It holds the handshake's
        // state until the socket disconnects or another agent's admission replaces it.
        m_handshakes.insert(connection, {});
        connection->setMaxAllowedIncomingMessageSize(maxAgentMessageSize);
        connect(connection, &QWebSocket::textMessageReceived, this,
                [this, connection](const QString &text) { handleText(connection, text); });
        connect(connection, &QWebSocket::binaryMessageReceived, this,
                [this, connection](const QByteArray &bytes) { handleBinary(connection, bytes); });
        // Several sockets can be open while one is still proving its key. Only the end of the
        // admitted one resets the agent; a failed or abandoned handshake just loses its entry.
        connect(connection, &QWebSocket::disconnected, this, [this, connection] {
            connection->deleteLater();
            m_handshakes.remove(connection);
            if (connection == m_connection)
                dropConnection();
        });
        note(QStringLiteral("Agent connected from %1").arg(connection->peerAddress().toString()));
        emit changed();
    }
}

void LocalBroker::dropConnection()
{
    note(QStringLiteral("Agent connection closed (%1 %2)")
             .arg(int(m_connection ? m_connection->closeCode() : QWebSocketProtocol::CloseCodeAbnormalDisconnection))
             .arg(m_connection ? m_connection->closeReason() : QString()));
    // Cleared before resetAgent and the signal, so that whoever reacts to changed() already sees
    // the agent as disconnected.
    m_connection = nullptr;
    resetAgent();
    emit changed();
}

// Forgets what belongs to one admitted agent. Enrolled keys and expired codes are kept on purpose
// of the rules elsewhere: a known key may return without a setup code, and an old code is still
// reported as expired.
void LocalBroker::resetAgent()
{
    m_helloAgentId.clear();
    m_helloPublicKey.clear();
    m_authenticated = false;
    m_inventory.clear();
    m_heartbeats = 0;
    forgetAccessCode();
    // Only a session still pending or running becomes ended; one already denied keeps that state.
    if (m_sessionState == SessionState::requested || m_sessionState == SessionState::approved)
        resetSession(SessionState::ended);
}

// ---- Receiving ------------------------------------------------------------------------------

void LocalBroker::handleText(QWebSocket *connection, const QString &text)
{
    if (nestsDeeperThan(text, maxAgentNesting)) {
        note(QStringLiteral("Ignored a message from the agent nested deeper than %1 levels (%2 characters)")
                 .arg(maxAgentNesting)
                 .arg(text.size()));
        return;
    }
    // The last argument turns off exceptions, so malformed text comes back as a discarded value,
    // which the next check catches.
    const Json message = Json::parse(text.toStdString(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        note(QStringLiteral("Ignored a message from the agent that is not a JSON object (%1 characters)").arg(text.size()));
        return;
    }
    handleMessage(connection, message);
}

void LocalBroker::handleBinary(QWebSocket *connection, const QByteArray &bytes)
{
    // Each binary message is a whole text, so no decoder state may carry over from one call to the
    // next.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() only returns a deferred conversion; storing it in a QString runs it. With auto
    // here, hasError() would be asked before a single byte had been decoded.
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        note(QStringLiteral("Ignored a binary message from the agent that is not UTF-8 (%1 bytes)").arg(bytes.size()));
        return;
    }
    handleText(connection, text);
}

// Routes by type, and the order of the tests is the access rule: the two handshake messages come
// first because they lead to authentication, then everything from a connection that is not the
// admitted one is dropped, then everything that names another agent. Handlers below these tests
// may rely on both.
void LocalBroker::handleMessage(QWebSocket *connection, const Json &message)
{
    log(QStringLiteral("<-"), message);
    const QString type = textAt(message, "type");
    if (type == QLatin1String("agent.hello"))
        handleHello(connection, message);
    else if (type == QLatin1String("agent.authenticate"))
        handleAuthenticate(connection, message);
    else if (!m_authenticated || connection != m_connection)
        note(QStringLiteral("Ignored \"%1\" from an agent that is not authenticated").arg(type));
    else if (!fromThisAgent(message, type))
        return;
    else if (type == QLatin1String("agent.register") || type == QLatin1String("agent.inventory"))
        handleInventory(type, message);
    else if (type == QLatin1String("agent.heartbeat"))
        ++m_heartbeats;
    else if (type == QLatin1String("agent.disconnecting"))
        note(QStringLiteral("The agent is disconnecting"));
    else if (type.startsWith(QLatin1String("session.")))
        handleSessionAnswer(type, message);
    else if (type.startsWith(QLatin1String("tunnel.")))
        handleTunnelMessage(type, message);
    else
        note(QStringLiteral("Ignored unknown message type \"%1\"").arg(type));
    emit changed();
}

// Every message after authentication names the agent it comes from; it must be this one.
bool LocalBroker::fromThisAgent(const Json &message, const QString &type)
{
    if (textAt(message, "agentId") == m_helloAgentId)
        return true;
    note(QStringLiteral("Ignored \"%1\" for another agent id").arg(type));
    return false;
}

void LocalBroker::handleHello(QWebSocket *connection, const Json &hello)
{
    // A filled agentId marks an accepted hello, which is why an empty one is refused below. It
    // stays filled after authentication, so a connection can present one identity in its lifetime.
    Handshake &handshake = m_handshakes[connection];
    if (!handshake.agentId.isEmpty()) {
        note(QStringLiteral("Ignored a second agent.hello on the same connection"));
        return;
    }
    const QString agentId = textAt(hello, "agentId");
    const QString publicKey = textAt(hello, "publicKey");
    const auto fingerprint = AgentSignatureCheck::fingerprintOf(publicKey);
    // A missing version reads as null and fails the comparison. The fingerprint is tested before
    // it is dereferenced, since a key that cannot be used yields none.
    const bool valid = hello.value("protocolVersion", Json()) == Json(1) && textAt(hello, "keyAlgorithm") == "ed25519"
                       && !agentId.isEmpty() && fingerprint && textAt(hello, "keyFingerprint") == *fingerprint;
    if (!valid) {
        refuse(connection, QStringLiteral("Agent hello was not accepted: protocol, key or fingerprint is invalid"),
               QStringLiteral("invalid hello"));
        return;
    }
    handshake.agentId = agentId;
    handshake.publicKey = publicKey;
    if (isTextAt(hello, "setupCode"))
        handshake.setupCode = textAt(hello, "setupCode");
    handshake.challenge = AgentSignatureCheck::newChallenge();
    // Kept as the text that was sent, because the signature covers it and the answer must repeat
    // it character for character; formatting the time again could give another text.
    handshake.issuedAt = toWireTime(QDateTime::currentDateTimeUtc());
    sendTo(connection, Json{{"type", "broker.challenge"},
                            {"challenge", toStd(handshake.challenge)},
                            {"issuedAt", toStd(handshake.issuedAt)}});
}

void LocalBroker::handleAuthenticate(QWebSocket *connection, const Json &answer)
{
    Handshake &handshake = m_handshakes[connection];
    // Empty both before a valid hello and after the first answer, so this one test covers an
    // answer that comes too early and one that is repeated.
    if (handshake.challenge.isEmpty()) {
        note(QStringLiteral("Ignored agent.authenticate without an open challenge"));
        return;
    }
    // The challenge is spent by its first answer, right or wrong.
    const QString challenge = std::exchange(handshake.challenge, QString());
    // Built from what the broker stored and issued, not from the fields of the answer, so the
    // signature has to cover this connection's own challenge.
    const QByteArray canonical =
        AgentSignatureCheck::canonicalText(handshake.agentId, handshake.publicKey, challenge, handshake.issuedAt);
    // The cheap comparisons run first, and the signature is only checked when each repeated field
    // matches the stored one.
    const bool verified =
        textAt(answer, "agentId") == handshake.agentId && textAt(answer, "publicKey") == handshake.publicKey
        && textAt(answer, "challenge") == challenge && textAt(answer, "issuedAt") == handshake.issuedAt
        && AgentSignatureCheck::verifySignature(handshake.publicKey, canonical, textAt(answer, "signature"));
    if (!verified) {
        refuse(connection, QStringLiteral("Agent signature was not accepted"), QStringLiteral("authentication failed"));
        return;
    }
    if (!acceptSetupCode(connection, handshake))
        return;
    admitAgent(connection, handshake);
}

// A configured list of setup codes enrols new agents: a key that came with a right code once is
// known from then on and needs none.
bool LocalBroker::acceptSetupCode(QWebSocket *connection, const Handshake &handshake)
{
    // With no codes configured every agent whose signature was verified may enter, and no key is
    // recorded as enrolled.
    if (m_options.setupCodes.isEmpty() || m_enrolledKeys.contains(handshake.publicKey))
        return true;
    const QString given = handshake.setupCode.value_or(QString()).trimmed();
    if (given.isEmpty()) {
        refuse(connection, QStringLiteral("A setup code is required to connect this agent"),
               QStringLiteral("setup code required"));
        return false;
    }
    bool matches = false;
    // Goes through the whole list even after a match, so the time taken does not tell which code
    // was right.
    for (const QString &code : m_options.setupCodes)
        matches |= sameSecret(code, given);
    if (!matches) {
        refuse(connection, QStringLiteral("The setup code was not accepted"), QStringLiteral("setup code not accepted"));
        return false;
    }
    // Reached only after the signature was verified, so a key is enrolled only by an agent that
    // holds its private half.
    m_enrolledKeys.insert(handshake.publicKey);
    return true;
}

// One agent at a time: a connection that has just proved its key takes over from the one before.
void LocalBroker::admitAgent(QWebSocket *connection, const Handshake &handshake)
{
    if (m_connection && m_connection != connection) {
        note(QStringLiteral("A newly authenticated agent connection replaces the open one"));
        QWebSocket *old = m_connection;
        // Without this the old socket's disconnected handler would still be attached to the
        // broker. It is also why the handshake entry is removed and deletion arranged by hand
        // here.
        old->disconnect(this);
        m_handshakes.remove(old);
        old->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("replaced"));
        connect(old, &QWebSocket::disconnected, old, &QObject::deleteLater);
        // Has to run before the new agent's fields are set, since it clears those same fields. It
        // also ends the old agent's session and retires its access code.
        resetAgent();
    }
    m_connection = connection;
    m_helloAgentId = handshake.agentId;
    m_helloPublicKey = handshake.publicKey;
    m_authenticated = true;
    note(QStringLiteral("Agent %1 authenticated").arg(m_helloAgentId));
    send(Json{{"type", "broker.authenticated"}});
}

// Takes both the first registration and later updates. Each valid list replaces the former one as
// a whole, while a message without a list leaves the known inventory as it was.
void LocalBroker::handleInventory(const QString &type, const Json &message)
{
    const auto devices = message.find("devices");
    if (devices == message.end() || !devices->is_array()) {
        note(QStringLiteral("Ignored an inventory without a device list"));
        return;
    }
    QStringList ids;
    for (const Json &device : *devices) {
        // An entry that is not an object also yields an empty id here and is skipped; the rest of
        // the list still counts.
        const QString id = textAt(device, "id");
        if (id.isEmpty()) {
            note(QStringLiteral("Ignored a device without an id in the inventory"));
            continue;
        }
        ids.append(id);
    }
    m_inventory = ids;
    // The customer's code follows the agent's first registration on a connection, so that the
    // engineer who uses it finds the agent's devices known.
    if (type == QLatin1String("agent.register") && !m_accessCodeTimer.isActive())
        issueAccessCode();
}

void LocalBroker::handleSessionAnswer(const QString &type, const Json &message)
{
    // The id alone does not prove that a session is live, because resetSession leaves m_sessionId
    // in place. A late answer to an ended session passes this test and is stopped by the state
    // checks below.
    if (m_sessionId.isEmpty() || textAt(message, "sessionId") != m_sessionId) {
        note(QStringLiteral("Ignored \"%1\" for a session that is not the engineer's").arg(type));
        return;
    }
    const QString mode = textAt(message, "mode");
    // Asked only of approvals and updates; denials and endings carry no mode that matters. An
    // approval with an unknown mode falls through to the last branch and the session stays
    // requested.
    const bool knownMode = mode == QLatin1String("read_only") || mode == QLatin1String("control");
    if (type == QLatin1String("session.approved") && m_sessionState == SessionState::requested && knownMode) {
        QStringList allowed;
        // A missing or wrongly typed list counts as empty, and entries that are not text are
        // skipped. The session is then approved, but openTunnel refuses each device not in the
        // list.
        const Json ids = message.value("allowedDeviceIds", Json::array());
        for (const Json &id : ids.is_array() ? ids : Json::array())
            if (id.is_string())
                allowed.append(fromStd(id.get<std::string>()));
        m_sessionMode = mode;
        m_allowedDeviceIds = allowed;
        m_sessionState = SessionState::approved;
    } else if (type == QLatin1String("session.denied") && m_sessionState == SessionState::requested) {
        resetSession(SessionState::denied);
    } else if (type == QLatin1String("session.updated") && m_sessionState == SessionState::approved && knownMode) {
        m_sessionMode = mode;
    } else if (type == QLatin1String("session.ended")
               && (m_sessionState == SessionState::requested || m_sessionState == SessionState::approved)) {
        resetSession(SessionState::ended);
    } else {
        note(QStringLiteral("Ignored \"%1\": it does not fit the session's state").arg(type));
    }
}

void LocalBroker::handleTunnelMessage(const QString &type, const Json &message)
{
    // Tunnel and session must both match, so an answer that belongs to a tunnel replaced or ended
    // in the meantime cannot change the present one.
    if (m_tunnelState == TunnelState::none || textAt(message, "tunnelId") != m_tunnelId
        || textAt(message, "sessionId") != m_sessionId) {
        note(QStringLiteral("Ignored \"%1\" for a tunnel that is not open").arg(type));
        return;
    }
    if (type == QLatin1String("tunnel.opened") && m_tunnelState == TunnelState::opening
        && m_allowedDeviceIds.contains(textAt(message, "deviceId"))) {
        m_tunnelState = TunnelState::open;
    } else if (type == QLatin1String("tunnel.data") && m_tunnelState == TunnelState::open) {
        // By default Qt skips characters that are not base64 and would pass on altered bytes; with
        // this flag the whole chunk is rejected.
        const auto bytes = QByteArray::fromBase64Encoding(textAt(message, "data").toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
        if (!bytes)
            note(QStringLiteral("Ignored tunnel data that is not base64"));
        else
            emit deviceBytes(bytes.decoded);
    } else if (type == QLatin1String("tunnel.error")) {
        // A refused or failed opening leaves no tunnel; a blocked write leaves it open.
        if (m_tunnelState == TunnelState::opening)
            m_tunnelState = TunnelState::none;
        emit tunnelError(textAt(message, "message"));
    } else if (type == QLatin1String("tunnel.closed")) {
        m_tunnelState = TunnelState::none;
    } else {
        note(QStringLiteral("Ignored \"%1\": it does not fit the tunnel's state").arg(type));
    }
}

// ---- Access codes ---------------------------------------------------------------------------

void LocalBroker::issueAccessCode()
{
    m_accessCode = newAccessCode();
    // The raw count goes into addMSecs, so the lifetime option has to stay in milliseconds. The
    // same value starts the timer, which keeps the announced and the real expiry together.
    m_accessCodeExpiresAt = QDateTime::currentDateTimeUtc().addMSecs(m_options.accessCodeLifetime.count());
    m_accessCodeTimer.start(m_options.accessCodeLifetime);
    send(Json{{"type", "broker.accessCode"},
              {"accessCode", toStd(m_accessCode)},
              {"expiresAt", toStd(toWireTime(m_accessCodeExpiresAt))}});
}

// An expired code stays known as expired; while the agent waits for an engineer it gets a new one.
void LocalBroker::expireAccessCode()
{
    if (m_accessCode.isEmpty())
        return;
    m_expiredCodes.insert(m_accessCode);
    m_accessCode.clear();
    m_accessCodeExpiresAt = {};
    note(QStringLiteral("The access code expired"));
    // During a requested or approved session no replacement is issued, and the session itself goes
    // on after its code has expired.
    const bool waitingForEngineer =
        m_sessionState != SessionState::requested && m_sessionState != SessionState::approved;
    if (isAgentAuthenticated() && waitingForEngineer)
        issueAccessCode();
    emit changed();
}

// Retires the code when its agent goes, without issuing another. Stopping the timer lets the next
// agent.register issue a new one.
void LocalBroker::forgetAccessCode()
{
    m_accessCodeTimer.stop();
    if (!m_accessCode.isEmpty())
        m_expiredCodes.insert(m_accessCode);
    m_accessCode.clear();
    m_accessCodeExpiresAt = {};
}

// ---- The engineer's side --------------------------------------------------------------------

bool LocalBroker::requestSession(const QString &accessCode, const QString &engineerName, const QString &companyName,
                                 const QString &mode, const QString &deviceId, QString *error)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    // Normalised before both lookups below, since m_expiredCodes and m_accessCode hold codes
    // without separators.
    const QString code = normalisedAccessCode(accessCode);
    if (!isAgentAuthenticated())
        return fail(QStringLiteral("No agent is connected"));
    // Asked before the comparison with the current code, so that an engineer with an old code
    // hears that it expired and not that it is unknown.
    if (m_expiredCodes.contains(code))
        return fail(QStringLiteral("Access code expired"));
    if (m_accessCode.isEmpty() || !sameSecret(code, m_accessCode))
        return fail(QStringLiteral("Access code not recognised"));
    // Only an approved session blocks a new one. A request still waiting for its answer is
    // replaced, and answers to it no longer match m_sessionId.
    if (m_sessionState == SessionState::approved)
        return fail(QStringLiteral("A session is already running"));
    // Callers write "readOnly" where the wire has "read_only"; "control" is the same in both.
    const QString wireMode = mode == QLatin1String("readOnly") ? QStringLiteral("read_only") : mode;
    if (wireMode != QLatin1String("read_only") && wireMode != QLatin1String("control"))
        return fail(QStringLiteral("Unknown mode \"%1\"").arg(mode));
    if (!deviceId.isEmpty() && !m_inventory.contains(deviceId))
        return fail(QStringLiteral("Device %1 is not in the agent's inventory").arg(deviceId));

    // Clears the mode, devices and tunnel of the session before, so nothing approved earlier
    // carries over into this request.
    resetSession(SessionState::requested);
    // Sessions and tunnels share one counter that is not reset with the agent: a first session and
    // its tunnel are session-1 and tunnel-2, and the next session is session-3.
    m_sessionId = QStringLiteral("session-%1").arg(++m_sequence);
    Json request{{"type", "session.request"},
                 {"sessionId", toStd(m_sessionId)},
                 {"engineerName", toStd(engineerName.trimmed())},
                 {"companyName", toStd(companyName.trimmed())}};
    if (!deviceId.isEmpty())
        request["deviceId"] = toStd(deviceId);
    request["mode"] = toStd(wireMode);
    request["requestedAt"] = toStd(toWireTime(QDateTime::currentDateTimeUtc()));
    send(request);
    emit changed();
    return true;
}

// Success means only that the request went out. The tunnel carries data once tunnel.opened has
// moved the state from opening to open.
bool LocalBroker::openTunnel(const QString &deviceId, QString *error)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (m_sessionState != SessionState::approved || !isAgentAuthenticated())
        return fail(QStringLiteral("No approved session"));
    if (!m_allowedDeviceIds.contains(deviceId))
        return fail(QStringLiteral("Device %1 was not approved").arg(deviceId));
    m_tunnelId = QStringLiteral("tunnel-%1").arg(++m_sequence);
    m_tunnelState = TunnelState::opening;
    send(Json{{"type", "tunnel.open"},
              {"sessionId", toStd(m_sessionId)},
              {"tunnelId", toStd(m_tunnelId)},
              {"deviceId", toStd(deviceId)}});
    emit changed();
    return true;
}

void LocalBroker::sendToDevice(const QByteArray &bytes)
{
    if (!isTunnelOpen()) {
        note(QStringLiteral("No open tunnel: %1 bytes not sent").arg(bytes.size()));
        return;
    }
    send(Json{{"type", "tunnel.data"},
              {"sessionId", toStd(m_sessionId)},
              {"tunnelId", toStd(m_tunnelId)},
              {"data", bytes.toBase64().toStdString()}});
}

// Asks the agent to close and leaves the state alone; it becomes none when tunnel.closed arrives,
// so data still on its way is delivered until then.
void LocalBroker::closeTunnel()
{
    if (m_tunnelState == TunnelState::none)
        return;
    send(Json{{"type", "tunnel.close"},
              {"sessionId", toStd(m_sessionId)},
              {"tunnelId", toStd(m_tunnelId)},
              {"reason", "closed_by_engineer"}});
}

void LocalBroker::endSession()
{
    if (m_sessionState != SessionState::approved)
        return;
    send(Json{{"type", "session.ended"}, {"sessionId", toStd(m_sessionId)}, {"reason", "ended_by_engineer"}});
    resetSession(SessionState::ended);
    emit changed();
}

// Unlike endSession, this also withdraws a request the agent has not answered yet, and it tells
// the agent with a message type of its own.
void LocalBroker::cancelSession()
{
    if (m_sessionState != SessionState::requested && m_sessionState != SessionState::approved)
        return;
    send(Json{{"type", "session.cancelled"}, {"sessionId", toStd(m_sessionId)}, {"reason", "cancelled_by_engineer"}});
    resetSession(SessionState::ended);
    emit changed();
}

void LocalBroker::removeAgent(bool byClose)
{
    if (!m_connection)
        return;
    // Must precede resetAgent, which clears the public key. Where setup codes are configured, the
    // agent then needs one again to return.
    m_enrolledKeys.remove(m_helloPublicKey);
    if (byClose) {
        note(QStringLiteral("Removing the agent by closing its connection"));
        m_connection->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("agent removed"));
    } else {
        // The socket stays open here, but its hello and challenge are used up, so the agent can
        // authenticate again only over a new connection.
        send(Json{{"type", "broker.error"}, {"message", "This agent has been removed by an administrator."}});
    }
    // Whatever the agent does next, the broker no longer trusts the connection.
    resetAgent();
    emit changed();
}

// The one place where a session's state changes together with all that depends on it. m_sessionId
// is kept, so the state and not the id says whether a session is live.
void LocalBroker::resetSession(SessionState state)
{
    m_sessionState = state;
    m_sessionMode.clear();
    m_allowedDeviceIds.clear();
    m_tunnelId.clear();
    m_tunnelState = TunnelState::none;
}

// ---- Sending and the log --------------------------------------------------------------------

// Refuses a connection: it is told why, and it ends without authentication.
void LocalBroker::refuse(QWebSocket *connection, const QString &message, const QString &closeReason)
{
    note(QStringLiteral("Refused the agent: %1").arg(message));
    // Sent before closing, because nothing can be sent once the close has begun.
    sendTo(connection, Json{{"type", "broker.error"}, {"message", toStd(message)}});
    connection->close(QWebSocketProtocol::CloseCodePolicyViolated, closeReason);
}

// Addresses the admitted agent. Without one the message is dropped and not logged, so callers that
// must report this check isAgentAuthenticated() first.
void LocalBroker::send(Json message)
{
    sendTo(m_connection, std::move(message));
}

void LocalBroker::sendTo(QWebSocket *connection, Json message)
{
    if (!connection)
        return;
    log(QStringLiteral("->"), message);
    connection->sendTextMessage(fromStd(message.dump()));
}

// The one way message contents reach the log, in both directions, so that masking and shortening
// apply to each of them.
void LocalBroker::log(const QString &direction, const Json &message)
{
    emit logged(direction + QLatin1Char(' ') + fromStd(loggable(message).dump()));
}

// Takes free text that is not masked, so secrets must not be put into the line.
void LocalBroker::note(const QString &line)
{
    emit logged(QStringLiteral("-- ") + line);
}

} // namespace kestrova
