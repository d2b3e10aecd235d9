/*
 * Keeps what the engineer types, turns the window's actions into broker calls and reports their
 * outcome in statusMessage. At most one register request waits at a time: send() records it in
 * m_pending, takeDeviceBytes() cuts the returning bytes into frames, answers() matches them, and
 * finish() shows the result. An answer, a timeout, a tunnel error or a closed tunnel leads to
 * endExchange(), which frees the console for the next request. The texts and permissions are
 * computed from the broker on each call, so a change of state must be followed by a publish.
 */
#include "engineer_console.h"

#include "core/givenergy_frame_codec.h"
#include "engineer_modbus.h"
#include "local_broker.h"

#include <QDateTime>
#include <QRegularExpression>

namespace kestrova {

namespace {
using Kind = EngineerAnswer::Kind;
using SessionState = LocalBroker::SessionState;

// Mode names as the broker uses them: requestSession() passes one of the two, and sessionText()
// shows a mode other than control as read-only.
const QString readOnlyWireName = QStringLiteral("readOnly");
const QString controlWireName = QStringLiteral("control");

QString clockTime()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
}

// The customer may read the code out in its groups of four: separators are not part of it.
QString normalisedAccessCode(const QString &text)
{
    // "ab12-cd 34" becomes "AB12CD34". Text made only of spaces and dashes becomes empty, which
    // canRequestSession() treats as no code.
    static const QRegularExpression separators(QStringLiteral("[\\s-]"));
    return QString(text).remove(separators).toUpper();
}
} // namespace

EngineerConsole::EngineerConsole(LocalBroker *broker, std::chrono::milliseconds answerTimeout, QObject *parent)
    : QObject(parent), m_broker(broker), m_identity(new ConsoleRowModel(this)),
      m_liveValues(new ConsoleRowModel(this)), m_brokerLog(new ConsoleRowModel(this))
{
    m_answerTimer.setSingleShot(true);
    // Qt's default coarse timer may be off by five percent, which is 250 ms on a limit of 5 s.
    m_answerTimer.setTimerType(Qt::PreciseTimer);
    m_answerTimer.setInterval(answerTimeout);
    connect(&m_answerTimer, &QTimer::timeout, this, &EngineerConsole::expire);
    m_published.markPublished();
    // A console without a broker stays usable: the getters report that there is no agent, session
    // or tunnel, and the actions send nothing.
    if (!broker)
        return;
    connect(broker, &LocalBroker::logged, this, &EngineerConsole::appendLog);
    connect(broker, &LocalBroker::changed, this, &EngineerConsole::followBroker);
    connect(broker, &LocalBroker::deviceBytes, this, &EngineerConsole::takeDeviceBytes);
    connect(broker, &LocalBroker::tunnelError, this, &EngineerConsole::takeTunnelError);
}

// ---- What the engineer types ----------------------------------------------------------------

void EngineerConsole::setAccessCode(const QString &text)
{
    // Stored as typed, so the field does not change under the engineer's hands; the code is
    // normalised where it is used.
    m_accessCode = text;
    m_published.publish();
}

void EngineerConsole::setEngineerName(const QString &text)
{
    m_engineerName = text;
    m_published.publish();
}

void EngineerConsole::setCompanyName(const QString &text)
{
    m_companyName = text;
    m_published.publish();
}

void EngineerConsole::setControlRequested(bool control)
{
    m_controlRequested = control;
    m_published.publish();
}

// Index 0 stands for no particular device, so entry k of the inventory is at index k + 1. The list
// is built anew on each call, which is why users of m_deviceIndex check it against the current
// size.
QStringList EngineerConsole::deviceChoices() const
{
    QStringList choices{QStringLiteral("Any device")};
    if (m_broker)
        choices += m_broker->inventoryDeviceIds();
    return choices;
}

void EngineerConsole::setDeviceIndex(int index)
{
    // A negative index, Qt Quick's usual sign for no selection, leaves the earlier choice in
    // place.
    if (index < 0)
        return;
    m_deviceIndex = index;
    m_published.publish();
}

void EngineerConsole::setRegisterText(const QString &text)
{
    m_registerText = text;
    m_published.publish();
}

