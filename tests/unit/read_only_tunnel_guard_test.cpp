/*
 * Tests the filter between an engineer and a device's tunnel: in read-only mode read requests and
 * heartbeats go through, other intact frames are reported as blocked writes, and the rest is
 * counted as dropped; in control mode bytes pass as they are. Tables of calls with known answers
 * come first, then captured frames cut at each offset. Random streams follow, judged either by the
 * pieces they were made of or by a second, simpler filter that gets the same messages. The guard
 * holds an unfinished frame between calls, so a test feeds one guard its messages in order.
 */
#include "captured_frames.h"
#include "core/givenergy_frame_codec.h"
#include "services/read_only_tunnel_guard.h"

#include <QSet>
#include <QTest>
#include <random>

using namespace kestrova;

namespace {

// A frame begins with this byte twice. Streams are made with or without it to decide whether a
// false frame start can turn up.
constexpr char marker = 0x59;
// What a read-only engineer may send: a heartbeat, and reads of holding and input registers.
const QList<int> readCodes{3, 4};
// The names are those of the captured frames. A capture not listed here is expected to be blocked,
// so a new one that should pass has to be added.
const QStringList passingCaptures{QStringLiteral("identity-request-adapter-AB1234G000"),
                                  QStringLiteral("adapter-heartbeat")};

// QByteArray::fromHex skips characters that are not hex digits, so a mistyped literal gives other
// or fewer bytes and no error.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A whole, well-formed transparent frame of `size` bytes (at least 30): Modbus slave 0x11,
// `functionCode`, then `fill`, with the Modbus part's length and CRC as a device expects them.
QByteArray transparent(quint8 functionCode, qsizetype size = 34, char fill = 0x00)
{
    // Of the 28 bytes taken off, 26 stand before the Modbus part and 2 are the CRC after it. A
    // 34-byte frame has 6 Modbus bytes, and 30 is the least because the two below are written by
    // index.
    QByteArray modbus(size - 28, fill);
    modbus[0] = 0x11;
    modbus[1] = char(functionCode);
    return GivEnergyFrameCodec::buildTransparentFrame("AB1234G567", modbus);
}

// A frame with only the header right: marker, protocol, length, unit and frame function; the
// Modbus function code at offset 27 when the frame is long enough; `fill` everywhere else.
QByteArray rawFrame(quint8 functionCode, qsizetype size = 34, quint8 frameFunction = 0x02, char fill = 0x00)
{
    QByteArray bytes(size, fill);
    // The length field does not count the six bytes up to its own end: a 34-byte frame carries 28,
    // which is 00 1C.
    const qsizetype length = size - 6;
    // Length and frame function are placeholders here and are set below. Byte 6, the unit, stays
    // 1.
    bytes.replace(0, 8, hex("5959000100000100"));
    bytes[4] = char(length >> 8);
    bytes[5] = char(length & 0xFF);
    bytes[7] = char(frameFunction);
    // A 27-byte frame ends at index 26 and has no function code to set.
    if (size > 27)
        bytes[27] = char(functionCode);
    return bytes;
}

// The frame is taken by value, so the caller's copy stays whole and can be sent after the altered
// one.
QByteArray withByte(QByteArray bytes, qsizetype index, quint8 value)
{
    bytes[index] = char(value);
    return bytes;
}

QByteArray flipped(const QByteArray &bytes, qsizetype index)
{
    // Inverting all bits always gives another value, whatever the byte was.
    return withByte(bytes, index, quint8(~bytes[index]));
}

// One message from the engineer and what the guard must make of it.
struct Call {
    // The message as it arrives. It need not line up with frames: it may hold part of one or
    // several.
    QByteArray bytes;
    bool readOnly = true;
    // What must come out of this one call, which can include bytes held since an earlier call.
    QByteArray expected;
    // Set when an intact frame was refused in this call. The part of a write that arrives first
    // does not set it.
    bool blockedWrite = false;
    // Bytes that belonged to no intact frame. A blocked write is not counted here, so the two
    // results tell different things.
    qsizetype droppedInvalidBytes = 0;
};
using Calls = QList<Call>;

// The braces fill Call in the order of its fields, so a field added or moved there has to be
// followed here and in controlCall().
Call readOnlyCall(QByteArray bytes, QByteArray expected, bool blockedWrite = false, qsizetype dropped = 0)
{
    return {std::move(bytes), true, std::move(expected), blockedWrite, dropped};
}

// Control mode reports nothing blocked and nothing dropped, whatever the bytes are. The frameEnd()
// test does not compare the output of these calls, so its rows may leave the expected bytes empty.
Call controlCall(QByteArray bytes, QByteArray expected)
{
    return {std::move(bytes), false, std::move(expected), false, 0};
}

// The guard's rules written as plainly as possible, one byte or one frame at a time, copying and
// shifting a buffer at every step, with a CRC of its own: slow, but easy to check by eye against
// the rules. The guard must agree with it on every call.
class PlainGuard
{
public:
    TunnelFilterResult filter(const QByteArray &bytes, bool readOnly)
    {
        // Held bytes go out in front of the new ones, so the stream keeps its order when the mode
        // changes in the middle of a frame.
        if (!readOnly) {
            const QByteArray output = buffer + bytes;
            buffer.clear();
            return {output, false, 0};
        }
        buffer += bytes;
        TunnelFilterResult result;
        while (!buffer.isEmpty()) {
            // Six bytes are marker, protocol and length. With fewer, the front byte goes as long
            // as the rest cannot begin a frame: of 01 02 59 the first two are dropped and 59
            // waits.
            if (buffer.size() < 6) {
                if (!canStillBeginFrame(buffer))
                    dropFront(1, result);
                else
                    break;
                continue;
            }
            // The high byte comes first: 00 1C is 28.
            const int length = quint8(buffer[4]) * 256 + quint8(buffer[5]);
            if (!buffer.startsWith(start) || length < 2 || length > 4090) {
                // One byte only, as a true start may follow directly. In 59 59 59 59 00 01 two
                // such steps reach the frame, where dropping six bytes would lose it.
                dropFront(1, result);
                continue;
            }
            const int size = length + 6;
            // The frame is not complete yet and waits. The largest has 4096 bytes, so at most 4095
            // are held after a call.
            if (buffer.size() < size)
                break;
            const QByteArray frame = buffer.left(size);
            // The frame leaves the buffer whole, whatever becomes of it, so a frame carried inside
            // it is not scanned as one of its own.
            buffer.remove(0, size);
            // The size test stands before the two calls because they index the inner length at
            // bytes 18 to 25 and the CRC at the last two. The inner length covers the Modbus part
            // and the CRC: 34 less 26 is 8.
            const bool intact = frame[7] == 2 && size >= 28 && innerLength(frame) == quint64(size - 26) && crcHolds(frame);
            // Being a read is not enough: a request has exactly 34 bytes. An intact frame of
            // function 3 with 36 bytes is blocked.
            const bool read = intact && size == 34 && readCodes.contains(quint8(frame[27]));
            // A heartbeat is known by frame function and size alone, as it has no Modbus part to
            // check.
            const bool heartbeat = frame[7] == 1 && size == 19;
            // The search begins at index 1 to skip the frame's own start. A second start inside
            // refuses the frame: an intact read then counts as blocked, a heartbeat as dropped.
            if ((read || heartbeat) && frame.indexOf(start, 1) < 0)
                result.bytes += frame;
            else if (intact)
                result.blockedWrite = true;
            else
                result.droppedInvalidBytes += size;
        }
        return result;
    }

