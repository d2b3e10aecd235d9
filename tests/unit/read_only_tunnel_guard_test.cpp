#include "captured_frames.h"
#include "services/read_only_tunnel_guard.h"

#include <QTest>
#include <random>

using namespace kestrova;

namespace {

constexpr char marker = 0x59;

// A frame with the header the guard reads: marker, protocol, length, unit, frame function; the
// Modbus function code at offset 27 when the frame is long enough; `fill` everywhere else.
QByteArray frame(quint8 functionCode, qsizetype size = 34, quint8 frameFunction = 0x02, char fill = 0x00)
{
    QByteArray bytes(size, fill);
    const qsizetype length = size - 6;
    bytes[0] = marker;
    bytes[1] = marker;
    bytes[2] = 0x00;
    bytes[3] = 0x01;
    bytes[4] = char(length >> 8);
    bytes[5] = char(length & 0xFF);
    bytes[6] = 0x01;
    bytes[7] = char(frameFunction);
    if (size > 27)
        bytes[27] = char(functionCode);
    return bytes;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// One message from the engineer and what the guard must make of it.
struct Call {
    QByteArray bytes;
    bool readOnly = true;
    QByteArray expected;
    bool blockedWrite = false;
};
using Calls = QList<Call>;

Call readOnlyCall(QByteArray bytes, QByteArray expected, bool blockedWrite = false)
{
    return {std::move(bytes), true, std::move(expected), blockedWrite};
}

Call controlCall(QByteArray bytes, QByteArray expected)
{
    return {std::move(bytes), false, std::move(expected), false};
}

// The guard's rules written as plainly as possible, copying and shifting its buffer at every
// step: slow, but easy to check by eye against the rules. The guard must agree with it byte for
// byte on every call.
class ReferenceGuard
{
public:
    TunnelFilterResult filter(const QByteArray &bytes, bool readOnly)
    {
        if (!readOnly) {
            const QByteArray output = buffer + bytes;
            buffer.clear();
            return {output, false};
        }
        buffer += bytes;
        QByteArray output;
        bool blocked = false;
        while (!buffer.isEmpty()) {
            qsizetype p = -1;
            for (qsizetype i = 0; i + 1 < buffer.size(); ++i) {
                if (buffer[i] == marker && buffer[i + 1] == marker) {
                    p = i;
                    break;
                }
            }
            if (p < 0) {
                const qsizetype keep = buffer.endsWith(marker) ? 1 : 0;
                output += buffer.left(buffer.size() - keep);
                buffer.remove(0, buffer.size() - keep);
                break;
            }
            output += buffer.left(p);
            buffer.remove(0, p);
            if (buffer.size() < 8)
                break;
            const int length = quint8(buffer[4]) * 256 + quint8(buffer[5]);
            const int size = length + 6;
            if (length < 2 || size > 4096) {
                output += buffer.left(2);
                buffer.remove(0, 2);
                continue;
            }
            if (buffer.size() < size)
                break;
            const QByteArray whole = buffer.left(size);
            buffer.remove(0, size);
            const QList<int> writes{5, 6, 15, 16, 22, 23};
            if (whole.size() >= 28 && whole[7] == 0x02 && writes.contains(quint8(whole[27])))
                blocked = true;
            else
                output += whole;
        }
        return {output, blocked};
    }

    QByteArray buffer;
};

// Random engineer streams. A piece is what the stream is made of, with whether it is a write.
struct Piece {
    QByteArray bytes;
    bool isWrite = false;
};

class StreamMaker
{
public:
    explicit StreamMaker(quint32 seed) : m_random(seed), m_captured(loadCapturedFrames()) {}

    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    bool chance(int percent) { return number(1, 100) <= percent; }

    // A stream of whole frames, with noise between them that holds no 0x59, so where every
    // frame begins and ends is known and the result can be checked against the pieces.
    QList<Piece> cleanStream()
    {
        QList<Piece> pieces;
        const int count = number(1, 40);
        for (int i = 0; i < count; ++i) {
            if (chance(15))
                pieces.append({noise(false), false});
            pieces.append(chance(30) ? capturedPiece() : framePiece());
        }
        return pieces;
    }

    // The same with hostile noise: stray and paired 0x59 bytes, lengths of 0, 1 and above the
    // limit, frames cut short. Only the reference model can say what comes out.
    QList<Piece> hostileStream()
    {
        QList<Piece> pieces;
        const int count = number(1, 40);
        for (int i = 0; i < count; ++i) {
            switch (number(0, 5)) {
            case 0: pieces.append({noise(true), false}); break;
            case 1: pieces.append({badHeader(), false}); break;
            case 2: pieces.append({framePiece().bytes.left(number(1, 40)), false}); break;
            case 3: pieces.append(capturedPiece()); break;
            default: pieces.append(framePiece()); break;
            }
        }
        return pieces;
    }

    // Cuts the stream at random points, from single bytes to several frames per message.
    QList<QByteArray> cut(const QByteArray &stream)
    {
        const int largest = chance(50) ? 8 : 600;
        QList<QByteArray> messages;
        for (qsizetype at = 0; at < stream.size();) {
            const qsizetype size = number(chance(5) ? 0 : 1, largest);
            messages.append(stream.mid(at, size));
            at += size;
        }
        return messages;
    }

private:
    QByteArray randomBytes(qsizetype size)
    {
        QByteArray bytes(size, 0);
        for (char &byte : bytes)
            byte = char(chance(10) ? marker : number(0, 255));
        return bytes;
    }

    Piece framePiece()
    {
        static const QList<int> codes{1, 2, 3, 4, 5, 6, 15, 16, 22, 23, 0x83, 0x86, 0x90};
        const quint8 code = quint8(codes[number(0, int(codes.size()) - 1)]);
        const qsizetype size = chance(5) ? number(8, 4096) : number(8, 300);
        const quint8 function = chance(85) ? 0x02 : quint8(number(0, 255));
        QByteArray bytes = frame(code, size, function);
        // Frame contents are arbitrary, markers included; only the header and byte 27 count.
        const QByteArray inside = randomBytes(size - 8);
        for (qsizetype i = 8; i < size; ++i) {
            if (i != 27)
                bytes[i] = inside[i - 8];
        }
        const bool isWrite = size >= 28 && function == 0x02 && QList<int>{5, 6, 15, 16, 22, 23}.contains(code);
        return {bytes, isWrite};
    }

    Piece capturedPiece()
    {
        const CapturedFrame &captured = m_captured[number(0, int(m_captured.size()) - 1)];
        const bool isWrite = captured.name == QLatin1String("write-single-register-request")
            || captured.name == QLatin1String("meter-read-response-fc22");
        return {captured.bytes, isWrite};
    }

    QByteArray noise(bool withMarkers)
    {
        QByteArray bytes = randomBytes(number(1, 20));
        if (!withMarkers)
            bytes.replace(marker, char(0x58));
        return bytes;
    }

    QByteArray badHeader()
    {
        const int length = chance(50) ? number(0, 1) : number(4091, 0xFFFF);
        QByteArray bytes = frame(6, 40);
        bytes[4] = char(length >> 8);
        bytes[5] = char(length & 0xFF);
        return bytes.left(number(2, 40));
    }

    std::mt19937 m_random;
    QList<CapturedFrame> m_captured;
};

QByteArray joined(const QList<Piece> &pieces, bool keepWrites)
{
    QByteArray bytes;
    for (const Piece &piece : pieces) {
        if (keepWrites || !piece.isWrite)
            bytes += piece.bytes;
    }
    return bytes;
}

// The stream offsets at which each write frame ends.
QList<qsizetype> writeEnds(const QList<Piece> &pieces)
{
    QList<qsizetype> ends;
    qsizetype at = 0;
    for (const Piece &piece : pieces) {
        at += piece.bytes.size();
        if (piece.isWrite)
            ends.append(at);
    }
    return ends;
}

} // namespace

Q_DECLARE_METATYPE(Call)

class ReadOnlyTunnelGuardTest : public QObject
{
    Q_OBJECT

private slots:
    void filter_data();
    void filter();
    void writeFunctionCodes_data();
    void writeFunctionCodes();
    void capturedFrames_data();
    void capturedFrames();
    void capturedFramesGluedTogether();
    void resetForgetsHeldBytes();
    void agreesWithReferenceOnRandomStreams();
    void dropsExactlyTheWriteFramesOfRandomStreams();
    void controlModePassesRandomStreamsUntouched();
};

void ReadOnlyTunnelGuardTest::filter_data()
{
    QTest::addColumn<Calls>("calls");

    const QByteArray write = frame(6);
    const QByteArray read = frame(3);
    const QByteArray inputRead = frame(4);
    const QByteArray noise = hex("0102035a");

    QTest::newRow("write frame dropped") << Calls{readOnlyCall(write, {}, true)};
    QTest::newRow("holding read passes") << Calls{readOnlyCall(read, read)};
    QTest::newRow("input read passes") << Calls{readOnlyCall(inputRead, inputRead)};
    QTest::newRow("write split in its payload")
        << Calls{readOnlyCall(write.left(20), {}), readOnlyCall(write.mid(20), {}, true)};
    QTest::newRow("write split in its header")
        << Calls{readOnlyCall(write.left(5), {}), readOnlyCall(write.mid(5), {}, true)};
    QTest::newRow("write split inside its marker")
        << Calls{readOnlyCall(write.left(1), {}), readOnlyCall(write.mid(1), {}, true)};
    QTest::newRow("read then write in one call") << Calls{readOnlyCall(read + write, read, true)};
    QTest::newRow("write then read in one call") << Calls{readOnlyCall(write + read, read, true)};
    QTest::newRow("read completes while a write begins")
        << Calls{readOnlyCall(read.left(10), {}), readOnlyCall(read.mid(10) + write.left(10), read),
                 readOnlyCall(write.mid(10), {}, true)};
    QTest::newRow("bytes without a marker come out at once") << Calls{readOnlyCall(noise, noise)};
    QTest::newRow("a last 0x59 waits for the next call")
        << Calls{readOnlyCall(hex("010259"), hex("0102")), readOnlyCall(hex("0304"), hex("590304"))};
    QTest::newRow("a lone 0x59 that begins a marker")
        << Calls{readOnlyCall(noise + write.left(1), noise), readOnlyCall(write.mid(1), {}, true)};
    QTest::newRow("noise in front of a read") << Calls{readOnlyCall(noise + read, noise + read)};
    QTest::newRow("noise in front of a write") << Calls{readOnlyCall(noise + write, noise, true)};

    for (const int length : {0, 1, 4091, 0xFFFF}) {
        // Six bytes, so that taking them for a 7-byte frame would swallow the write's marker.
        QByteArray implausible = hex("595900010000");
        implausible[4] = char(length >> 8);
        implausible[5] = char(length & 0xFF);
        QTest::addRow("length %d is no frame: its marker passes, the search goes on", length)
            << Calls{readOnlyCall(implausible + write, implausible, true)};
    }
    QTest::newRow("length 4090 is a frame to wait for")
        << Calls{readOnlyCall(frame(6, 4096).left(100), {}), readOnlyCall(frame(6, 4096).mid(100), {}, true)};
    // The first marker reads 0x0001 as its length; the frame begins two bytes later.
    QTest::newRow("four 0x59 in a row: the search resumes after two")
        << Calls{readOnlyCall(hex("5959") + write, hex("5959"), true)};

    QTest::newRow("not a transparent frame passes") << Calls{readOnlyCall(frame(6, 34, 0x01), frame(6, 34, 0x01))};
    const QByteArray short27 = frame(0, 27);
    QTest::newRow("a 27-byte frame has no function code")
        << Calls{readOnlyCall(short27 + hex("06"), short27 + hex("06"))};
    QTest::newRow("a 28-byte frame has one") << Calls{readOnlyCall(frame(6, 28), {}, true)};

    QTest::newRow("fewer than 8 bytes after a marker are held")
        << Calls{readOnlyCall(noise + read.left(7), noise), readOnlyCall(read.mid(7), read)};
    QTest::newRow("a frame is held until its length has arrived")
        << Calls{readOnlyCall(read.left(33), {}), readOnlyCall(read.right(1), read)};

    QTest::newRow("control sends held bytes then new ones, and holds nothing")
        << Calls{readOnlyCall(write.left(20), {}), controlCall(hex("0a0b"), write.left(20) + hex("0a0b")),
                 readOnlyCall(read, read)};
    QTest::newRow("control passes write frames") << Calls{controlCall(write, write)};
    QTest::newRow("control passes a held last 0x59")
        << Calls{readOnlyCall(hex("0159"), hex("01")), controlCall({}, hex("59"))};
    QTest::newRow("read-only again after control")
        << Calls{controlCall(write.left(20), write.left(20)), readOnlyCall(write.mid(20), write.mid(20)),
                 readOnlyCall(write, {}, true)};
}

void ReadOnlyTunnelGuardTest::filter()
{
    QFETCH(Calls, calls);
    ReadOnlyTunnelGuard guard;
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const Call &call = calls[i];
        const TunnelFilterResult result = guard.filter(call.bytes, call.readOnly);
        QVERIFY2(result.bytes == call.expected,
                 qPrintable(QStringLiteral("call %1: got %2").arg(i).arg(QString::fromLatin1(result.bytes.toHex(' ')))));
        QCOMPARE(result.blockedWrite, call.blockedWrite);
    }
}