void EngineerConsole::setValueText(const QString &text)
{
    m_valueText = text;
    m_published.publish();
}

// Accepts decimal numbers with spaces around them. The range is checked before the cast, since
// 65536 would otherwise wrap to 0; empty text, "-1" and "0x10" already fail in toUInt().
std::optional<quint16> EngineerConsole::parsedWord(const QString &text) const
{
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok, 10);
    if (!ok || value > 0xFFFF)
        return std::nullopt;
    return quint16(value);
}

QString EngineerConsole::writeInputError() const
{
    // Two untouched fields are no mistake and show no error, though canWrite() still refuses them.
    // Once one is filled in, both must be valid.
    if (m_registerText.trimmed().isEmpty() && m_valueText.trimmed().isEmpty())
        return {};
    if (!parsedWord(m_registerText) || !parsedWord(m_valueText))
        return QStringLiteral("Register and value are whole numbers from 0 to 65535.");
    return {};
}

// ---- What the console shows -----------------------------------------------------------------

QString EngineerConsole::agentText() const
{
    if (!m_broker || !m_broker->isAgentAuthenticated())
        return QStringLiteral("No agent is connected.");
    const int devices = int(m_broker->inventoryDeviceIds().size());
    QString text = QStringLiteral("Agent %1 is connected with %2 %3.")
                       .arg(m_broker->agentId())
                       .arg(devices)
                       .arg(devices == 1 ? QStringLiteral("device") : QStringLiteral("devices"));
    if (!m_broker->accessCode().isEmpty()) {
        text += QStringLiteral(" Its access code expires at %1.")
                    .arg(m_broker->accessCodeExpiresAt().toLocalTime().toString(QStringLiteral("HH:mm:ss")));
    }
    return text;
}

QString EngineerConsole::bridgeText() const
{
    // Port 0 means that nothing bridges the tunnel.
    if (m_bridgePort == 0)
        return {};
    return QStringLiteral("Modbus TCP tools reach the open tunnel at 127.0.0.1:%1, from your own shell too.")
        .arg(m_bridgePort);
}

void EngineerConsole::setBridgePort(quint16 port)
{
    m_bridgePort = port;
    m_published.publish();
}

QString EngineerConsole::sessionText() const
{
    if (!m_broker)
        return QStringLiteral("No session.");
    switch (m_broker->sessionState()) {
    case SessionState::none:
        return QStringLiteral("No session.");
    case SessionState::requested:
        return QStringLiteral("Requested: waiting for the customer's answer.");
    case SessionState::approved:
        // Both texts go into one arg() call, which fills the places in a single pass, so a percent
        // sign with a digit inside a device id is not replaced in turn.
        return QStringLiteral("Approved, %1, for %2.")
            .arg(m_broker->sessionMode() == controlWireName ? QStringLiteral("with write access")
                                                            : QStringLiteral("read-only"),
                 m_broker->allowedDeviceIds().join(QStringLiteral(", ")));
    case SessionState::denied:
        return QStringLiteral("Denied by the customer.");
    case SessionState::ended:
        return QStringLiteral("Ended.");
    }
    // The switch has no default, so compiler warnings can point out a state added later; this
    // return covers a value that none of the cases names.
    return {};
}

QString EngineerConsole::tunnelText() const
{
    if (!m_broker || !m_broker->isTunnelOpen())
        return QStringLiteral("No tunnel is open.");
    return QStringLiteral("Open to %1.").arg(tunnelDeviceId());
}

bool EngineerConsole::canRequestSession() const
{
    if (!m_broker || !m_broker->isAgentAuthenticated())
        return false;
    // A new request is possible from none, denied and ended, but not while a session is requested
    // or approved.
    const SessionState state = m_broker->sessionState();
    return state != SessionState::requested && state != SessionState::approved
        && !normalisedAccessCode(m_accessCode).isEmpty() && !m_engineerName.trimmed().isEmpty();
}

bool EngineerConsole::canOpenTunnel() const
{
    return m_broker && m_broker->sessionState() == SessionState::approved && !m_broker->isTunnelOpen()
        && !tunnelDeviceId().isEmpty();
}

bool EngineerConsole::canCloseTunnel() const
{
    return m_broker && m_broker->isTunnelOpen();
}