    // Everything let through splits into whole frames: marker, protocol 1, length 2 to 4090.
    bool atFrameEnd(const QByteArray &passed) const
    {
        // Walks from the very first byte let through. One that is no frame start gives false for
        // good, since the walk meets it again at each later call. Nothing passed yet counts as a
        // frame end.
        qsizetype at = 0;
        while (at < passed.size()) {
            if (passed.size() - at < 6 || passed.mid(at, 4) != start)
                return false;
            const int length = quint8(passed[at + 4]) * 256 + quint8(passed[at + 5]);
            if (length < 2 || length > 4090)
                return false;
            at += length + 6;
        }
        // A last frame cut short takes the position beyond the end, which gives false.
        return at == passed.size();
    }

    // Public so that a test can check how much is held and compare it with what the guard gives
    // out at the end.
    QByteArray buffer;

private:
    // True when some length from 2 to 4090 completes these few bytes to a frame start.
    static bool canStillBeginFrame(const QByteArray &bytes)
    {
        // Built once, at first use, from each allowed length. Lengths end at 0F FA, so 59 59 00 01
        // 0F can begin a frame and 59 59 00 01 10 cannot, which is known before the sixth byte
        // arrives.
        static const QSet<QByteArray> beginnings = [] {
            QSet<QByteArray> all;
            for (int length = 2; length <= 4090; ++length) {
                const QByteArray whole = hex("59590001") + char(length / 256) + char(length % 256);
                // Beginnings of one to five bytes. At six the length is complete and filter()
                // checks it directly.
                for (qsizetype size = 1; size < whole.size(); ++size)
                    all.insert(whole.left(size));
            }
            return all;
        }();
        return beginnings.contains(bytes);
    }

    // Dropping and counting are done together, so the count cannot differ from what left the
    // buffer.
    void dropFront(qsizetype count, TunnelFilterResult &result)
    {
        buffer.remove(0, count);
        result.droppedInvalidBytes += count;
    }

    static quint64 innerLength(const QByteArray &frame)
    {
        // Eight bytes with the highest first. The callers ensure at least 28 bytes, so index 25
        // exists.
        quint64 length = 0;
        for (int i = 18; i < 26; ++i)
            length = length * 256 + quint8(frame[i]);
        return length;
    }

    static bool crcHolds(const QByteArray &frame)
    {
        // The usual Modbus CRC, one bit at a time: it starts at FFFF and covers the Modbus part,
        // from byte 26 up to the CRC itself.
        int crc = 0xFFFF;
        for (qsizetype i = 26; i < frame.size() - 2; ++i) {
            crc ^= quint8(frame[i]);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        }
        // The CRC is stored low byte first, the other way round from the frame's length fields.
        return quint8(frame[frame.size() - 2]) == (crc & 0xFF) && quint8(frame[frame.size() - 1]) == (crc >> 8);
    }

