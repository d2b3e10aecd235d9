/*
 * Finds out who answers at a host and port by sending one register read over TCP and examining
 * what comes back. probe() hands its arguments to the static probeInverter(), which subscribes to
 * the socket, connects, sends the request and waits. Incoming bytes collect in one buffer, are cut
 * into frames, and each frame is tried by parseInverterIdentity() until one yields an identity.
 * The socket's handlers, the deadline timer and the waiting coroutine share a single one-shot
 * result, so a find, a failure and a time-out all end the same wait.
 */
#include "services/givenergy_identity_probe.h"

#include "core/one_shot.h"
#include "core/socket_awaitables.h"

#include <QObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace kestrova {

namespace {
constexpr int identityRegisterCount = 60;
} // namespace

// ---- From an answer to an identity ----------------------------------------------------------

std::optional<AgentDeviceIdentity> GivEnergyIdentityProbe::parseInverterIdentity(QByteArrayView frame)
{
    const auto response = GivEnergyFrameCodec::parseGivEnergyRegisters(frame);
    // The register numbers below are used as list indexes, which holds only for a block that
    // begins at register 0. The size check keeps the highest of them, 21, within the list.
    if (!response || response->baseRegister != 0 || response->registers.size() < identityRegisterCount)
        return std::nullopt;
    // The anchors make the pattern cover the whole serial: exactly ten letters or digits, so nine
    // or eleven characters are turned down.
    static const QRegularExpression serialPattern(QStringLiteral("^[A-Za-z0-9]{10}$"));
    const QString serial = response->inverterSerial.trimmed();
    if (!serialPattern.match(serial).hasMatch())
        return std::nullopt;

    const int deviceTypeCode = response->registers.at(0);
    const int armFirmware = response->registers.at(21);
    const int dspFirmware = response->registers.at(19);
    return AgentDeviceIdentity{
        inverterModelName(deviceTypeCode, armFirmware),
        serial,
        deviceTypeCode,
        firmwareSummary(armFirmware, dspFirmware),
    };
}

QString GivEnergyIdentityProbe::inverterModelName(int deviceTypeCode, int armFirmware)
{
    // The family is the high byte of the code in hex: 8193 is 0x2001, which gives "20". The
    // padding keeps the digits in place for small codes: 0x123 becomes "0123" and gives "01", not
    // "12".
    const QString prefix = QString::number(deviceTypeCode, 16).rightJustified(4, u'0').left(2);
    if (prefix == u"20")
        return QStringLiteral("GivEnergy Hybrid ") + legacyHybridGeneration(armFirmware);
    static const QHash<QString, QString> names{
        {QStringLiteral("21"), QStringLiteral("GivEnergy Polar hybrid inverter")},
        {QStringLiteral("22"), QStringLiteral("GivEnergy Hybrid Gen 3+")},
        {QStringLiteral("23"), QStringLiteral("GivEnergy PV inverter")},
        {QStringLiteral("30"), QStringLiteral("GivEnergy AC coupled inverter")},
        {QStringLiteral("40"), QStringLiteral("GivEnergy 3-phase hybrid inverter")},
        {QStringLiteral("41"), QStringLiteral("GivEnergy Commercial all-in-one")},
        {QStringLiteral("50"), QStringLiteral("GivEnergy Energy management system")},
        {QStringLiteral("51"), QStringLiteral("GivEnergy Commercial energy management system")},
        {QStringLiteral("60"), QStringLiteral("GivEnergy 3-phase AC coupled inverter")},
        {QStringLiteral("70"), QStringLiteral("GivEnergy Gateway")},
        {QStringLiteral("80"), QStringLiteral("GivEnergy All-in-one")},
        {QStringLiteral("81"), QStringLiteral("GivEnergy HV hybrid inverter")},
        {QStringLiteral("82"), QStringLiteral("GivEnergy All-in-one hybrid")},
        {QStringLiteral("83"), QStringLiteral("GivEnergy Hybrid Gen 4")},
    };
    // An unlisted prefix still gets a general name, so an unfamiliar model does not make the
    // identity fail.
    return names.value(prefix, QStringLiteral("GivEnergy inverter"));
}

QString GivEnergyIdentityProbe::legacyHybridGeneration(int armFirmware)
{
    // Integer division leaves the hundreds: 312 gives 3 and Gen 3, 899 gives 8 and Gen 2, while
    // 449 gives 4 and falls to Gen 1.
    switch (armFirmware / 100) {
    case 3:
        return QStringLiteral("Gen 3");
    case 8:
    case 9:
        return QStringLiteral("Gen 2");
    default:
        return QStringLiteral("Gen 1");
    }
}

QString GivEnergyIdentityProbe::firmwareSummary(int armFirmware, int dspFirmware)
{
    // Pads to at least three digits and cuts nothing off: 7 becomes "007", 1234 stays "1234". DSP
    // 449 with ARM 7 reads "D0.449-A0.007".
    const auto padded = [](int number) { return QString::number(number).rightJustified(3, u'0'); };
    return QStringLiteral("D0.") + padded(dspFirmware) + QStringLiteral("-A0.") + padded(armFirmware);
}

