#include "services/givenergy_identity_probe.h"

#include "core/one_shot.h"
#include "core/socket_awaitables.h"

#include <QObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace kestrova {

// ---- Receive buffer -------------------------------------------------------------------------

void ReceiveBuffer::append(const QByteArray &bytes)
{
    // Release the consumed prefix only once it is at least as long as what is left: the bytes
    // moved are then never more than the bytes consumed since the last time, so the total work
    // stays linear in the stream's length.
    if (m_offset > 0 && m_offset >= size()) {
        m_bytes.remove(0, m_offset);
        m_offset = 0;
    }
    m_bytes.append(bytes);
}

QByteArray ReceiveBuffer::take(qsizetype count)
{
    count = qMin(count, size());
    QByteArray taken = m_bytes.mid(m_offset, count);
    drop(count);
    return taken;
}

void ReceiveBuffer::drop(qsizetype count)
{
    m_offset += qMin(count, size());
    if (m_offset == m_bytes.size())
        clear();
}

void ReceiveBuffer::clear()
{
    m_bytes.resize(0); // keeps the capacity for the next bytes
    m_offset = 0;
}

// ---- Frame codec ----------------------------------------------------------------------------

namespace {
constexpr qsizetype minimumCutSize = 6; // marker, protocol and length
constexpr int identityRegisterCount = 60;

int byteAt(QByteArrayView bytes, qsizetype index)
{
    return quint8(bytes[index]);
}

int wordAt(QByteArrayView bytes, qsizetype index)
{
    return byteAt(bytes, index) << 8 | byteAt(bytes, index + 1);
}

// The whole frame's size as its length field gives it.
qsizetype frameSizeOf(QByteArrayView bytes)
{
    return wordAt(bytes, 4) + 6;
}
} // namespace