    const QByteArray start = hex("59590001");
};

// Random engineer streams. A piece is what the stream is made of, with what read-only mode makes
// of it.
enum class Fate { passes, blocked, dropped };
// The fate is what a clean stream is checked against. In a hostile stream the default stands for
// many pieces and means nothing, as neighbouring pieces can combine.
struct Piece {
    QByteArray bytes;
    Fate fate = Fate::dropped;
};

class StreamMaker
{
public:
    // The seed alone decides the stream, so the seed named in a failure brings it back. Another
    // standard library may draw other numbers from the same seed.
    explicit StreamMaker(quint32 seed) : m_random(seed), m_captured(loadCapturedFrames()) {}

    // Both ends are included.
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    bool chance(int percent) { return number(1, 100) <= percent; }

    // Whole, well-formed frames with noise between them that holds no 0x59, so where every frame
    // begins and ends is known and the result can be checked against the pieces.
    QList<Piece> cleanStream()
    {
        QList<Piece> pieces;
        const int count = number(1, 40);
        for (int i = 0; i < count; ++i) {
            // Noise free of 0x59 cannot join the frame behind it to form another start, so its
            // whole length is what must be dropped.
            if (chance(15))
                pieces.append({noise(false), Fate::dropped});
            pieces.append(chance(30) ? capturedPiece() : framePiece(false));
        }
        return pieces;
    }

    // The same with hostile pieces: stray and paired 0x59 bytes, bad lengths and protocols,
    // broken CRCs and inner lengths, frames cut short, frames inside frames, and the stray byte
    // in front of a write. Only the plain model can say what comes out.
    QList<Piece> hostileStream()
    {
        QList<Piece> pieces;
        const int count = number(1, 40);
        for (int i = 0; i < count; ++i) {
            // Numbers 7 and 8 both go to the default, so ordinary frames come twice as often as
            // each hostile kind.
            switch (number(0, 8)) {
            case 0: pieces.append({noise(true)}); break;
            case 1: pieces.append({badHeader()}); break;
            // Up to 40 bytes of a frame of at least 30, so a short one may also go in whole. A cut
            // one takes the bytes of the next pieces as its own.
            case 2: pieces.append({framePiece(true).bytes.left(number(1, 40))}); break;
            case 3: pieces.append(capturedPiece()); break;
            case 4: pieces.append({damaged(framePiece(false).bytes)}); break;
            case 5: pieces.append({nested()}); break;
            case 6: pieces.append({QByteArray(1, marker) + writeFrame()}); break;
            default: pieces.append(framePiece(true)); break;
            }
        }
        return pieces;
    }

    // Cuts the stream at random points, from single bytes to several frames per message.
    QList<QByteArray> cut(const QByteArray &stream)
    {
        // Half of the streams go in messages of up to 8 bytes, which splits headers often. The
        // others go up to 600, which puts several frames in one message.
        const int largest = chance(50) ? 8 : 600;
        QList<QByteArray> messages;
        for (qsizetype at = 0; at < stream.size();) {
            // Now and then the lower limit is 0, so empty messages turn up too. The last cut may
            // reach past the end, where mid() gives just what is left.
            const qsizetype size = number(chance(5) ? 0 : 1, largest);
            messages.append(stream.mid(at, size));
            at += size;
        }
        return messages;
    }

private:
    QByteArray randomBytes(qsizetype size, bool withMarkers)
    {
        QByteArray bytes(size, 0);
        for (char &byte : bytes) {
            // With markers a tenth of the bytes is 0x59 on purpose, as pure chance would rarely
            // put two together.
            byte = char(withMarkers && chance(10) ? marker : number(0, 255));
            if (!withMarkers && byte == marker)
                byte = 0x58;
        }
        return bytes;
    }

    // A well-formed frame: mostly an intact transparent frame with any function code, a third of
    // them of a read request's size, sometimes another frame function. Contents with markers may
    // happen to hold a frame start.
    Piece framePiece(bool withMarkers)
    {
        static const QList<int> codes{1, 2, 3, 4, 5, 6, 8, 15, 16, 21, 22, 23, 0x41, 0x83, 0x86, 0x90};
        // Three in ten have the size of a read request. A few of the others may grow to 4096
        // bytes, the largest a frame can be, and the rest stay at 300 or less.
        const qsizetype size = chance(30) ? 34 : chance(5) ? number(30, 4096) : number(30, 300);
        if (chance(15)) {
            // A frame of another function than transparent is no request the device takes from
            // an engineer; a hostile one may be 2, with contents that are not intact.
            const int frameFunction = withMarkers ? number(0, 255) : number(3, 257) % 256;
            // For a clean stream the function was drawn from 3 to 257 and taken modulo 256, which
            // gives 3 to 255, then 0 and 1, but not 2. Function 1 makes no heartbeat here, as the
            // frame has at least 30 bytes and not 19.
            QByteArray bytes = rawFrame(0, size, quint8(frameFunction));
            // Replaces what follows the eight header bytes, so the length and frame function stay
            // right.
            bytes.replace(8, size - 8, randomBytes(size - 8, withMarkers));
            return {bytes, Fate::dropped};
        }
        const quint8 code = quint8(codes[number(0, int(codes.size()) - 1)]);
        QByteArray modbus = randomBytes(size - 28, withMarkers);
        // Set after the random fill, which would overwrite it, and before the frame is built, so
        // that the CRC covers it.
        modbus[1] = char(code);
        // The expected fate holds for a clean stream. With markers the contents may carry a frame
        // start, and then even a read is blocked.
        const bool read = size == 34 && readCodes.contains(code);
        return {GivEnergyFrameCodec::buildTransparentFrame(randomBytes(10, withMarkers), modbus),
                read ? Fate::passes : Fate::blocked};
    }