// ---- The exchange ---------------------------------------------------------------------------

GivEnergyIdentityProbe::GivEnergyIdentityProbe(Milliseconds extraWait) : m_extraWait(extraWait) {}

QCoro::Task<std::optional<AgentDeviceIdentity>> GivEnergyIdentityProbe::probe(QString host, int port,
                                                                              Milliseconds timeout) const
{
    // The probe may be gone before the exchange ends: nothing of it is read after this line.
    const Milliseconds answerWait = timeout + m_extraWait;
    try {
        // Awaited here rather than handed on as a task, so that an exception from the exchange
        // lands in the catch below.
        co_return co_await probeInverter(std::move(host), port, timeout, answerWait);
    } catch (...) {
        co_return std::nullopt;
    }
}

namespace {
using IdentityResult = OneShot<std::optional<AgentDeviceIdentity>>;

// Feeds the exchange's buffer from the socket and settles `result` with the first identity, or
// with none when the connection fails or ends. Lives as long as the subscription.
void subscribe(QObject *subscription, QTcpSocket *socket, ReceiveBuffer &buffer, IdentityResult result)
{
    // `subscription` is the context of these connections: deleting it cuts them, which must happen
    // before `buffer` goes, since this handler holds a reference to it.
    QObject::connect(socket, &QTcpSocket::readyRead, subscription, [socket, &buffer, result] {
        if (result.isResolved())
            return;
        buffer.append(socket->readAll());
        // One read may bring several frames or only part of one. Frames that give no identity are
        // passed over, and a partial one waits in the buffer for the next read.
        while (!result.isResolved()) {
            const auto frame = GivEnergyFrameCodec::takeGivEnergyFrame(buffer);
            if (!frame)
                break;
            if (auto identity = GivEnergyIdentityProbe::parseInverterIdentity(*frame))
                result.resolve(std::move(identity));
        }
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, subscription, [result] { result.resolve(std::nullopt); });
    QObject::connect(socket, &QTcpSocket::disconnected, subscription, [result] { result.resolve(std::nullopt); });
}

// Resolves true once all of `bytes` have left for the peer, false on a failure or after `limit`.
QCoro::Task<bool> writeAndFlush(QTcpSocket *socket, QByteArray bytes, Milliseconds limit)
{
    // Lives in the coroutine's frame, so the handlers and the timer are cut when the coroutine
    // ends and none of them can touch `pending` afterwards.
    QObject context;
    OneShot<bool> flushed;
    qint64 pending = bytes.size();
    // The socket may report the bytes in pieces: 34 bytes reported as 20 and then 14 take
    // `pending` to 14 and then to 0, which settles the wait.
    QObject::connect(socket, &QTcpSocket::bytesWritten, &context, [flushed, &pending](qint64 written) {
        pending -= written;
        if (pending <= 0)
            flushed.resolve(true);
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, &context, [flushed] { flushed.resolve(false); });
    QObject::connect(socket, &QTcpSocket::disconnected, &context, [flushed] { flushed.resolve(false); });
    QTimer::singleShot(limit, Qt::PreciseTimer, &context, [flushed] { flushed.resolve(false); });
    // A short count or -1 means the message was not taken whole, so there is no point in waiting
    // for the rest.
    if (socket->write(bytes) != bytes.size())
        flushed.resolve(false);
    co_return co_await flushed;
}
} // namespace

QCoro::Task<std::optional<AgentDeviceIdentity>> GivEnergyIdentityProbe::probeInverter(QString host, int port,
                                                                                      Milliseconds timeout,
                                                                                      Milliseconds answerWait)
{
    // Must come before the cast to quint16 below, which would turn 65536 into port 0.
    if (port < 0 || port > 65535)
        co_return std::nullopt;
    // Declared before the socket and the subscription, and so destroyed after them, also when an
    // exception unwinds the coroutine.
    ReceiveBuffer buffer;
    IdentityResult result;
    auto socket = std::make_unique<QTcpSocket>();
    // Subscribed before connecting, so that a peer that speaks or hangs up at once is not missed.
    auto subscription = std::make_unique<QObject>();
    subscribe(subscription.get(), socket.get(), buffer, result);

    const bool connected = !(co_await connectSocket(socket.get(), host, quint16(port), timeout)).has_value();
    const bool flushed = connected && co_await writeAndFlush(socket.get(), buildTransparentRequest(), answerWait);
    // The answer gets its full wait from the end of the flush, apart from the time that connecting
    // and writing took.
    if (flushed)
        QTimer::singleShot(answerWait, Qt::PreciseTimer, subscription.get(), [result] { result.resolve(std::nullopt); });
    // An answer that came in while the flush was still being reported counts too.
    std::optional<AgentDeviceIdentity> identity;
    // Without a flush no deadline timer runs, so an unsettled result must not be awaited here:
    // nothing might ever settle it.
    if (flushed || result.isResolved())
        identity = co_await result;

    // The handlers go first, so that signals raised by abort() reach none of them.
    subscription.reset();
    socket->abort();
    socket.reset();
    co_return identity;
}

} // namespace kestrova
