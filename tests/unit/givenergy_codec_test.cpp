/*
 * Tests GivEnergy frames as bytes, in both directions: requests are built and compared with fixed
 * hex, and answers are cut from a stream, checked and read. The answers come from
 * InverterSimulator and from captured frames, so the reader is not tested merely against its own
 * writer. Cutting works on a ReceiveBuffer that keeps unfinished bytes between reads, and takeAll
 * empties it of whole frames after each one. Many rows change one byte of a sound frame by its
 * offset, so they depend on the frame's layout staying as it is.
 */
#include "captured_frames.h"
#include "identity_printing.h"
#include "inverter_simulator.h"
#include "core/givenergy_frame_codec.h"
#include "services/givenergy_identity_probe.h"

#include <QTest>

using namespace kestrova;
using Codec = GivEnergyFrameCodec;

// Needed for the identity column of capturedFrames_data, where an empty optional stands for a
// frame without an identity.
Q_DECLARE_METATYPE(std::optional<AgentDeviceIdentity>)

namespace {
// fromHex skips characters that are not hex digits without a word, so a mistyped literal gives
// fewer bytes, not an error.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A 60-register answer as the simulator (and a real inverter) sends it.
QByteArray identityFrame(const QString &serial = QStringLiteral("SA2114G047"))
{
    // The 60 registers fill 120 bytes of the answer. The first one is not zero so that
    // parseGivEnergyRegisters has a value to recognise.
    QList<quint16> registers(60, 0);
    registers[0] = 0x2001;
    return InverterSimulator::buildReadResponse(QStringLiteral("WF2125G316"), 0x11, 3, serial, 0, registers);
}

// Works on its own copy, so the caller's frame stays sound for the next row. The CRC is not worked
// out again: a change in the Modbus part leaves a CRC that no longer fits.
QByteArray withByte(QByteArray frame, int index, quint8 value)
{
    frame[index] = char(value);
    return frame;
}

// Cuts every frame it can from the buffer.
QList<QByteArray> takeAll(ReceiveBuffer &buffer)
{
    QList<QByteArray> frames;
    // The loop stops at an empty optional, not at an empty frame. Whatever cannot be cut yet is
    // left in the buffer for the caller.
    while (auto frame = Codec::takeGivEnergyFrame(buffer))
        frames.append(*frame);
    return frames;
}
} // namespace

class GivEnergyCodecTest : public QObject
{
    Q_OBJECT

private slots:
    void identityRequestIsAlwaysTheSame34Bytes()
    {
        // The layout that the offsets in this test rely on: marker 5959, protocol 0001, a two-byte
        // length, unit, function, ten bytes of serial from 8, an eight-byte length from 18, and
        // the Modbus part from 26. The first length is 1c, 28, for the 34 bytes less the six up to
        // its end. The second is 8: six Modbus bytes and two of CRC.
        const QByteArray expected = hex("59590001001c0102") + "AB1234G567" + hex("0000000000000008")
                                    + hex("11030000003c") + hex("474b");
        QCOMPARE(Codec::buildTransparentRequest(), expected);
        QCOMPARE(Codec::buildTransparentRequest(), expected);
        // The frame ends in 47 4b while the CRC is 4B47: its low byte goes first.
        QCOMPARE(Codec::crcModbus(expected.sliced(26, 6)), 0x4B47);
    }