    QByteArray writeFrame()
    {
        static const QList<int> writeCodes{5, 6, 8, 15, 16, 21, 22, 23};
        return transparent(quint8(writeCodes[number(0, int(writeCodes.size()) - 1)]), number(30, 80));
    }

    Piece capturedPiece()
    {
        const CapturedFrame &captured = m_captured[number(0, int(m_captured.size()) - 1)];
        return {captured.bytes, passingCaptures.contains(captured.name) ? Fate::passes : Fate::blocked};
    }

    QByteArray noise(bool withMarkers) { return randomBytes(number(1, 20), withMarkers); }

    QByteArray badHeader()
    {
        // A sound frame to start from, with one header field broken below so that no frame begins
        // at its first byte.
        QByteArray bytes = transparent(3, 40);
        const int choice = number(0, 2);
        if (choice == 0) { // length 0 or 1
            bytes[4] = 0x00;
            bytes[5] = char(number(0, 1));
        } else if (choice == 1) { // length above 4090
            // The least that can come out is 0F FB, which is 4091, one more than allowed.
            bytes[4] = char(number(0x0F, 0xFF));
            bytes[5] = char(number(0xFB, 0xFF));
        } else { // another protocol
            // One of the two protocol bytes becomes 2 or more, so the pair cannot be 00 01.
            bytes[number(2, 3)] = char(number(2, 255));
        }
        // The cut may fall before the broken field. What is left is then a good beginning that the
        // next piece continues.
        return bytes.left(number(2, 40));
    }

    // A frame with one byte changed past its header: a broken CRC, inner length or payload.
    QByteArray damaged(QByteArray bytes)
    {
        // The change stays behind the header, so the length still tells where the frame ends.
        const qsizetype at = number(8, int(bytes.size()) - 1);
        // The value is at least 1, so the byte does change.
        bytes[at] = char(bytes[at] ^ char(number(1, 255)));
        return bytes;
    }

    // A frame whose payload carries a whole frame, write or read.
    QByteArray nested()
    {
        const QByteArray inner = chance(50) ? writeFrame() : transparent(3, number(30, 80));
        // The outer frame has 8 to 40 bytes more than the inner one, which leaves room for its own
        // header.
        QByteArray outer = rawFrame(0, inner.size() + number(8, 40), chance(50) ? 0x01 : 0x02);
        // The offset runs from 8 to the last place where the inner frame still fits whole.
        outer.replace(number(8, int(outer.size() - inner.size())), inner.size(), inner);
        return outer;
    }

    std::mt19937 m_random;
    QList<CapturedFrame> m_captured;
};

QByteArray joined(const QList<Piece> &pieces)
{
    QByteArray bytes;
    for (const Piece &piece : pieces)
        bytes += piece.bytes;
    return bytes;
}

// What a read-only guard lets through a clean stream: its heartbeats and reads.
QByteArray passingFrames(const QList<Piece> &pieces)
{
    QByteArray bytes;
    for (const Piece &piece : pieces) {
        if (piece.fate == Fate::passes)
            bytes += piece.bytes;
    }
    return bytes;
}

// The stream offsets at which each blocked frame ends.
QList<qsizetype> writeEnds(const QList<Piece> &pieces)
{
    QList<qsizetype> ends;
    // Counts the bytes up to and including the current piece, so an end is the offset just past
    // the frame's last byte.
    qsizetype at = 0;
    for (const Piece &piece : pieces) {
        at += piece.bytes.size();
        if (piece.fate == Fate::blocked)
            ends.append(at);
    }
    return ends;
}

} // namespace

// Qt needs the element type to carry QList<Call> as a test column. The macro has to stand at
// global scope, after the unnamed namespace that declares the type.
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
    void frameEnd_data();
    void frameEnd();
    void agreesWithPlainModelOnRandomStreams();
    void passesExactlyTheReadsOfRandomStreams();
    void controlModePassesRandomStreamsUntouched();
};