void ReadOnlyTunnelGuardTest::writeFunctionCodes_data()
{
    QTest::addColumn<int>("functionCode");
    QTest::addColumn<bool>("blocked");
    for (int code = 0; code < 256; ++code)
        QTest::addRow("function %d", code) << code << QList<int>{5, 6, 15, 16, 22, 23}.contains(code);
}

void ReadOnlyTunnelGuardTest::writeFunctionCodes()
{
    QFETCH(int, functionCode);
    QFETCH(bool, blocked);
    const QByteArray bytes = frame(quint8(functionCode));
    const TunnelFilterResult result = ReadOnlyTunnelGuard().filter(bytes, true);
    QCOMPARE(result.blockedWrite, blocked);
    QCOMPARE(result.bytes, blocked ? QByteArray() : bytes);
}

void ReadOnlyTunnelGuardTest::capturedFrames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("blocked");
    // Function 22 answers meter reads on these adapters, but as a request it is a mask write:
    // in a read-only session it is dropped like any write.
    const QStringList writes{QStringLiteral("write-single-register-request"),
                             QStringLiteral("meter-read-response-fc22")};
    const QList<CapturedFrame> captured = loadCapturedFrames();
    QVERIFY(captured.size() >= 9);
    for (const CapturedFrame &frame : captured)
        QTest::newRow(qPrintable(frame.name)) << frame.bytes << writes.contains(frame.name);
}