    void crcModbus_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("crc");
        QTest::newRow("check value") << QByteArray("123456789") << 0x4B37;
        // With no bytes to work on, the CRC is still at its starting value.
        QTest::newRow("nothing") << QByteArray() << 0xFFFF;
        // Real answers end with the CRC of their Modbus part, low byte first.
        for (const CapturedFrame &frame : loadCapturedFrames()) {
            // Skips frames that are too short or not transparent (function byte 02). The size is
            // tested first, so byte 7 exists when it is read and the length below cannot turn
            // negative.
            if (frame.bytes.size() < 30 || frame.bytes[7] != 0x02)
                continue;
            // Leaves out the 26 bytes before the Modbus part and the two of CRC after it, 28 in
            // all.
            const QByteArray modbus = frame.bytes.sliced(26, frame.bytes.size() - 28);
            // The casts keep a byte of 0x80 or more from becoming a negative number where char is
            // signed, which would spoil the other half of the CRC.
            const int trailer = quint8(frame.bytes.back()) << 8 | quint8(frame.bytes[frame.bytes.size() - 2]);
            QTest::newRow(qPrintable(frame.name)) << modbus << trailer;
        }
    }
    void crcModbus()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, crc);
        QCOMPARE(Codec::crcModbus(bytes), crc);
    }

    void buildGivEnergyFrameWritesTheLengthBigEndian()
    {
        // The length covers the unit and function bytes as well as the payload: 2 + 2 gives 0004.
        // The 300-byte payload gives 302, 012e, which needs both bytes and so shows their order.
        QCOMPARE(Codec::buildGivEnergyFrame("AB"), hex("5959000100040102") + "AB");
        const QByteArray payload(300, 'x');
        QCOMPARE(Codec::buildGivEnergyFrame(payload), hex("59590001012e0102") + payload);
    }

    // The Modbus part's length and its CRC are filled in; the request is one such frame.
    void buildTransparentFrameWrapsModbus()
    {
        QCOMPARE(Codec::buildTransparentFrame("AB1234G567", hex("11030000003c")), Codec::buildTransparentRequest());
        // Eleven Modbus bytes and two of CRC make 13, the 0d expected at offset 18.
        const QByteArray frame = Codec::buildTransparentFrame("WF2125G316", hex("1110001e0002041234abcd"));
        QCOMPARE(frame.sliced(18, 8), hex("000000000000000d"));
        QCOMPARE(frame.size(), 26 + 13);
        QVERIFY(Codec::hasIntactModbusPart(frame));
    }

    void readFrameStart_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("hasMarker");
        QTest::addColumn<bool>("hasProtocol");
        QTest::addColumn<int>("frameSize");
        // Six bytes are needed to reach the end of the length. Without them there is no result at
        // all, and the other columns of this row are not looked at.
        QTest::newRow("five bytes say nothing") << hex("5959000100") << false << false << false << 0;
        QTest::newRow("the request") << Codec::buildTransparentRequest() << true << true << true << 34;
        // 65535 + 6 is 65541, which no longer fits into 16 bits, so the size has to be worked out
        // in a wider type.
        QTest::newRow("largest length") << hex("59590001ffff") << true << true << true << 65541;
        // A wrong protocol or marker does not make the start unreadable: each is reported in its
        // own flag and the size is still given, here 2 + 6.
        QTest::newRow("another protocol") << hex("595900020002") << true << true << false << 8;
        QTest::newRow("no marker") << hex("585900010002") << true << false << true << 8;
    }
    void readFrameStart()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, readable);
        QFETCH(bool, hasMarker);
        QFETCH(bool, hasProtocol);
        QFETCH(int, frameSize);
        const auto start = Codec::readFrameStart(bytes);
        QCOMPARE(start.has_value(), readable);
        if (start) {
            QCOMPARE(start->hasMarker, hasMarker);
            QCOMPARE(start->hasProtocol, hasProtocol);
            QCOMPARE(start->frameSize(), qsizetype(frameSize));
        }
    }

    void hasIntactModbusPart_data()
    {
        const QByteArray request = Codec::buildTransparentRequest();
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("intact");
        QTest::newRow("the request") << request << true;
        QTest::newRow("an answer") << identityFrame() << true;
        QTest::newRow("CRC low byte") << withByte(request, 32, 0x48) << false;
        QTest::newRow("CRC high byte") << withByte(request, 33, 0x4a) << false;
        QTest::newRow("a Modbus byte") << withByte(request, 30, 0x01) << false;
        QTest::newRow("Modbus length one short") << withByte(request, 25, 0x07) << false;
        // Sets the first of the eight length bytes. Reading just the lower ones would still find 8
        // and wrongly accept the frame.
        QTest::newRow("Modbus length's high bytes") << withByte(request, 18, 0x01) << false;
        // The smallest frame is 28 bytes: 26 up to the Modbus part and two of CRC. The next row
        // has exactly that size; it keeps the request's outer length and still passes, so that
        // length plays no part in this check.
        QTest::newRow("27 bytes") << request.left(27) << false;
        // 28 bytes: nothing but the CRC of nothing.
        QTest::newRow("empty Modbus part") << request.left(18) + hex("0000000000000002ffff") << true;
    }
    void hasIntactModbusPart()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, intact);
        QCOMPARE(Codec::hasIntactModbusPart(frame), intact);
    }

    void indexOfHeader_data()
    {
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<int>("index");
        QTest::newRow("empty") << QByteArray() << -1;
        QTest::newRow("one marker byte") << hex("59") << -1;
        QTest::newRow("at the front") << hex("5959") << 0;
        // The 59 at index 1 stands alone and is passed over; the pair begins at 3.
        QTest::newRow("after noise") << hex("0159005959") << 3;
        // Of two overlapping pairs the first one counts, at index 1.
        QTest::newRow("three in a row") << hex("00595959") << 1;
        QTest::newRow("lone markers first") << hex("590059005959") << 4;
        QTest::newRow("a lone marker last") << hex("00000059") << -1;
    }
    void indexOfHeader()
    {
        QFETCH(QByteArray, buffer);
        QFETCH(int, index);
        QCOMPARE(Codec::indexOfHeader(buffer), index);
    }

    void takeGivEnergyFrame_data()
    {
        const QByteArray first = Codec::buildTransparentRequest();
        const QByteArray second = identityFrame();
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<QList<QByteArray>>("frames");
        QTest::addColumn<QByteArray>("left");
        QTest::newRow("five bytes wait") << hex("5959000100") << QList<QByteArray>() << hex("5959000100");
        // The last byte may be the first half of a marker that the next read completes.
        QTest::newRow("noise ending in a marker byte") << hex("01020304050659") << QList<QByteArray>() << hex("59");
        QTest::newRow("noise without a marker byte") << hex("01020304050658") << QList<QByteArray>() << QByteArray();
        QTest::newRow("noise before a short header") << hex("aabb59590001") << QList<QByteArray>() << hex("59590001");
        // Three cases in one read: the noise goes, the whole frame comes out, and the ten bytes of
        // the second frame stay for a later read.
        QTest::newRow("noise, a frame, part of the next")
            << hex("0102") + first + second.left(10) << QList<QByteArray>{first} << second.left(10);
        QTest::newRow("two frames in one read") << first + second << QList<QByteArray>{first, second} << QByteArray();
        QTest::newRow("length promises more") << first.chopped(1) << QList<QByteArray>() << first.chopped(1);
        // Length zero is a whole frame of six bytes. It has to be cut like any other, or it would
        // block the buffer for whatever follows.
        QTest::newRow("length zero") << hex("595900010000") << QList<QByteArray>{hex("595900010000")} << QByteArray();
    }
    void takeGivEnergyFrame()
    {
        QFETCH(QByteArray, buffer);
        QFETCH(QList<QByteArray>, frames);
        QFETCH(QByteArray, left);
        ReceiveBuffer receive(buffer);
        // takeAll changes the buffer, so the frames have to be compared before what is left of it.
        QCOMPARE(takeAll(receive), frames);
        QCOMPARE(receive.toByteArray(), left);
    }

    // Whatever pieces the network delivers, the same frames come out in the same order.
    void framesSurviveAnyCutOfTheStream_data()
    {
        QTest::addColumn<int>("pieceSize");
        // Reads of 1 and 5 bytes end before a frame's six-byte start is complete, so the header
        // has to wait in the buffer too.
        for (const int size : {1, 5, 7, 64, 163, 100000})
            QTest::addRow("%d-byte reads", size) << size;
    }
    void framesSurviveAnyCutOfTheStream()
    {
        QFETCH(int, pieceSize);
        QList<QByteArray> sent;
        QByteArray stream;
        for (const CapturedFrame &frame : loadCapturedFrames()) {
            // Noise between frames is dropped; six bytes of it put a 7-byte cut between the two
            // marker bytes of the next frame.
            stream += hex("00a5010203a6") + frame.bytes;
            sent.append(frame.bytes);
        }
        // One buffer serves the whole stream: a frame spread over many reads comes together here.
        ReceiveBuffer buffer;
        QList<QByteArray> received;
        for (qsizetype at = 0; at < stream.size(); at += pieceSize) {
            buffer.append(stream.mid(at, pieceSize));
            received += takeAll(buffer);
        }
        QCOMPARE(received, sent);
        // Noise stands before each frame and none after the last, so nothing may be left over.
        QVERIFY(buffer.isEmpty());
    }

    void parseGivEnergyRegisters_data()
    {
        const QByteArray valid = identityFrame();
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("parses");
        QTest::newRow("valid") << valid << true;
        QTest::newRow("unit 0") << withByte(valid, 6, 0x00) << true;
        QTest::newRow("unit 2") << withByte(valid, 6, 0x02) << false;
        QTest::newRow("not transparent") << withByte(valid, 7, 0x01) << false;
        // Function 4 is accepted like 3. The changed byte no longer fits the CRC and the frame
        // still parses, so parsing does not vouch for the CRC; that question belongs to
        // hasIntactModbusPart.
        QTest::newRow("input registers") << withByte(valid, 27, 4) << true;
        QTest::newRow("write function") << withByte(valid, 27, 6) << false;
        QTest::newRow("error function") << withByte(valid, 27, 0x83) << false;
        QTest::newRow("no marker") << withByte(valid, 1, 0x58) << false;
        QTest::newRow("shorter than its length") << valid.chopped(1) << false;
        // Values start at offset 42 and the frame has 164 bytes. A count of 61 needs 42 + 122 =
        // 164 and just fits, taking the two CRC bytes as its last value; 62 needs 166 and is
        // refused.
        QTest::newRow("count beyond the values") << withByte(valid, 41, 62) << false;
        QTest::newRow("count up to the end") << withByte(valid, 41, 61) << true;
        QTest::newRow("six-byte frame") << hex("595900010000") << false;
        QTest::newRow("header only") << valid.left(41) << false;
    }
    void parseGivEnergyRegisters()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, parses);
        const auto response = Codec::parseGivEnergyRegisters(frame);
        QCOMPARE(response.has_value(), parses);
        if (response) {
            QCOMPARE(response->inverterSerial, QStringLiteral("SA2114G047"));
            QCOMPARE(response->baseRegister, 0);
            QCOMPARE(response->registers.at(0), 0x2001);
            QCOMPARE(response->registers.size(), int(quint8(frame[41])));
        }
    }

    void inverterSerialLosesPadding_data()
    {
        QTest::addColumn<QByteArray>("serialBytes");
        QTest::addColumn<QString>("serial");
        // The size is given because the literal holds NULs, at which a plain C string would end
        // after AB123.
        QTest::newRow("NUL after") << QByteArray("AB123\0\0\0\0\0", 10) << QStringLiteral("AB123");
        QTest::newRow("spaces around") << QByteArray("  AB1234  ") << QStringLiteral("AB1234");
        // The literal is split because \0 followed by 34 would be read as one octal escape. The
        // NUL is taken out of the middle and the text behind it kept, so the serial does not end
        // there.
        QTest::newRow("NUL inside") << QByteArray("AB12\0" "34567", 10) << QStringLiteral("AB1234567");
    }
    void inverterSerialLosesPadding()
    {
        QFETCH(QByteArray, serialBytes);
        QFETCH(QString, serial);
        QByteArray frame = identityFrame();
        // Ten bytes replace ten, so the offsets behind the serial stay where they are.
        frame.replace(28, 10, serialBytes);
        QCOMPARE(Codec::parseGivEnergyRegisters(frame)->inverterSerial, serial);
    }

    // Every real frame is cut whole; the identity blocks give their identity, the rest none.
    void capturedFrames_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<std::optional<AgentDeviceIdentity>>("identity");
        for (const CapturedFrame &frame : loadCapturedFrames())
            QTest::newRow(qPrintable(frame.name)) << frame.bytes << frame.expectedIdentity;
    }
    void capturedFrames()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(std::optional<AgentDeviceIdentity>, identity);
        ReceiveBuffer buffer(bytes);
        // A captured frame has to come out in one take, byte for byte, with nothing left in the
        // buffer.
        QCOMPARE(Codec::takeGivEnergyFrame(buffer), std::optional<QByteArray>(bytes));
        QVERIFY(buffer.isEmpty());
        // Compares the optional as a whole, so a frame without an identity fails if the probe
        // finds one in it.
        QCOMPARE(GivEnergyIdentityProbe::parseInverterIdentity(bytes), identity);
    }
};

// Runs with a QCoreApplication and no GUI. The Q_OBJECT class is defined in this source file, so
// its moc output is included after it.
QTEST_GUILESS_MAIN(GivEnergyCodecTest)
#include "givenergy_codec_test.moc"