void ReadOnlyTunnelGuardTest::filter_data()
{
    QTest::addColumn<Calls>("calls");

    const QByteArray write = transparent(6);
    const QByteArray read = transparent(3);
    const QByteArray inputRead = transparent(4);
    // No 0x59 in it, though 5a is close, so the four bytes can be dropped as soon as they arrive.
    const QByteArray noise = hex("0102035a");

    // Where the old guard let bytes through that it had not read as a frame.
    QTest::newRow("a stray 0x59 before a write and padding: the write is blocked")
        << Calls{readOnlyCall(hex("59") + write + QByteArray(227, 0x00), {}, true, 1 + 227)};
    QTest::newRow("bytes outside frames are dropped") << Calls{readOnlyCall(noise, {}, false, 4)};
    QTest::newRow("noise in front of a read is dropped") << Calls{readOnlyCall(noise + read, read, false, 4)};
    QTest::newRow("noise in front of a write is dropped") << Calls{readOnlyCall(noise + write, {}, true, 4)};
    // The altered frame is dropped byte by byte, since without a valid start its length means
    // nothing. All 34 bytes go, and the read behind it is still found.
    QTest::newRow("a marker without protocol 1 begins no frame")
        << Calls{readOnlyCall(withByte(read, 3, 0x02) + read, read, false, read.size())};
    // Byte 33 is the last of the CRC. The header is good, so the frame is taken off whole by its
    // length and the read behind it is not touched.
    QTest::newRow("a broken CRC drops the frame")
        << Calls{readOnlyCall(flipped(read, 33) + read, read, false, read.size())};
    // Byte 25 is the low end of the inner length, which is 8 in a 34-byte frame.
    QTest::newRow("a wrong Modbus length drops the frame")
        << Calls{readOnlyCall(withByte(read, 25, 0x09) + read, read, false, read.size())};
    // At 27 bytes there is no index 27, so the function code must not be looked at.
    QTest::newRow("a transparent frame too short for a function code is dropped")
        << Calls{readOnlyCall(rawFrame(0, 27) + read, read, false, 27)};
    // 8 and 34 and 4 make 46 bytes, with the write at offset 10. Function 1 is neither intact nor
    // of a heartbeat's size, so it counts as dropped and the write inside raises no report.
    const QByteArray carrier = rawFrame(0, 8 + write.size() + 4, 0x01).replace(10, write.size(), write);
    QTest::newRow("a frame that carries a write inside is dropped")
        << Calls{readOnlyCall(carrier + read, read, false, carrier.size())};
    const QByteArray readCarrier = rawFrame(0, 8 + read.size(), 0x02).replace(8, read.size(), read);
    QTest::newRow("a frame that carries any frame inside is dropped")
        << Calls{readOnlyCall(readCarrier, {}, false, readCarrier.size())};
    // The high length byte 10 means at least 4096, above the limit whatever comes next, so the
    // five bytes go without waiting for the sixth.
    QTest::newRow("held bytes that can no longer begin a frame are dropped at once")
        << Calls{readOnlyCall(hex("5959000110"), {}, false, 5), readOnlyCall(read, read)};
    // 59 is held at first. With 03 behind it no frame can begin, so the second call drops three
    // bytes, one more than it brought.
    QTest::newRow("a last 0x59 waits for the next call, then goes with what cannot follow it")
        << Calls{readOnlyCall(hex("010259"), {}, false, 2), readOnlyCall(hex("0304"), {}, false, 3)};
    QTest::newRow("four 0x59 in a row: the frame begins two bytes later")
        << Calls{readOnlyCall(hex("5959") + write, {}, true, 2)};
    // Just below the least length of 2, just above the greatest of 4090, and the highest the field
    // can hold.
    for (const int length : {0, 1, 4091, 0xFFFF}) {
        QByteArray implausible = hex("595900010000");
        implausible[4] = char(length >> 8);
        implausible[5] = char(length & 0xFF);
        QTest::addRow("length %d is no frame: its bytes go, the scan goes on", length)
            << Calls{readOnlyCall(implausible + write, {}, true, 6)};
    }

    // What the guard always did.
    QTest::newRow("write frame dropped") << Calls{readOnlyCall(write, {}, true)};
    QTest::newRow("holding read passes") << Calls{readOnlyCall(read, read)};
    QTest::newRow("input read passes") << Calls{readOnlyCall(inputRead, inputRead)};
    // A held part reports nothing: the write is blocked in the call that completes it.
    QTest::newRow("write split in its payload")
        << Calls{readOnlyCall(write.left(20), {}), readOnlyCall(write.mid(20), {}, true)};
    QTest::newRow("write split in its header")
        << Calls{readOnlyCall(write.left(5), {}), readOnlyCall(write.mid(5), {}, true)};
    QTest::newRow("write split inside its marker")
        << Calls{readOnlyCall(write.left(1), {}), readOnlyCall(write.mid(1), {}, true)};
    QTest::newRow("read then write in one call") << Calls{readOnlyCall(read + write, read, true)};
    QTest::newRow("write then read in one call") << Calls{readOnlyCall(write + read, read, true)};
    // The second call brings the read's last 24 bytes and the write's first 10. It gives out the
    // whole read, the 10 from before included, and keeps the 10 of the write.
    QTest::newRow("read completes while a write begins")
        << Calls{readOnlyCall(read.left(10), {}), readOnlyCall(read.mid(10) + write.left(10), read),
                 readOnlyCall(write.mid(10), {}, true)};
    QTest::newRow("a lone 0x59 that begins a marker")
        << Calls{readOnlyCall(noise + write.left(1), {}, false, 4), readOnlyCall(write.mid(1), {}, true)};
    // 4096 bytes in all. After 100 of them nothing may come out or be dropped, as the length is
    // still allowed.
    QTest::newRow("length 4090 is a frame to wait for")
        << Calls{readOnlyCall(transparent(6, 4096).left(100), {}), readOnlyCall(transparent(6, 4096).mid(100), {}, true)};
    QTest::newRow("the largest read is no read request: blocked")
        << Calls{readOnlyCall(transparent(3, 4096), {}, true)};
    // The frame is intact, so it is reported as blocked and not counted as dropped.
    QTest::newRow("a read of another size than a request is blocked") << Calls{readOnlyCall(transparent(3, 36), {}, true)};
    // The contents are zeros: function and size are all that is asked of a heartbeat.
    QTest::newRow("a frame of function 1 of the heartbeat's size passes")
        << Calls{readOnlyCall(rawFrame(0, 19, 0x01), rawFrame(0, 19, 0x01))};
    QTest::newRow("a frame of function 1 of another size is dropped")
        << Calls{readOnlyCall(rawFrame(0, 20, 0x01) + read, read, false, 20)};
    // A read's function code stands at byte 27 and the size is that of a request, but the frame
    // function is 3, so neither helps.
    QTest::newRow("a frame of another function is dropped")
        << Calls{readOnlyCall(rawFrame(3, 34, 0x03) + read, read, false, 34)};
    // Byte 27 says write, but the inner length is 0 where a 28-byte frame needs 2. It is not
    // intact, so no blocked write is reported.
    QTest::newRow("a 28-byte write without an intact Modbus part is dropped")
        << Calls{readOnlyCall(rawFrame(6, 28), {}, false, 28)};
    QTest::newRow("a write with a broken CRC is no frame the device takes: dropped")
        << Calls{readOnlyCall(flipped(write, 33), {}, false, 34)};
    QTest::newRow("diagnostics (function 8) is blocked") << Calls{readOnlyCall(transparent(8) + read, read, true)};
    QTest::newRow("write file record (function 21) is blocked") << Calls{readOnlyCall(transparent(21), {}, true)};
    QTest::newRow("a user-defined function is blocked") << Calls{readOnlyCall(transparent(0x41), {}, true)};
    // The ten bytes in place of the serial are themselves the start of a frame with length 28. The
    // outer frame is an intact 34-byte read request, so only the search for a second start can
    // refuse it.
    const QByteArray smuggling = GivEnergyFrameCodec::buildTransparentFrame(hex("59590001001c01020000"),
                                                                            hex("110300000001"));
    QTest::newRow("a read that carries a frame start is blocked") << Calls{readOnlyCall(smuggling, {}, true)};
    QTest::newRow("fewer than 8 bytes after a marker are held")
        << Calls{readOnlyCall(noise + read.left(7), {}, false, 4), readOnlyCall(read.mid(7), read)};
    QTest::newRow("a frame is held until its length has arrived")
        << Calls{readOnlyCall(read.left(33), {}), readOnlyCall(read.right(1), read)};

    // The 20 held bytes come out in front of 0a 0b. The read that follows passes alone, which
    // shows that nothing of them was kept.
    QTest::newRow("control sends held bytes then new ones, and holds nothing")
        << Calls{readOnlyCall(write.left(20), {}), controlCall(hex("0a0b"), write.left(20) + hex("0a0b")),
                 readOnlyCall(read, read)};
    QTest::newRow("control passes write frames") << Calls{controlCall(write, write)};
    // An empty control message is enough to bring out what is held.
    QTest::newRow("control passes a held last 0x59")
        << Calls{readOnlyCall(hex("0159"), {}, false, 1), controlCall({}, hex("59"))};
    // The first 20 bytes went out in control mode and are not remembered, so the other 14 begin no
    // frame and are dropped. The whole write after them is recognised again.
    QTest::newRow("read-only again after control: the rest of a frame is no frame")
        << Calls{controlCall(write.left(20), write.left(20)), readOnlyCall(write.mid(20), {}, false, 14),
                 readOnlyCall(write, {}, true)};
}