quint16 GivEnergyIdentityProbe::crcModbus(QByteArrayView bytes)
{
    quint16 crc = 0xFFFF;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

QByteArray GivEnergyIdentityProbe::buildGivEnergyFrame(QByteArrayView payload)
{
    const qsizetype length = payload.size() + 2;
    QByteArray frame;
    frame.reserve(headerSize + payload.size());
    frame.append(char(headerByte)).append(char(headerByte));
    frame.append(char(0x00)).append(char(0x01));
    frame.append(char((length >> 8) & 0xFF)).append(char(length & 0xFF));
    frame.append(char(0x01)).append(char(0x02));
    frame.append(payload);
    return frame;
}

QByteArray GivEnergyIdentityProbe::buildTransparentRequest()
{
    // Read holding registers 0-59 of the inverter behind the adapter (Modbus slave 0x11).
    static constexpr char read[] = {0x11, 0x03, 0x00, 0x00, 0x00, 0x3C};
    const quint16 crc = crcModbus(QByteArrayView(read, sizeof read));

    QByteArray payload("AB1234G567");
    payload.append(7, char(0x00)).append(char(0x08));
    payload.append(read, sizeof read);
    payload.append(char(crc & 0xFF)).append(char((crc >> 8) & 0xFF));
    return buildGivEnergyFrame(payload);
}

qsizetype GivEnergyIdentityProbe::indexOfHeader(QByteArrayView buffer)
{
    static constexpr char marker[] = {char(headerByte), char(headerByte)};
    return buffer.indexOf(QByteArrayView(marker, sizeof marker));
}

std::optional<QByteArray> GivEnergyIdentityProbe::takeGivEnergyFrame(ReceiveBuffer &buffer)
{
    if (buffer.size() < minimumCutSize)
        return std::nullopt;
    const qsizetype start = indexOfHeader(buffer.view());
    if (start < 0) {
        // Nothing here begins a frame, except perhaps a last marker byte whose pair is still on
        // its way: dropping it would lose the frame whenever the stream is cut between the two.
        const bool lastMayBeginMarker = buffer.at(buffer.size() - 1) == headerByte;
        buffer.drop(buffer.size() - (lastMayBeginMarker ? 1 : 0));
        return std::nullopt;
    }
    buffer.drop(start);
    if (buffer.size() < minimumCutSize)
        return std::nullopt;
    const qsizetype frameSize = frameSizeOf(buffer.view());
    if (buffer.size() < frameSize)
        return std::nullopt;
    return buffer.take(frameSize);
}

std::optional<GivEnergyRegisterResponse> GivEnergyIdentityProbe::parseGivEnergyRegisters(QByteArrayView frame)
{
    if (frame.size() < headerSize || byteAt(frame, 0) != headerByte || byteAt(frame, 1) != headerByte)
        return std::nullopt;
    if (frame.size() < frameSizeOf(frame))
        return std::nullopt;
    if ((byteAt(frame, 6) != 0x00 && byteAt(frame, 6) != 0x01) || byteAt(frame, 7) != 0x02)
        return std::nullopt;
    if (frame.size() < 28 || (byteAt(frame, 27) != 3 && byteAt(frame, 27) != 4))
        return std::nullopt;
    if (frame.size() < 38)
        return std::nullopt;
    GivEnergyRegisterResponse response;
    response.inverterSerial = QString::fromLatin1(frame.sliced(28, 10)).remove(QChar(0)).trimmed();
    if (frame.size() < 42)
        return std::nullopt;
    response.baseRegister = wordAt(frame, 38);
    const int count = wordAt(frame, 40);
    if (frame.size() < 42 + 2 * qsizetype(count))
        return std::nullopt;
    response.registers.resize(count);
    quint16 *values = response.registers.data();
    for (int i = 0; i < count; ++i)
        values[i] = quint16(wordAt(frame, 42 + 2 * i));
    return response;
}

// ---- From an answer to an identity ----------------------------------------------------------

std::optional<AgentDeviceIdentity> GivEnergyIdentityProbe::parseInverterIdentity(QByteArrayView frame)
{
    const auto response = parseGivEnergyRegisters(frame);
    if (!response || response->baseRegister != 0 || response->registers.size() < identityRegisterCount)
        return std::nullopt;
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
    return names.value(prefix, QStringLiteral("GivEnergy inverter"));
}

QString GivEnergyIdentityProbe::legacyHybridGeneration(int armFirmware)
{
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
    QObject::connect(socket, &QTcpSocket::readyRead, subscription, [socket, &buffer, result] {
        if (result.isResolved())
            return;
        buffer.append(socket->readAll());
        while (!result.isResolved()) {
            const auto frame = GivEnergyIdentityProbe::takeGivEnergyFrame(buffer);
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
    QObject context;
    OneShot<bool> flushed;
    qint64 pending = bytes.size();
    QObject::connect(socket, &QTcpSocket::bytesWritten, &context, [flushed, &pending](qint64 written) {
        pending -= written;
        if (pending <= 0)
            flushed.resolve(true);
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, &context, [flushed] { flushed.resolve(false); });
    QObject::connect(socket, &QTcpSocket::disconnected, &context, [flushed] { flushed.resolve(false); });
    QTimer::singleShot(limit, Qt::PreciseTimer, &context, [flushed] { flushed.resolve(false); });
    if (socket->write(bytes) != bytes.size())
        flushed.resolve(false);
    co_return co_await flushed;
}
} // namespace

QCoro::Task<std::optional<AgentDeviceIdentity>> GivEnergyIdentityProbe::probeInverter(QString host, int port,
                                                                                      Milliseconds timeout,
                                                                                      Milliseconds answerWait)
{
    if (port < 0 || port > 65535)
        co_return std::nullopt;
    ReceiveBuffer buffer;
    IdentityResult result;
    auto socket = std::make_unique<QTcpSocket>();
    // Subscribed before connecting, so that a peer that speaks or hangs up at once is not missed.
    auto subscription = std::make_unique<QObject>();
    subscribe(subscription.get(), socket.get(), buffer, result);

    const bool connected = !(co_await connectSocket(socket.get(), host, quint16(port), timeout)).has_value();
    const bool flushed = connected && co_await writeAndFlush(socket.get(), buildTransparentRequest(), answerWait);
    if (flushed)
        QTimer::singleShot(answerWait, Qt::PreciseTimer, subscription.get(), [result] { result.resolve(std::nullopt); });
    // An answer that came in while the flush was still being reported counts too.
    std::optional<AgentDeviceIdentity> identity;
    if (flushed || result.isResolved())
        identity = co_await result;

    subscription.reset();
    socket->abort();
    socket.reset();
    co_return identity;
}

} // namespace kestrova