void ReadOnlyTunnelGuardTest::capturedFrames()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, blocked);
    for (qsizetype cut = 0; cut <= bytes.size(); ++cut) {
        ReadOnlyTunnelGuard guard;
        const TunnelFilterResult first = guard.filter(bytes.left(cut), true);
        const TunnelFilterResult second = guard.filter(bytes.mid(cut), true);
        QCOMPARE(first.bytes + second.bytes, blocked ? QByteArray() : bytes);
        QCOMPARE(first.blockedWrite || second.blockedWrite, blocked);
        QCOMPARE(second.blockedWrite, blocked && cut < bytes.size());
    }
}

void ReadOnlyTunnelGuardTest::capturedFramesGluedTogether()
{
    QByteArray stream;
    QByteArray allowed;
    for (const CapturedFrame &frame : loadCapturedFrames()) {
        stream += frame.bytes;
        if (frame.name != QLatin1String("write-single-register-request")
            && frame.name != QLatin1String("meter-read-response-fc22"))
            allowed += frame.bytes;
    }
    const TunnelFilterResult result = ReadOnlyTunnelGuard().filter(stream, true);
    QCOMPARE(result.bytes, allowed);
    QVERIFY(result.blockedWrite);
}

void ReadOnlyTunnelGuardTest::resetForgetsHeldBytes()
{
    ReadOnlyTunnelGuard guard;
    QCOMPARE(guard.filter(frame(3).left(20), true).bytes, QByteArray());
    guard.reset();
    QCOMPARE(guard.filter(hex("0102"), true).bytes, hex("0102"));
    QCOMPARE(guard.filter(hex("59"), true).bytes, QByteArray());
    guard.reset();
    QCOMPARE(guard.filter(hex("0102"), false).bytes, hex("0102"));
}