void ReadOnlyTunnelGuardTest::filter()
{
    QFETCH(Calls, calls);
    // One guard for the whole row, as bytes held by one call decide the result of the next.
    ReadOnlyTunnelGuard guard;
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const Call &call = calls[i];
        const TunnelFilterResult result = guard.filter(call.bytes, call.readOnly);
        // The bytes are printed in hex with the number of the call, since a failed comparison
        // would not tell which call it was.
        QVERIFY2(result.bytes == call.expected,
                 qPrintable(QStringLiteral("call %1: got %2").arg(i).arg(QString::fromLatin1(result.bytes.toHex(' ')))));
        QCOMPARE(result.blockedWrite, call.blockedWrite);
        QCOMPARE(result.droppedInvalidBytes, call.droppedInvalidBytes);
    }
}

void ReadOnlyTunnelGuardTest::writeFunctionCodes_data()
{
    QTest::addColumn<int>("functionCode");
    QTest::addColumn<bool>("blocked");
    // The whole range of a byte is tried. The expectation comes from readCodes, so 254 codes have
    // to be blocked and two pass.
    for (int code = 0; code < 256; ++code)
        QTest::addRow("function %d", code) << code << !readCodes.contains(code);
}

void ReadOnlyTunnelGuardTest::writeFunctionCodes()
{
    QFETCH(int, functionCode);
    QFETCH(bool, blocked);
    const QByteArray bytes = transparent(quint8(functionCode));
    const TunnelFilterResult result = ReadOnlyTunnelGuard().filter(bytes, true);
    QCOMPARE(result.blockedWrite, blocked);
    QCOMPARE(result.bytes, blocked ? QByteArray() : bytes);
    // A frame is either blocked or passed here. Neither may also count as dropped.
    QCOMPARE(result.droppedInvalidBytes, qsizetype(0));
}