bool EngineerConsole::canRead() const
{
    return canCloseTunnel() && !busy();
}

bool EngineerConsole::canWrite() const
{
    // Each parsedWord() is tested for having a value, not for being nonzero, so register 0 and
    // value 0 can be written.
    return canRead() && parsedWord(m_registerText) && parsedWord(m_valueText);
}

bool EngineerConsole::canEndSession() const
{
    if (!m_broker)
        return false;
    // cancelSession() relies on this check too, so both ways of stopping work on a requested as
    // well as an approved session.
    const SessionState state = m_broker->sessionState();
    return state == SessionState::requested || state == SessionState::approved;
}

bool EngineerConsole::canRemoveAgent() const
{
    return m_broker && m_broker->isAgentAuthenticated();
}

QString EngineerConsole::tunnelDeviceId() const
{
    if (!m_broker)
        return {};
    const QStringList allowed = m_broker->allowedDeviceIds();
    const QStringList choices = deviceChoices();
    // With the choices "Any device", A and B, index 2 picks B. If the session allows only A, B is
    // passed over and A is returned; with nothing allowed, value(0) gives an empty string instead
    // of failing.
    const QString chosen = m_deviceIndex > 0 && m_deviceIndex < choices.size() ? choices.at(m_deviceIndex) : QString();
    if (!chosen.isEmpty() && allowed.contains(chosen))
        return chosen;
    return allowed.value(0);
}

// ---- The session ----------------------------------------------------------------------------

void EngineerConsole::requestSession()
{
    if (!m_broker)
        return;
    const QStringList choices = deviceChoices();
    // Index 0, or one beyond the current inventory, sends an empty device id, so the request names
    // no device.
    const QString device = m_deviceIndex > 0 && m_deviceIndex < choices.size() ? choices.at(m_deviceIndex) : QString();
    QString error;
    if (m_broker->requestSession(normalisedAccessCode(m_accessCode), m_engineerName.trimmed(),
                                 m_companyName.trimmed(), m_controlRequested ? controlWireName : readOnlyWireName,
                                 device, &error)) {
        setStatus(QStringLiteral("Session requested."));
    } else {
        setStatus(QStringLiteral("Session not requested: %1").arg(error));
    }
}

void EngineerConsole::openTunnel()
{
    if (!m_broker)
        return;
    QString error;
    const QString device = tunnelDeviceId();
    // Only the missing device is checked here; for other obstacles the broker returns false, and
    // its reason becomes the status.
    if (device.isEmpty())
        setStatus(QStringLiteral("No device to open a tunnel to: the session allows none."));
    else if (m_broker->openTunnel(device, &error))
        setStatus(QStringLiteral("Opening a tunnel to %1.").arg(device));
    else
        setStatus(QStringLiteral("Tunnel not opened: %1").arg(error));
}

void EngineerConsole::closeTunnel()
{
    if (m_broker && m_broker->isTunnelOpen()) {
        m_broker->closeTunnel();
        // Set after the call, so it replaces a status that the broker's signals may have caused
        // during it.
        setStatus(QStringLiteral("Tunnel closed."));
    }
}

void EngineerConsole::endSession()
{
    if (m_broker && canEndSession()) {
        m_broker->endSession();
        setStatus(QStringLiteral("Session ended."));
    }
}

void EngineerConsole::cancelSession()
{
    if (m_broker && canEndSession()) {
        m_broker->cancelSession();
        setStatus(QStringLiteral("Session cancelled."));
    }
}

void EngineerConsole::removeAgent(bool byClose)
{
    if (m_broker && canRemoveAgent()) {
        m_broker->removeAgent(byClose);
        setStatus(byClose ? QStringLiteral("Agent removed: its connection was closed.")
                          : QStringLiteral("Agent removed: it was told so."));
    }
}

// ---- Registers through the tunnel -----------------------------------------------------------

void EngineerConsole::readIdentity()
{
    // The function, first register and count in Pending must equal those in the request, because
    // answers() recognises the reply by them alone.
    send({Pending::Kind::identity, ModbusPdu::readHoldingRegisters, 0, ConsoleModbus::identityBlockSize},
         EngineerModbus::readRequest(ModbusPdu::readHoldingRegisters, 0, ConsoleModbus::identityBlockSize),
         QStringLiteral("Reading the identity block."));
}