void ReadOnlyTunnelGuardTest::agreesWithReferenceOnRandomStreams()
{
    for (quint32 seed = 1; seed <= 400; ++seed) {
        StreamMaker maker(seed);
        const QList<Piece> pieces = seed % 2 ? maker.hostileStream() : maker.cleanStream();
        ReadOnlyTunnelGuard guard;
        ReferenceGuard reference;
        const QList<QByteArray> messages = maker.cut(joined(pieces, true));
        for (qsizetype i = 0; i < messages.size(); ++i) {
            // The relay reads the session's mode afresh for every message.
            const bool readOnly = !maker.chance(5);
            const TunnelFilterResult actual = guard.filter(messages[i], readOnly);
            const TunnelFilterResult expected = reference.filter(messages[i], readOnly);
            if (actual != expected)
                QFAIL(qPrintable(QStringLiteral("seed %1, message %2 differs").arg(seed).arg(i)));
            QVERIFY(reference.buffer.size() <= 4095);
        }
        // What is still held comes out in front of the next control-mode message.
        QCOMPARE(guard.filter({}, false).bytes, reference.buffer);
    }
}

void ReadOnlyTunnelGuardTest::dropsExactlyTheWriteFramesOfRandomStreams()
{
    for (quint32 seed = 1; seed <= 400; ++seed) {
        StreamMaker maker(seed);
        const QList<Piece> pieces = maker.cleanStream();
        const QList<qsizetype> ends = writeEnds(pieces);
        ReadOnlyTunnelGuard guard;
        QByteArray output;
        qsizetype received = 0;
        for (const QByteArray &message : maker.cut(joined(pieces, true))) {
            const TunnelFilterResult result = guard.filter(message, true);
            output += result.bytes;
            // A write is blocked in the message that brings its last byte, and only then.
            const bool endsAWrite = std::any_of(ends.begin(), ends.end(), [&](qsizetype end) {
                return end > received && end <= received + message.size();
            });
            received += message.size();
            if (result.blockedWrite != endsAWrite)
                QFAIL(qPrintable(QStringLiteral("seed %1: blockedWrite wrong at offset %2").arg(seed).arg(received)));
        }
        if (output != joined(pieces, false))
            QFAIL(qPrintable(QStringLiteral("seed %1: output differs from the stream without its writes").arg(seed)));
        QCOMPARE(guard.filter({}, false).bytes, QByteArray());
    }
}

void ReadOnlyTunnelGuardTest::controlModePassesRandomStreamsUntouched()
{
    for (quint32 seed = 1; seed <= 100; ++seed) {
        StreamMaker maker(seed);
        ReadOnlyTunnelGuard guard;
        for (const QByteArray &message : maker.cut(joined(maker.hostileStream(), true))) {
            const TunnelFilterResult result = guard.filter(message, false);
            QCOMPARE(result.bytes, message);
            QVERIFY(!result.blockedWrite);
        }
    }
}

QTEST_GUILESS_MAIN(ReadOnlyTunnelGuardTest)
#include "read_only_tunnel_guard_test.moc"