void ReadOnlyTunnelGuardTest::capturedFrames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("blocked");
    // Only the read request and the heartbeat pass: the responses are intact transparent frames,
    // and nothing a read-only engineer sends (function 22 answers meter reads on these adapters,
    // but as a request it is a mask write).
    const QList<CapturedFrame> captured = loadCapturedFrames();
    // Captures that were not found would leave no rows, or fewer, and the test would seem to pass.
    QVERIFY(captured.size() >= 9);
    for (const CapturedFrame &frame : captured)
        QTest::newRow(qPrintable(frame.name)) << frame.bytes << !passingCaptures.contains(frame.name);
}

void ReadOnlyTunnelGuardTest::capturedFrames()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, blocked);
    // The cuts run from nothing in the first message to everything in it, with a new guard for
    // each.
    for (qsizetype cut = 0; cut <= bytes.size(); ++cut) {
        ReadOnlyTunnelGuard guard;
        const TunnelFilterResult first = guard.filter(bytes.left(cut), true);
        const TunnelFilterResult second = guard.filter(bytes.mid(cut), true);
        QCOMPARE(first.bytes + second.bytes, blocked ? QByteArray() : bytes);
        QCOMPARE(first.blockedWrite || second.blockedWrite, blocked);
        // The block is reported in the message with the frame's last byte. That is the second one
        // unless the cut stands at the very end.
        QCOMPARE(second.blockedWrite, blocked && cut < bytes.size());
        QCOMPARE(first.droppedInvalidBytes + second.droppedInvalidBytes, qsizetype(0));
    }
}

// The frames follow one another without a gap, so each must end exactly where its length says, or
// the next would not be found.
void ReadOnlyTunnelGuardTest::capturedFramesGluedTogether()
{
    QByteArray stream;
    QByteArray allowed;
    for (const CapturedFrame &frame : loadCapturedFrames()) {
        stream += frame.bytes;
        if (passingCaptures.contains(frame.name))
            allowed += frame.bytes;
    }
    const TunnelFilterResult result = ReadOnlyTunnelGuard().filter(stream, true);
    QCOMPARE(result.bytes, allowed);
    QVERIFY(result.blockedWrite);
    QCOMPARE(result.droppedInvalidBytes, qsizetype(0));
}

void ReadOnlyTunnelGuardTest::resetForgetsHeldBytes()
{
    ReadOnlyTunnelGuard guard;
    QCOMPARE(guard.filter(transparent(3).left(20), true).bytes, QByteArray());
    guard.reset();
    // The 14 bytes left of the 34 would complete the read had the first 20 been kept. After the
    // reset they begin no frame.
    QCOMPARE(guard.filter(transparent(3).mid(20), true).droppedInvalidBytes, qsizetype(14));
    QCOMPARE(guard.filter(hex("59"), true).bytes, QByteArray());
    guard.reset();
    // Control mode would put a held 59 in front, so its absence shows that the reset cleared it.
    QCOMPARE(guard.filter(hex("0102"), false).bytes, hex("0102"));
}

void ReadOnlyTunnelGuardTest::frameEnd_data()
{
    QTest::addColumn<Calls>("calls");
    QTest::addColumn<QList<bool>>("atFrameEnd"); // after each call

    const QByteArray write = transparent(6);
    const QByteArray read = transparent(3);
    QTest::newRow("whole frames in control") << Calls{controlCall(write + read, {}), controlCall(write, {})}
                                             << QList<bool>{true, true};
    QTest::newRow("30 of 34 bytes, then the rest")
        << Calls{controlCall(write.left(30), {}), controlCall(write.mid(30), {})} << QList<bool>{false, true};
    // The cuts fall inside the protocol and inside the length, so the guard has to carry an
    // unfinished header from call to call in control mode too.
    QTest::newRow("a frame start cut short, then the rest")
        << Calls{controlCall(write.left(3), {}), controlCall(write.mid(3, 2), {}), controlCall(write.mid(5), {})}
        << QList<bool>{false, false, true};
    // 01 02 has gone out and cannot be called back, so no whole frame afterwards makes the
    // position known again.
    QTest::newRow("bytes that are no frame lose the frames for good")
        << Calls{controlCall(hex("0102"), {}), controlCall(write, {}), readOnlyCall(read, read)}
        << QList<bool>{false, false, false};
    QTest::newRow("a length above 4090 is no frame")
        << Calls{controlCall(hex("59590001ffff"), {}), controlCall(write, {})} << QList<bool>{false, false};
    // The answer is about bytes let through. The two dropped and the 20 held have not gone out, so
    // the last byte sent is still the end of the read.
    QTest::newRow("read-only frames keep the frame end; dropped bytes never went")
        << Calls{controlCall(write, {}), readOnlyCall(hex("0102") + read + write.left(20), read, false, 2)}
        << QList<bool>{true, true};
    // Holding the 20 bytes leaves the position at a frame end. Sending them in control mode puts
    // it inside a frame, and the other 14 bring it to the end.
    QTest::newRow("bytes held in read-only mode go out in control, mid-frame")
        << Calls{readOnlyCall(write.left(20), {}), controlCall({}, write.left(20)), controlCall(write.mid(20), write.mid(20))}
        << QList<bool>{true, false, true};
}