void EngineerConsole::readLiveValues()
{
    // Sixty registers from 0 end at register 59, the highest one that the live rows use.
    send({Pending::Kind::liveValues, ModbusPdu::readInputRegisters, 0, ConsoleModbus::liveBlockSize},
         EngineerModbus::readRequest(ModbusPdu::readInputRegisters, 0, ConsoleModbus::liveBlockSize),
         QStringLiteral("Reading the live values."));
}

void EngineerConsole::writeRegister()
{
    const auto registerNumber = parsedWord(m_registerText);
    const auto value = parsedWord(m_valueText);
    // Checked here again, since QML can call this method whatever canWrite() says.
    if (!registerNumber || !value) {
        setStatus(QStringLiteral("Nothing written: register and value are whole numbers from 0 to 65535."));
        return;
    }
    // The last write's result must not be taken for this one's. These changes are published by
    // send(), which sets a status on each of its paths.
    m_writeResult.clear();
    m_writeBlocked = false;
    send({Pending::Kind::write, ModbusPdu::writeSingleRegister, *registerNumber, 1},
         EngineerModbus::writeRequest(*registerNumber, *value),
         QStringLiteral("Writing %1 to holding register %2.").arg(*value).arg(*registerNumber));
}

void EngineerConsole::send(Pending pending, const QByteArray &request, const QString &waitingText)
{
    if (!m_broker || !m_broker->isTunnelOpen()) {
        setStatus(QStringLiteral("Nothing sent: no tunnel is open. Open a tunnel to a device first."));
        return;
    }
    if (busy()) {
        setStatus(QStringLiteral("Nothing sent: the last request is still waiting for its answer."));
        return;
    }
    // The request is recorded and the timer started before the bytes go out, so an answer or error
    // that arrives during sendToDevice() already finds it. The status comes after m_pending so
    // that its publish includes busy.
    m_pending = pending;
    m_answerTimer.start();
    setStatus(waitingText);
    m_broker->sendToDevice(request);
}

void EngineerConsole::takeDeviceBytes(const QByteArray &bytes)
{
    // A frame may arrive in several pieces, and one piece may hold several frames: the rest waits
    // in the buffer for the next call. If finish() starts a read-back inside this loop, the frames
    // that follow are matched against that new request.
    m_deviceBuffer.append(bytes);
    while (const auto frame = GivEnergyFrameCodec::takeGivEnergyFrame(m_deviceBuffer)) {
        // Frames that answer nothing the console asked (a bridged tool's traffic) are not its own.
        const auto answer = ConsoleModbus::parseAnswer(*frame);
        if (answer && answers(*answer))
            finish(*answer);
    }
}

bool EngineerConsole::answers(const EngineerAnswer &answer) const
{
    if (!m_pending || answer.function != m_pending->function || answer.firstRegister != m_pending->firstRegister)
        return false;
    // Only a register block must be long enough: for a pending read of 60, a block of 30 from the
    // same register is passed over. Refusals and write answers carry no block, so function and
    // register decide.
    return answer.kind != Kind::registers || answer.values.size() >= m_pending->count;
}