// Where the bytes let through stand: at the end of a whole frame, or inside one (or lost).
void ReadOnlyTunnelGuardTest::frameEnd()
{
    QFETCH(Calls, calls);
    QFETCH(QList<bool>, atFrameEnd);
    ReadOnlyTunnelGuard guard;
    QVERIFY(guard.atFrameEnd());
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const TunnelFilterResult result = guard.filter(calls[i].bytes, calls[i].readOnly);
        // Control calls are left out because most rows give no expected bytes for them.
        if (calls[i].readOnly)
            QCOMPARE(result.bytes, calls[i].expected);
        QVERIFY2(guard.atFrameEnd() == atFrameEnd[i], qPrintable(QStringLiteral("after call %1").arg(i)));
    }
    // After a row that lost the frames this is the way back to a known position.
    guard.reset();
    QVERIFY(guard.atFrameEnd());
}

void ReadOnlyTunnelGuardTest::agreesWithPlainModelOnRandomStreams()
{
    for (quint32 seed = 1; seed <= 400; ++seed) {
        StreamMaker maker(seed);
        // Odd seeds give hostile streams and even ones clean streams, 200 of each.
        const QList<Piece> pieces = seed % 2 ? maker.hostileStream() : maker.cleanStream();
        ReadOnlyTunnelGuard guard;
        PlainGuard model;
        QByteArray passed;
        const QList<QByteArray> messages = maker.cut(joined(pieces));
        for (qsizetype i = 0; i < messages.size(); ++i) {
            // The relay reads the session's mode afresh for every message.
            const bool readOnly = !maker.chance(5);
            const TunnelFilterResult actual = guard.filter(messages[i], readOnly);
            const TunnelFilterResult expected = model.filter(messages[i], readOnly);
            if (actual != expected)
                QFAIL(qPrintable(QStringLiteral("seed %1, message %2 differs").arg(seed).arg(i)));
            // One less than the largest frame. This shows that an unfinished frame cannot make the
            // held bytes grow without limit.
            QVERIFY(model.buffer.size() <= 4095);
            passed += expected.bytes;
            // The guard answers from what it keeps between calls, the model by walking through
            // everything passed since the start.
            if (guard.atFrameEnd() != model.atFrameEnd(passed))
                QFAIL(qPrintable(QStringLiteral("seed %1, message %2: frame end differs").arg(seed).arg(i)));
        }
        // What is still held comes out in front of the next control-mode message.
        QCOMPARE(guard.filter({}, false).bytes, model.buffer);
    }
}

void ReadOnlyTunnelGuardTest::passesExactlyTheReadsOfRandomStreams()
{
    for (quint32 seed = 1; seed <= 400; ++seed) {
        StreamMaker maker(seed);
        const QList<Piece> pieces = maker.cleanStream();
        // Clean pieces have known borders, so the end of each blocked frame is known without
        // asking a second filter.
        const QList<qsizetype> ends = writeEnds(pieces);
        ReadOnlyTunnelGuard guard;
        QByteArray output;
        // The stream offset where the current message begins. It is moved on only after the search
        // for ends, which needs both sides of the message.
        qsizetype received = 0;
        qsizetype dropped = 0;
        for (const QByteArray &message : maker.cut(joined(pieces))) {
            const TunnelFilterResult result = guard.filter(message, true);
            output += result.bytes;
            dropped += result.droppedInvalidBytes;
            // A write is blocked in the message that brings its last byte, and only then.
            const bool endsAWrite = std::any_of(ends.begin(), ends.end(), [&](qsizetype end) {
                return end > received && end <= received + message.size();
            });
            received += message.size();
            if (result.blockedWrite != endsAWrite)
                QFAIL(qPrintable(QStringLiteral("seed %1: blockedWrite wrong at offset %2").arg(seed).arg(received)));
        }
        // Compared as one run of bytes, so a frame lost, repeated or out of order shows as well.
        if (output != passingFrames(pieces))
            QFAIL(qPrintable(QStringLiteral("seed %1: output differs from the heartbeats and reads").arg(seed)));
        // Takes in frames of another frame function besides the noise, as both have the fate
        // dropped.
        qsizetype noise = 0;
        for (const Piece &piece : pieces)
            noise += piece.fate == Fate::dropped ? piece.bytes.size() : 0;
        QCOMPARE(dropped, noise);
        // A clean stream ends with a whole frame, so nothing may still be held.
        QCOMPARE(guard.filter({}, false).bytes, QByteArray());
    }
}

void ReadOnlyTunnelGuardTest::controlModePassesRandomStreamsUntouched()
{
    for (quint32 seed = 1; seed <= 100; ++seed) {
        StreamMaker maker(seed);
        ReadOnlyTunnelGuard guard;
        for (const QByteArray &message : maker.cut(joined(maker.hostileStream()))) {
            const TunnelFilterResult result = guard.filter(message, false);
            // Compared message by message: control mode may not hold back even an unfinished
            // frame.
            QCOMPARE(result.bytes, message);
            QVERIFY(!result.blockedWrite);
            QCOMPARE(result.droppedInvalidBytes, qsizetype(0));
        }
    }
}

QTEST_GUILESS_MAIN(ReadOnlyTunnelGuardTest)
#include "read_only_tunnel_guard_test.moc"