void EngineerConsole::finish(const EngineerAnswer &answer)
{
    // Needs a pending request, which answers() has just confirmed. The copy is taken because
    // m_pending is cleared below while its fields are still in use.
    const Pending pending = *m_pending;
    if (answer.kind == Kind::refused) {
        const QString refusal = QStringLiteral("The inverter refused the request (function %1, register %2).")
                                    .arg(answer.function)
                                    .arg(answer.firstRegister);
        // A refused read-back is not a refused write, so it appears in the status only and leaves
        // the write result alone.
        if (pending.kind == Pending::Kind::write)
            m_writeResult = refusal;
        endExchange(refusal);
        return;
    }
    switch (pending.kind) {
    case Pending::Kind::identity: {
        // An invalid block leaves the rows of the last good reading on screen.
        const QList<ConsoleRow> rows = ConsoleModbus::identityRows(answer.frame);
        if (!rows.isEmpty())
            m_identity->setRows(rows);
        endExchange(rows.isEmpty() ? QStringLiteral("The answer did not carry a valid identity block.")
                                   : QStringLiteral("Identity block read at %1.").arg(clockTime()));
        return;
    }
    case Pending::Kind::liveValues:
        m_liveValues->setRows(ConsoleModbus::liveValueRows(answer.values));
        endExchange(QStringLiteral("Live values read at %1.").arg(clockTime()));
        return;
    case Pending::Kind::write:
        // What the inverter holds now, read back rather than taken from its acknowledgement.
        m_pending.reset();
        // send() refuses while busy(), hence the reset before it. endExchange() is not used here,
        // so exchangeFinished waits for the end of the read-back, which gets the full time limit
        // again as send() restarts the timer.
        send({Pending::Kind::readBack, ModbusPdu::readHoldingRegisters, pending.firstRegister, 1},
             EngineerModbus::readRequest(ModbusPdu::readHoldingRegisters, pending.firstRegister, 1),
             QStringLiteral("Written; reading holding register %1 back.").arg(pending.firstRegister));
        return;
    case Pending::Kind::readBack:
        // constFirst() needs a value in the list: answers() let this block through only because it
        // holds at least the one register asked for.
        m_writeResult = QStringLiteral("Holding register %1 now holds %2.")
                            .arg(pending.firstRegister)
                            .arg(answer.values.constFirst());
        endExchange(m_writeResult);
        return;
    }
}

void EngineerConsole::takeTunnelError(const QString &message)
{
    // The result is recorded even when the console has no write waiting, as a tool on the bridge
    // may have caused it. m_writeBlocked then stays set until the next valid writeRegister().
    if (ConsoleModbus::isWriteBlocked(message)) {
        m_writeResult = message;
        m_writeBlocked = true;
        if (m_pending && m_pending->kind == Pending::Kind::write) {
            endExchange(message);
            return;
        }
        // The blocked write is not the request that waits, if there is one, so that request keeps
        // its timer and can still be answered.
        setStatus(message);
        return;
    }
    // Any other tunnel error ends the waiting request; with none waiting, only the status changes.
    endExchange(QStringLiteral("Tunnel error: %1").arg(message));
}

void EngineerConsole::expire()
{
    // Once the request is dropped, a late answer finds nothing pending and answers() turns it
    // away.
    if (m_pending)
        endExchange(QStringLiteral("No answer from the inverter within %1 ms.").arg(m_answerTimer.interval()));
}

void EngineerConsole::endExchange(const QString &message)
{
    // The order matters: m_pending is cleared before the status is published, so busy and the
    // permissions are already up to date, and a slot on exchangeFinished can send the next request
    // at once. The signal is left out when nothing was waiting.
    const bool wasPending = m_pending.has_value();
    m_pending.reset();
    m_answerTimer.stop();
    setStatus(message);
    if (wasPending)
        emit exchangeFinished();
}

// ---- Following the broker -------------------------------------------------------------------

void EngineerConsole::followBroker()
{
    // Whatever was on its way through a tunnel that closed will not come.
    if (m_broker && !m_broker->isTunnelOpen()) {
        // Half a frame left from this tunnel would otherwise be joined to the first bytes of the
        // next one.
        m_deviceBuffer.clear();
        if (m_pending) {
            // No publish is needed after this, as endExchange() publishes through setStatus().
            endExchange(QStringLiteral("The tunnel closed before the inverter answered."));
            return;
        }
    }
    // The console keeps no copy of the broker's state, so a broker change reaches the window's
    // texts and permissions through this call.
    m_published.publish();
}

void EngineerConsole::appendLog(const QString &line)
{
    // Works on a copy and hands it back whole. The new line goes in front, so the cut at the end
    // removes the oldest: at 500 rows, the 501st pushes out the last.
    QList<ConsoleRow> rows = m_brokerLog->rows();
    rows.prepend({clockTime(), line});
    if (rows.size() > maxLogRows)
        rows.resize(maxLogRows);
    m_brokerLog->setRows(rows);
}

void EngineerConsole::setStatus(const QString &message)
{
    // Callers change their other fields first and rely on this publish to announce those as well.
    m_statusMessage = message;
    m_published.publish();
}

} // namespace kestrova
