// The session record without a tunnel: frames handed to the recorder as the relay hands them, and
// the file it keeps.
#include "change_signals.h"
#include "condition_wait.h"
#include "engineer_modbus.h"
#include "event_loop_checker.h"
#include "inverter_simulator.h"
#include "models/agent_session.h"
#include "services/read_only_tunnel_guard.h"
#include "services/session_recorder.h"
#include "ui/past_sessions_model.h"
#include "ui/session_record_model.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <numeric>
#include <sys/resource.h>

using namespace kestrova;
using Fate = TunnelFrameListener::Fate;

namespace {

using Codec = GivEnergyFrameCodec;
using Reads = QList<QPair<int, int>>; // first register, count

QByteArray frameOf(QByteArray modbus)
{
    return Codec::buildTransparentFrame("WF2125G316", modbus);
}

QByteArray singleWrite(int reg, int value)
{
    return EngineerModbus::writeRequest(reg, quint16(value));
}

QByteArray singleWriteTo(int slave, int reg, int value)
{
    return EngineerModbus::request(char(slave) + ModbusPdu::registerRequest(ModbusPdu::writeSingleRegister, reg, value));
}

QByteArray multipleWrite(int reg, const QList<quint16> &values)
{
    return EngineerModbus::writeMultipleRequest(reg, values);
}

QByteArray readRequest(int function, int first, int count)
{
    return EngineerModbus::readRequest(quint8(function), first, count);
}

// The device's answers: as the inverter gives them (its serial after the function), and a plain
// Modbus exception with its code.
QByteArray deviceAnswer(int function, int reg, int word)
{
    QByteArray modbus(1, char(0x11));
    modbus.append(char(function)).append("SA2114G047", 10);
    ModbusPdu::appendWord(modbus, reg);
    ModbusPdu::appendWord(modbus, word);
    return frameOf(modbus);
}

QByteArray deviceAnswerFrom(int slave, int function, int reg, int word)
{
    QByteArray answer = deviceAnswer(function, reg, word);
    QByteArray modbus = answer.sliced(Codec::modbusOffset, answer.size() - Codec::modbusOffset - 2);
    modbus[0] = char(slave);
    return frameOf(modbus);
}

// The device's answer to a read of holding registers: its serial, the first register, the count
// and the values.
QByteArray readAnswer(int first, const QList<quint16> &values)
{
    QByteArray modbus(1, char(0x11));
    modbus.append(char(3)).append("SA2114G047", 10);
    ModbusPdu::appendWord(modbus, first);
    ModbusPdu::appendWord(modbus, int(values.size()));
    for (const quint16 value : values)
        ModbusPdu::appendWord(modbus, value);
    return frameOf(modbus);
}

// As the relay hands the device's stream over: only while the recorder wants it.
void relayFromDevice(SessionRecorder &recorder, const QByteArray &bytes)
{
    if (recorder.awaitsDeviceAnswers())
        recorder.deviceBytes(bytes);
}

QByteArray plainException(int function, int code)
{
    return frameOf(char(0x11) + ModbusPdu::exception(quint8(function), quint8(code)));
}

// A frame for the data adapter itself, not the inverter behind it: `function` in place of the
// transparent frame's.
QByteArray adapterFrame(int function, QByteArrayView payload)
{
    QByteArray frame = Codec::buildGivEnergyFrame(payload);
    frame[Codec::frameFunctionOffset] = char(function);
    return frame;
}

// The data adapter's heartbeat: its serial and a byte of its own, 19 bytes in all.
QByteArray heartbeat()
{
    return adapterFrame(Codec::heartbeatFrameFunction, QByteArray("WF2125G316\x5A", 11));
}

QByteArray badCrc(QByteArray frame)
{
    frame[frame.size() - 1] = char(frame[frame.size() - 1] ^ 0xFF);
    return frame;
}

QByteArray wrongProtocol(QByteArray frame)
{
    frame[3] = 0x02;
    return frame;
}

ActiveAgentSession session(const QString &id = QStringLiteral("s-1"), AgentSessionMode mode = AgentSessionMode::control)
{
    return ActiveAgentSession(id, QStringLiteral("Ada (Acme)"), mode, QDateTime::currentDateTimeUtc(), std::nullopt);
}

AgentDevice device(const QString &host, const QString &serial)
{
    return AgentDevice(host, QStringLiteral("192.168.1.0/24"), QDateTime::currentDateTimeUtc(),
                       AgentDeviceIdentity{QStringLiteral("Hybrid Gen 3"), serial, 0x2001, QStringLiteral("D0.449-A0.449")});
}

// Fixed times, a second apart, so that records compare equal after a reload.
SessionRecorder::Clock steppingClock()
{
    auto now = std::make_shared<QDateTime>(QDateTime(QDate(2026, 12, 17), QTime(10, 0), Qt::UTC));
    return [now] { return *now = now->addSecs(1); };
}

} // namespace

class SessionRecorderTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    int m_files = 0;

    QString freshPath() { return m_directory.filePath(QStringLiteral("records-%1.jsonl").arg(++m_files)); }

    // One ended session with a read and `writes` accepted writes.
    static void recordSession(SessionRecorder &recorder, int writes, const QString &id = QStringLiteral("s-1"))
    {
        recorder.sessionStarted(session(id));
        recorder.engineerFrames(readRequest(3, 0, 60), Fate::sent);
        for (int i = 0; i < writes; ++i) {
            recorder.engineerFrames(singleWrite(20 + i, i), Fate::sent);
            recorder.deviceBytes(deviceAnswer(6, 20 + i, i));
        }
        recorder.sessionEnded(SessionEndReason::endedByCustomer);
    }

    // A session whose first write, to register 20, went unanswered: it is given up on.
    static bool firstWriteGivenUp(SessionRecorder &recorder)
    {
        recorder.sessionStarted(session());
        recorder.engineerFrames(singleWrite(20, 1), Fate::sent);
        const QList<RecordedWrite> &writes = recorder.liveSession()->writes;
        ConditionWait wait;
        wait.wakeOn(&recorder, &ChangeNotifier::changed);
        return wait.until([&] { return writes.at(0).outcome == WriteOutcome::unanswered; }, 5000);
    }

private slots:
    void rangesMerge_data()
    {
        QTest::addColumn<Reads>("reads");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one") << Reads{{0, 60}} << "0-59";
        QTest::newRow("touching") << Reads{{0, 60}, {60, 60}} << "0-119";
        QTest::newRow("apart") << Reads{{200, 10}, {0, 60}} << "0-59, 200-209";
        QTest::newRow("overlapping") << Reads{{10, 20}, {0, 15}, {25, 10}} << "0-34";
        QTest::newRow("bridging") << Reads{{0, 10}, {20, 10}, {40, 10}, {5, 40}} << "0-49";
        QTest::newRow("single register") << Reads{{7, 1}} << "7";
        QTest::newRow("contained") << Reads{{0, 60}, {10, 5}} << "0-59";
    }

    void rangesMerge()
    {
        QFETCH(Reads, reads);
        QFETCH(QString, expected);
        RegisterRanges ranges;
        for (const auto &[first, count] : reads)
            ranges.add(first, count);
        QCOMPARE(ranges.text(), expected);
    }

    // What the device says to a write, however its stream is cut.
    void answersMatchWrites_data()
    {
        QTest::addColumn<QByteArray>("fromDevice");
        QTest::addColumn<qsizetype>("pieceSize");
        QTest::addColumn<WriteOutcome>("outcome");
        QTest::addColumn<std::optional<int>>("exceptionCode");

        const QByteArray accepted = deviceAnswer(6, 20, 1);
        const QByteArray readAnswer =
            InverterSimulator::buildReadResponse("WF2125G316", 0x11, 3, "SA2114G047", 0, QList<quint16>(60, 0x5959));
        QTest::newRow("accepted") << accepted << qsizetype(4096) << WriteOutcome::accepted << std::optional<int>();
        QTest::newRow("accepted, a byte at a time") << accepted << qsizetype(1) << WriteOutcome::accepted << std::optional<int>();
        QTest::newRow("after a read's answer") << readAnswer + accepted << qsizetype(4096) << WriteOutcome::accepted
                                               << std::optional<int>();
        QTest::newRow("after the tail of a frame") << readAnswer.sliced(50) + accepted << qsizetype(4096)
                                                   << WriteOutcome::accepted << std::optional<int>();
        QTest::newRow("refused by the inverter") << deviceAnswer(0x86, 20, 1) << qsizetype(4096) << WriteOutcome::rejected
                                                 << std::optional<int>();
        QTest::newRow("plain exception") << plainException(6, 2) << qsizetype(4096) << WriteOutcome::rejected
                                         << std::optional<int>(2);
        QTest::newRow("damaged answer") << accepted.left(accepted.size() - 1) + '\0' << qsizetype(4096)
                                        << WriteOutcome::unanswered << std::optional<int>();
        QTest::newRow("silence") << QByteArray() << qsizetype(1) << WriteOutcome::unanswered << std::optional<int>();
    }

    void answersMatchWrites()
    {
        QFETCH(QByteArray, fromDevice);
        QFETCH(qsizetype, pieceSize);
        QFETCH(WriteOutcome, outcome);
        QFETCH(std::optional<int>, exceptionCode);

        SessionRecordLimits limits;
        limits.answerTimeout = Milliseconds(50);
        SessionRecorder recorder(freshPath(), limits);
        recorder.sessionStarted(session());
        recorder.engineerFrames(singleWrite(20, 1), Fate::sent);
        QVERIFY(recorder.awaitsDeviceAnswers());
        for (qsizetype at = 0; at < fromDevice.size(); at += pieceSize)
            recorder.deviceBytes(fromDevice.mid(at, pieceSize));

        ConditionWait wait;
        wait.wakeOn(&recorder, &ChangeNotifier::changed);
        QVERIFY(wait.until([&] { return recorder.liveSession()->writes.first().outcome != WriteOutcome::pending; }, 5000));
        const RecordedWrite &write = recorder.liveSession()->writes.first();
        QCOMPARE(write.outcome, outcome);
        QCOMPARE(write.exceptionCode, exceptionCode);
        // A write given up on still listens a while for a late answer.
        QCOMPARE(recorder.awaitsDeviceAnswers(), outcome == WriteOutcome::unanswered);
    }

    // Only facts about the frames are kept: nothing of their bytes beyond them, no secret.
    void theFileHoldsTheFormat()
    {
        const QString path = freshPath();
        {
            SessionRecorder recorder(path, {}, steppingClock());
            recordSession(recorder, 1);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        const QList<QByteArray> expected{
            R"x({"type":"session","record":1,"at":"2026-12-17T10:00:01.000Z","sessionId":"s-1","engineer":"Ada (Acme)","mode":"control"})x",
            R"x({"type":"reads","record":1,"at":"2026-12-17T10:00:02.000Z","count":1,"holding":[[0,59]],"input":[],"unlistedWrites":0})x",
            R"x({"type":"write","record":1,"at":"2026-12-17T10:00:03.000Z","write":1,"function":6,"register":20,"values":[0],"reached":true})x",
            R"x({"type":"answer","record":1,"at":"2026-12-17T10:00:04.000Z","write":1,"outcome":"accepted"})x",
            R"x({"type":"end","record":1,"at":"2026-12-17T10:00:05.000Z","reason":"ended_by_customer"})x",
        };
        QCOMPARE(lines, expected);
        QCOMPARE(int(file.permissions() & 0x7077), 0x6000); // the owner reads and writes, nobody else
    }

    // Bytes outside frames go into the reads line only when there are some, so older lines,
    // without the field, read as none.
    void theFileKeepsMalformedRequestsAndBytesOutsideFrames()
    {
        const QString path = freshPath();
        {
            SessionRecorder recorder(path, {}, steppingClock());
            recorder.sessionStarted(session());
            ReadOnlyTunnelGuard guard;
            guard.setListener(&recorder);
            guard.filter(QByteArray(3, '\0') + badCrc(singleWrite(20, 1)), false);
            recorder.sessionEnded(SessionEndReason::endedByCustomer);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        const QList<QByteArray> expected{
            R"x({"type":"session","record":1,"at":"2026-12-17T10:00:01.000Z","sessionId":"s-1","engineer":"Ada (Acme)","mode":"control"})x",
            R"x({"type":"write","record":1,"at":"2026-12-17T10:00:02.000Z","write":1,"function":6,"malformed":true,"register":20,"values":[1],"reached":true})x",
            R"x({"type":"answer","record":1,"at":"2026-12-17T10:00:03.000Z","write":1,"outcome":"unanswered"})x",
            R"x({"type":"reads","record":1,"at":"2026-12-17T10:00:04.000Z","count":0,"holding":[],"input":[],"unlistedWrites":0,"outsideFrames":3})x",
            R"x({"type":"end","record":1,"at":"2026-12-17T10:00:05.000Z","reason":"ended_by_customer"})x",
        };
        QCOMPARE(lines, expected);
    }

    // A crash cuts the last line; a damaged line is skipped, with a note, and the rest is kept.
    void damagedLinesAreSkipped_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("cut in the middle of the last line") << "cut";
        QTest::newRow("garbage in the middle") << "garbage";
        QTest::newRow("a field of the wrong type") << "type";
    }

    void damagedLinesAreSkipped()
    {
        QFETCH(QString, damage);
        const QString path = freshPath();
        QList<SessionRecord> written;
        {
            SessionRecorder recorder(path, {}, steppingClock());
            recordSession(recorder, 2, QStringLiteral("s-1"));
            recordSession(recorder, 1, QStringLiteral("s-2"));
            written = recorder.pastSessions();
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray content = file.readAll();
        file.close();
        QList<QByteArray> lines = content.split('\n');
        lines.removeLast(); // after the last newline
        if (damage == QLatin1String("cut")) {
            content.chop(lines.last().size() / 2 + 1); // the end line of s-2, half of it
        } else {
            const qsizetype answer = 3; // s-1's first answer
            QVERIFY(lines[answer].contains("\"answer\""));
            lines[answer] = damage == QLatin1String("garbage") ? QByteArray("\x01{\"type\":") : QByteArray(lines[answer]).replace("\"write\":1", "\"write\":\"1\"");
            content = lines.join('\n') + '\n';
        }
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();

        SessionRecorder reloaded(path, {}, steppingClock());
        QCOMPARE(reloaded.notes(), QStringList{QStringLiteral("Skipped 1 damaged line(s) of the session record file")});
        QCOMPARE(reloaded.pastSessions().size(), 2);
        if (damage == QLatin1String("cut")) {
            QCOMPARE(reloaded.pastSessions().last(), written.last());
            QCOMPARE(reloaded.pastSessions().first().endReason, QStringLiteral("agent_stopped"));
        } else {
            QCOMPARE(reloaded.pastSessions().first(), written.first());
            QCOMPARE(reloaded.pastSessions().last().writes.first().outcome, WriteOutcome::unanswered);
        }
        // What is written after the cut starts a line of its own.
        recordSession(reloaded, 1, QStringLiteral("s-3"));
        const SessionRecorder again(path);
        QCOMPARE(again.pastSessions().size(), 3);
        QCOMPARE(again.pastSessions().first(), reloaded.pastSessions().first());
    }

    void theBoundHolds_data()
    {
        QTest::addColumn<int>("maxSessions");
        QTest::addColumn<qint64>("maxFileBytes");
        QTest::addColumn<int>("writesPerSession");
        QTest::newRow("by sessions") << 3 << qint64(5 * 1024 * 1024) << 1;
        QTest::newRow("by size") << 200 << qint64(4000) << 5;
    }

    void theBoundHolds()
    {
        QFETCH(int, maxSessions);
        QFETCH(qint64, maxFileBytes);
        QFETCH(int, writesPerSession);
        SessionRecordLimits limits;
        limits.maxSessions = maxSessions;
        limits.maxFileBytes = maxFileBytes;
        const QString path = freshPath();
        QList<SessionRecord> newestFirst;
        {
            SessionRecorder recorder(path, limits, steppingClock());
            for (int i = 1; i <= 12; ++i) {
                recordSession(recorder, writesPerSession, QStringLiteral("s-%1").arg(i));
                QVERIFY(QFileInfo(path).size() <= maxFileBytes);
                QVERIFY(recorder.pastSessions().size() <= maxSessions);
            }
            newestFirst = recorder.pastSessions();
            QCOMPARE(newestFirst.first().sessionId, QStringLiteral("s-12"));
        }
        // Older sessions went whole: what is left loads back exactly, newest kept.
        const SessionRecorder reloaded(path, limits);
        QCOMPARE(reloaded.notes(), QStringList());
        QCOMPARE(reloaded.pastSessions(), newestFirst);
        QVERIFY(newestFirst.size() < 12);
    }

    // A frame that carries no Modbus request is a command to the data adapter, kept with its frame
    // function; the heartbeat is not. A damaged request the read-only guard dropped is kept as
    // malformed. An adapter command's answer is not followed, so it never turns unanswered.
    void adapterCommandsAreRecorded_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<QString>("expected"); // the write's line, or none
        const QByteArray payload("WF2125G316\x00\x00\x00\x5A", 14);
        QTest::newRow("heartbeat") << heartbeat() << false << QString();
        QTest::newRow("adapter command sent")
            << adapterFrame(3, payload) << false << QStringLiteral("adapter command 3: sent to the adapter");
        QTest::newRow("adapter command blocked")
            << adapterFrame(3, payload) << true << QStringLiteral("adapter command 3: blocked (read-only)");
        QTest::newRow("damaged request blocked")
            << badCrc(singleWrite(20, 1)) << true
            << QStringLiteral("malformed request, function 6: register 20 = 1: blocked (read-only)");
    }
    void adapterCommandsAreRecorded()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, blocked);
        QFETCH(QString, expected);

        const QString path = freshPath();
        SessionRecordLimits limits;
        limits.answerTimeout = std::chrono::milliseconds(20);
        QList<SessionRecord> written;
        {
            SessionRecorder recorder(path, limits, steppingClock());
            recorder.sessionStarted(session());
            recorder.engineerFrames(frame, blocked ? Fate::blocked : Fate::sent);
            recorder.engineerMessageEnd();
            QTest::qWait(60);
            recorder.sessionEnded(SessionEndReason::endedByCustomer);
            written = recorder.pastSessions();
        }
        const QList<RecordedWrite> writes = written.first().writes;
        QCOMPARE(writes.size(), expected.isEmpty() ? 0 : 1);
        if (!writes.isEmpty())
            QCOMPARE(writes.first().targetText() + QStringLiteral(": ") + writes.first().outcomeText(), expected);
        SessionRecorder reloaded(path, limits, steppingClock());
        QCOMPARE(reloaded.pastSessions(), written);
    }

    // What reaches the device through the guard, as the device cuts it into frames: every frame is
    // in the record, however damaged, and so is every byte outside them; what the read-only guard
    // keeps from the device is recorded as blocked, and not counted.
    void whatReachesTheDeviceIsRecorded_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QStringList>("expected"); // the writes' lines
        QTest::addColumn<qint64>("outside");
        const QString awaited = QStringLiteral(": unanswered"); // the session ends before any answer
        const QString blocked = QStringLiteral(": blocked (read-only)");
        const QString write = QStringLiteral("Enable charge target: on");
        const QString malformed = QStringLiteral("malformed request, function 6: register 20 = 1");
        const QByteArray longerBeat = adapterFrame(Codec::heartbeatFrameFunction, QByteArray(14, 'A'));

        QTest::newRow("a stray byte, then a write") << QByteArray(1, '\0') + singleWrite(20, 1) << false
                                                    << QStringList{write + awaited} << qint64(1);
        QTest::newRow("noise between writes")
            << singleWrite(20, 1) + QByteArray("\x01\x59\x02", 3) + singleWrite(21, 2) + QByteArray(5, '\x7F') << false
            << QStringList{write + awaited, QStringLiteral("ARM firmware version: 2") + awaited} << qint64(8);
        // Longer than any frame the guard reads: only the device's framing finds where it ends.
        const QByteArray longWrite = frameOf(QByteArray::fromHex("1110006400020400010002") + QByteArray(5000, '\0'));
        QTest::newRow("a stray byte, then a long write")
            << QByteArray(1, '\0') + longWrite + singleWrite(20, 1) << false
            << QStringList{QStringLiteral("String 2 voltage adjustment: 1; Grid import limit: 2") + awaited, write + awaited}
            << qint64(1);
        QTest::newRow("a wrong protocol word, control")
            << wrongProtocol(singleWrite(20, 1)) + singleWrite(20, 1) << false
            << QStringList{malformed + awaited, write + awaited} << qint64(0);
        QTest::newRow("a broken CRC, control")
            << badCrc(singleWrite(20, 1)) << false << QStringList{malformed + awaited} << qint64(0);
        QTest::newRow("a broken CRC, read-only")
            << badCrc(singleWrite(20, 1)) << true << QStringList{malformed + blocked} << qint64(0);
        QTest::newRow("function 1, not the heartbeat, control")
            << longerBeat << false << QStringList{QStringLiteral("adapter command 1: sent to the adapter")} << qint64(0);
        QTest::newRow("function 1, not the heartbeat, read-only")
            << longerBeat << true << QStringList{QStringLiteral("adapter command 1: blocked (read-only)")} << qint64(0);
        QTest::newRow("the heartbeat, control") << heartbeat() << false << QStringList() << qint64(0);
        QTest::newRow("noise, read-only") << QByteArray("\x01\x02", 2) + heartbeat() << true << QStringList() << qint64(0);
    }
    void whatReachesTheDeviceIsRecorded()
    {
        QFETCH(QByteArray, stream);
        QFETCH(bool, readOnly);
        QFETCH(QStringList, expected);
        QFETCH(qint64, outside);

        const QString path = freshPath();
        QList<SessionRecord> written;
        {
            SessionRecorder recorder(path, {}, steppingClock());
            recorder.sessionStarted(session());
            ReadOnlyTunnelGuard guard;
            guard.setListener(&recorder);
            // Cut in two, so that frames and the bytes between them also span messages.
            guard.filter(stream.left(stream.size() / 2), readOnly);
            guard.filter(stream.mid(stream.size() / 2), readOnly);
            recorder.sessionEnded(SessionEndReason::endedByCustomer);
            written = recorder.pastSessions();
        }
        const SessionRecord &record = written.first();
        QStringList writes;
        for (const RecordedWrite &write : record.writes)
            writes.append(write.targetText() + QStringLiteral(": ") + write.outcomeText());
        QCOMPARE(writes, expected);
        QCOMPARE(record.bytesOutsideFrames, outside);
        const QString outsideText = QStringLiteral("%1 %2 outside any frame reached the device")
                                        .arg(outside)
                                        .arg(outside == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"));
        QCOMPARE(sessionRecordText(record).contains(QLatin1Char('\n') + outsideText + QLatin1Char('\n')), outside > 0);
        QCOMPARE(sessionRecordSummary(record).endsWith(QStringLiteral(" · ") + outsideText), outside > 0);
        const SessionRecorder reloaded(path);
        QCOMPARE(reloaded.pastSessions(), written);
    }

    // The guard tells the record of frames in runs: whatever the messages, each frame counts once,
    // in its order, a repeat of the last read among other frames included.
    void framesToldInRunsCountOnce_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<qsizetype>("pieceSize");
        for (const bool readOnly : {false, true}) {
            const char *mode = readOnly ? "read-only" : "control";
            QTest::addRow("%s, one message", mode) << readOnly << qsizetype(4096);
            QTest::addRow("%s, 100-byte messages", mode) << readOnly << qsizetype(100);
            QTest::addRow("%s, 1-byte messages", mode) << readOnly << qsizetype(1);
        }
    }
    void framesToldInRunsCountOnce()
    {
        QFETCH(bool, readOnly);
        QFETCH(qsizetype, pieceSize);
        // All as long as one another, so that only their bytes tell them apart.
        const QByteArray holding = readRequest(3, 0, 60);
        const QByteArray stream = holding.repeated(2) + readRequest(4, 0, 120) + holding.repeated(2)
                                  + readRequest(3, 60, 60) + singleWrite(20, 1) + holding.repeated(2);

        SessionRecorder recorder(freshPath(), {}, steppingClock());
        recorder.sessionStarted(session());
        ReadOnlyTunnelGuard guard;
        guard.setListener(&recorder);
        guard.filter(holding, readOnly); // the last read, before the runs that begin with it
        for (qsizetype at = 0; at < stream.size(); at += pieceSize)
            guard.filter(stream.mid(at, pieceSize), readOnly);

        const SessionRecord &record = *recorder.liveSession();
        QCOMPARE(record.reads.count, 9);
        QCOMPARE(record.reads.rangesText(), QStringLiteral("holding 0-119, input 0-119"));
        QCOMPARE(record.writes.size(), 1);
        QCOMPARE(record.writes.first().firstRegister, std::optional<int>(20));
        QCOMPARE(record.writes.first().outcome, readOnly ? WriteOutcome::blocked : WriteOutcome::pending);
    }

    // A read-only engineer floods the guard with intact write-multiple frames. They are blocked and
    // the live session stays within its share of the file: every finished session stays, in the
    // file and on screen, the open record grows by rows, and the event loop keeps answering.
    void aFloodOfBlockedWritesKeepsThePast()
    {
        const QString path = freshPath();
        {
            SessionRecorder earlier(path, {}, steppingClock());
            for (int i = 1; i <= 20; ++i)
                recordSession(earlier, 3, QStringLiteral("past-%1").arg(i));
        }
        SessionRecorder recorder(path);
        const QList<SessionRecord> past = recorder.pastSessions();
        QCOMPARE(past.size(), 20);
        PastSessionsModel pastModel(&recorder, nullptr);
        pastModel.open();
        QCOMPARE(pastModel.rowCount(), 20);

        recorder.sessionStarted(session(QStringLiteral("flood")));
        recorder.deviceConnected(device(QStringLiteral("192.168.1.20"), QStringLiteral("SA1234G001")));
        SessionRecordModel details(&recorder);
        details.showLive();
        details.open();
        QSignalSpy removed(&details, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&recorder, &ChangeNotifier::changed);

        QList<quint16> values(127);
        std::iota(values.begin(), values.end(), quint16(50001));
        QByteArray stream;
        for (int i = 0; i < 7000; ++i)
            stream += multipleWrite(i % 1000, values);
        ReadOnlyTunnelGuard guard;
        guard.setListener(&recorder);
        EventLoopChecker loop;
        int messages = 0;
        for (qsizetype at = 0; at < stream.size(); at += 64 * 1024, ++messages) {
            QVERIFY(guard.filter(stream.mid(at, 64 * 1024), true).blockedWrite);
            QTest::qWait(2);
        }
        QTest::qWait(20);
        qInfo("longest gap in the event loop: %lld ms over %d messages", loop.longestGapMs(), messages);
        QVERIFY2(loop.longestGapMs() < 100, qPrintable(QString::number(loop.longestGapMs())));
        QVERIFY(changed.count() <= messages + 1); // once per engineer message

        const SessionRecord &live = *recorder.liveSession();
        QCOMPARE(live.writeCount(), 7000);
        QCOMPARE(live.blockedWriteCount(), 7000);
        QVERIFY(live.writesNotListed > 0);
        QCOMPARE(live.writes.first().values, values.first(16));
        QCOMPARE(live.writes.first().moreValues, 111);
        QCOMPARE(live.lastUnlistedWrite->id, 7000);
        QCOMPARE(removed.count(), 0);
        // The writes, the newest not listed, the approval and the tunnel.
        QCOMPARE(details.rowCount(), live.writes.size() + 1 + 2);
        QCOMPARE(details.index(0).data(SessionRecordModel::TargetRole).toString(),
                 QStringLiteral("Last of the writes not listed: registers 999-1125 = 50001, 50002, 50003, 50004, "
                                "50005, 50006, 50007, 50008, 50009, 50010, 50011, 50012, 50013, 50014, 50015, "
                                "50016 and 111 more"));
        QCOMPARE(recorder.pastSessions(), past);
        QCOMPARE(pastModel.rowCount(), 20);
        QVERIFY(QFileInfo(path).size() <= SessionRecordLimits().maxFileBytes);

        recorder.sessionEnded(SessionEndReason::endedByCustomer);
        QVERIFY(QFileInfo(path).size() <= SessionRecordLimits().maxFileBytes);
        const SessionRecorder reloaded(path);
        QCOMPARE(reloaded.notes(), QStringList());
        QCOMPARE(reloaded.pastSessions().mid(1), past);
        QCOMPARE(reloaded.pastSessions().first(), recorder.pastSessions().first());
        QCOMPARE(pastModel.rowCount(), 21);
    }

    // A read of every other register makes a new range each time: the file lists the first ones
    // and counts the rest, and writes the reads on a timer, not once per new range.
    void readsOfEveryOtherRegisterStaySmall()
    {
        const QString path = freshPath();
        SessionRecorder recorder(path, {}, steppingClock());
        recorder.sessionStarted(session());
        QByteArray reads;
        for (int i = 0; i < 2000; ++i)
            reads += readRequest(3, 2 * i, 1);
        recorder.engineerFrames(reads, Fate::forwarded);
        recorder.engineerMessageEnd();
        recorder.sessionEnded(SessionEndReason::endedByCustomer);

        const SessionRecord &record = recorder.pastSessions().first();
        QCOMPARE(record.reads.count, 2000);
        QVERIFY(record.reads.holding.text().endsWith(QStringLiteral(", 126 and 1936 more")));
        QVERIFY2(QFileInfo(path).size() < 2000, qPrintable(QString::number(QFileInfo(path).size())));
        const SessionRecorder reloaded(path);
        QCOMPARE(reloaded.pastSessions().first().reads.holding.text(), record.reads.holding.text());
    }

    // Each write names the device its tunnel reached, in the record, its text and the file.
    void writesNameTheirDevice()
    {
        const QString path = freshPath();
        SessionRecorder recorder(path, {}, steppingClock());
        recorder.sessionStarted(session());
        recorder.deviceConnected(device(QStringLiteral("192.168.1.20"), QStringLiteral("SA1234G001")));
        recorder.engineerFrames(singleWrite(20, 1), Fate::blocked);
        recorder.deviceConnected(device(QStringLiteral("192.168.1.21"), QStringLiteral("SA1234G002")));
        recorder.engineerFrames(singleWrite(21, 2), Fate::blocked);
        recorder.sessionEnded(SessionEndReason::endedByCustomer);

        const SessionRecord &record = recorder.pastSessions().first();
        QCOMPARE(record.writes.at(0).device, QStringLiteral("Hybrid Gen 3 SA1234G001 (192.168.1.20:8899)"));
        QCOMPARE(record.writes.at(1).device, QStringLiteral("Hybrid Gen 3 SA1234G002 (192.168.1.21:8899)"));
        const QString text = sessionRecordText(record);
        QVERIFY(text.contains(QStringLiteral("Write Enable charge target: on on Hybrid Gen 3 SA1234G001 (192.168.1.20:8899)")));
        QVERIFY(text.contains(QStringLiteral("Write ARM firmware version: 2 on Hybrid Gen 3 SA1234G002 (192.168.1.21:8899)")));
        const SessionRecorder reloaded(path);
        QCOMPARE(reloaded.pastSessions().first(), record);
    }

    // An answer belongs to the write it echoes, on the same slave: a slave that never answers
    // does not take the next write's answer.
    void aSilentSlaveDoesNotTakeAnotherAnswer()
    {
        SessionRecordLimits limits;
        limits.answerTimeout = Milliseconds(50);
        SessionRecorder recorder(freshPath(), limits);
        recorder.sessionStarted(session());
        recorder.engineerFrames(singleWriteTo(0x12, 20, 1), Fate::sent);
        recorder.engineerFrames(singleWriteTo(0x11, 21, 2), Fate::sent);
        recorder.deviceBytes(deviceAnswerFrom(0x11, 6, 21, 2));

        const QList<RecordedWrite> &writes = recorder.liveSession()->writes;
        ConditionWait wait;
        wait.wakeOn(&recorder, &ChangeNotifier::changed);
        QVERIFY(wait.until([&] { return writes.at(0).outcome != WriteOutcome::pending; }, 5000));
        QCOMPARE(writes.at(0).outcome, WriteOutcome::unanswered);
        QCOMPARE(writes.at(1).outcome, WriteOutcome::accepted);
    }

    // A write given up on keeps a while: its late refusal is its own, not another write's
    // outcome, and is kept in the file. An answer that fits no write is counted, not credited.
    void aLateAnswerFindsItsWrite()
    {
        const QString path = freshPath();
        SessionRecordLimits limits;
        limits.answerTimeout = Milliseconds(50);
        SessionRecorder recorder(path, limits);
        QVERIFY(firstWriteGivenUp(recorder));
        const QList<RecordedWrite> &writes = recorder.liveSession()->writes;

        recorder.engineerFrames(singleWrite(21, 2), Fate::sent);
        recorder.deviceBytes(deviceAnswer(0x86, 20, 1)); // the device refuses the first, late
        QCOMPARE(writes.at(0).outcome, WriteOutcome::rejected);
        QCOMPARE(writes.at(1).outcome, WriteOutcome::pending);
        recorder.deviceBytes(deviceAnswer(6, 21, 2));
        QCOMPARE(writes.at(1).outcome, WriteOutcome::accepted);
        recorder.deviceBytes(deviceAnswer(6, 99, 9));
        QCOMPARE(recorder.liveSession()->unmatchedAnswers, 1);
        QCOMPARE(writes.at(0).outcome, WriteOutcome::rejected);

        recorder.sessionEnded(SessionEndReason::endedByCustomer);
        QVERIFY(sessionRecordText(recorder.pastSessions().first()).contains(QStringLiteral("1 answer of the device matched no write")));
        const SessionRecorder reloaded(path);
        QCOMPARE(reloaded.notes(), QStringList());
        QCOMPARE(reloaded.pastSessions().first(), recorder.pastSessions().first());
    }

    // Whatever a record holds, the file it is written whole to loads back to it, with no line
    // taken for damaged.
    void everyRecordLoadsBackWhole()
    {
        const QDateTime start(QDate(2026, 12, 17), QTime(10, 0), Qt::UTC);
        SessionRecord record;
        record.recordId = 7;
        record.sessionId = QStringLiteral("s-7");
        record.engineerLabel = QStringLiteral("Ada (Acme)");
        record.device = QStringLiteral("Hybrid Gen 3 SA1234G002 (192.168.1.21:8899)");
        record.startedAt = start;
        record.endedAt = start.addSecs(60);
        record.endReason = QStringLiteral("ended_by_customer");
        record.modeChanges.append({start.addSecs(5), AgentSessionMode::readOnly});
        record.reads.count = 300;
        for (int i = 0; i < RegisterRanges::maxListed; ++i)
            record.reads.holding.add(2 * i, 1);
        record.reads.input.add(0, 120);
        const auto write = [&](int id, WriteOutcome outcome) {
            RecordedWrite write;
            write.id = id;
            write.time = start.addSecs(id);
            write.device = id < 4 ? QStringLiteral("Hybrid Gen 3 SA1234G001 (192.168.1.20:8899)") : record.device;
            write.function = 6;
            write.firstRegister = 20 + id;
            write.values = {quint16(id)};
            write.outcome = outcome;
            return write;
        };
        RecordedWrite adapter = write(1, WriteOutcome::sent);
        adapter.adapterCommand = true;
        adapter.function = 3;
        adapter.firstRegister.reset();
        // A list with no room, as a loaded one: Qt compares an emptied one with memcmp on null.
        adapter.values = QList<quint16>();
        RecordedWrite refused = write(4, WriteOutcome::rejected);
        refused.exceptionCode = 2;
        RecordedWrite many = write(6, WriteOutcome::blocked);
        many.function = 16;
        many.values = QList<quint16>(16, 7);
        many.moreValues = 100;
        RecordedWrite changed = write(2, WriteOutcome::accepted);
        changed.previous = {100};
        many.previous = {std::nullopt, 3};
        record.writes = {adapter, changed, write(3, WriteOutcome::unanswered), refused, write(5, WriteOutcome::blocked), many};
        record.tunnelEvents = {{start.addSecs(1), QStringLiteral("Hybrid Gen 3 SA1234G001 (192.168.1.20:8899)"), true},
                               {start.addSecs(4), QStringLiteral("Hybrid Gen 3 SA1234G001 (192.168.1.20:8899)"), false},
                               {start.addSecs(4), record.device, true}};
        record.tunnelEventsNotListed = 3;
        record.writesNotListed = 40;
        record.blockedNotListed = 30;
        record.bytesNotListed = 4000;
        record.lastUnlistedWrite = write(46, WriteOutcome::accepted);
        record.unmatchedAnswers = 2;

        const QString path = freshPath();
        SessionRecordStore store(path);
        QVERIFY(store.rewrite({record}));
        SessionRecordStore again(path);
        const SessionRecordStore::Loaded loaded = again.load();
        QCOMPARE(loaded.notes, QStringList());
        QCOMPARE(loaded.sessions, QList<SessionRecord>{record});

        // Past the listed ranges, the rest are counted.
        record.reads.holding.add(1000, 1);
        QVERIFY(store.rewrite({record}));
        const SessionRecordStore::Loaded counted = again.load();
        QCOMPARE(counted.notes, QStringList());
        QVERIFY(counted.sessions.first().reads.holding.text().endsWith(QStringLiteral(", 126 and 1 more")));
    }

    // A line cut short by a failed write (the disk full) is ended before the next one, which then
    // loads; only the cut one is lost.
    void aTornLineIsNotGluedToTheNext()
    {
        const QString path = freshPath();
        SessionRecord record;
        record.startedAt = QDateTime(QDate(2026, 12, 17), QTime(10, 0), Qt::UTC);
        const auto sessionLine = [&record](int id) {
            record.recordId = id;
            record.sessionId = QStringLiteral("s-%1").arg(id);
            return SessionRecordFormat::sessionLine(record);
        };
        SessionRecordStore store(path);
        QVERIFY(store.append(sessionLine(1)));
        {
            // The file may grow by a few bytes only, as on a full disk.
            const auto previous = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            QCOMPARE(getrlimit(RLIMIT_FSIZE, &limit), 0);
            const rlimit before = limit;
            limit.rlim_cur = rlim_t(QFileInfo(path).size() + 10);
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
            const bool written = store.append(sessionLine(2));
            setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, previous);
            QVERIFY(!written);
        }
        QVERIFY(store.append(sessionLine(3)));

        SessionRecordStore again(path);
        const SessionRecordStore::Loaded loaded = again.load();
        QCOMPARE(loaded.notes, QStringList{QStringLiteral("Skipped 1 damaged line(s) of the session record file")});
        QCOMPARE(loaded.sessions.size(), 2);
        QCOMPARE(loaded.sessions.last().sessionId, QStringLiteral("s-3"));
    }

    // A new session starts on a file whose finished sessions still hold every reads line they
    // wrote: the file is written again, so that the live session's share fits within the bound.
    void theFileStaysWithinItsBoundWhileASessionIsLive()
    {
        SessionRecordLimits limits;
        limits.maxFileBytes = 8000;
        limits.countsWriteInterval = Milliseconds(1);
        const QString path = freshPath();
        SessionRecorder recorder(path, limits, steppingClock());
        qint64 largest = 0;
        for (int s = 1; s <= 8; ++s) {
            recorder.sessionStarted(session(QStringLiteral("s-%1").arg(s)));
            for (int i = 0; i < 12; ++i) {
                recorder.engineerFrames(readRequest(3, i, 1), Fate::forwarded);
                recorder.engineerMessageEnd();
                QTest::qWait(12);
                largest = std::max(largest, QFileInfo(path).size());
            }
            recorder.sessionEnded(SessionEndReason::endedByCustomer);
            largest = std::max(largest, QFileInfo(path).size());
        }
        QVERIFY2(largest <= limits.maxFileBytes, qPrintable(QString::number(largest)));
    }

    // The session's end writes the newest write not listed and its answer; when the write makes the
    // live session outgrow its share, the rewrite holds both, and the answer is not written again.
    void aSessionEndingPastItsShareWritesOnlyLoadableLines()
    {
        QStringList failures;
        for (qint64 share = 2500; share < 3500; share += 40) {
            SessionRecordLimits limits;
            limits.maxFileBytes = 4 * share;
            limits.maxListedWrites = 1;
            limits.countsWriteInterval = Milliseconds(1);
            const QString path = freshPath();
            {
                SessionRecorder recorder(path, limits, steppingClock());
                recorder.sessionStarted(session());
                recorder.engineerFrames(singleWrite(20, 1), Fate::sent);
                recorder.engineerFrames(singleWrite(21, 2), Fate::sent);
                for (int i = 0; i < 20; ++i) { // reads lines, each replacing the last
                    recorder.engineerFrames(readRequest(3, 0, 60), Fate::forwarded);
                    recorder.engineerMessageEnd();
                    QTest::qWait(12);
                }
                recorder.sessionEnded(SessionEndReason::endedByCustomer);
            }
            const SessionRecorder reloaded(path, limits);
            if (!reloaded.notes().isEmpty())
                failures.append(QString::number(share) + QStringLiteral(": ") + reloaded.notes().join(u';'));
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    }

    // Reads lines replace one another: hours of polling leave the room in which writes are listed.
    void pollingLeavesRoomToListWrites()
    {
        SessionRecordLimits limits;
        limits.maxFileBytes = 40000; // share 10000: writes listed while under 5000
        limits.countsWriteInterval = Milliseconds(1);
        SessionRecorder recorder(freshPath(), limits, steppingClock());
        recorder.sessionStarted(session());
        while (QFileInfo(recorder.filePath()).size() < 5200) {
            recorder.engineerFrames(readRequest(3, 0, 60), Fate::forwarded);
            recorder.engineerMessageEnd();
            QTest::qWait(4);
        }
        recorder.engineerFrames(singleWrite(20, 1), Fate::sent);
        QCOMPARE(recorder.liveSession()->writesNotListed, 0);
        QCOMPARE(recorder.liveSession()->writes.size(), 1);
    }

    // Writes only counted still name the devices they went to.
    void countedWritesKeepTheirDevices()
    {
        SessionRecordLimits limits;
        limits.maxListedWrites = 1;
        SessionRecorder recorder(freshPath(), limits, steppingClock());
        recorder.sessionStarted(session());
        recorder.deviceConnected(device(QStringLiteral("192.168.1.20"), QStringLiteral("SA1234G001")));
        recorder.engineerFrames(singleWrite(20, 1), Fate::blocked);
        recorder.engineerFrames(singleWrite(20, 1), Fate::blocked);
        recorder.deviceConnected(device(QStringLiteral("192.168.1.21"), QStringLiteral("SA1234G002")));
        recorder.engineerFrames(singleWrite(30, 9), Fate::blocked);
        recorder.deviceConnected(device(QStringLiteral("192.168.1.20"), QStringLiteral("SA1234G001")));
        recorder.engineerFrames(singleWrite(20, 1), Fate::blocked);
        recorder.sessionEnded(SessionEndReason::endedByCustomer);
        const QString text = sessionRecordText(recorder.pastSessions().first());
        QVERIFY2(text.contains(QStringLiteral("SA1234G002")), qPrintable(text));
    }

    // A write retried after its timeout: the device's prompt answer is the retry's, not a late one
    // of the first attempt. Likewise a plain refusal.
    void aRetriedWriteTakesItsAnswer_data()
    {
        QTest::addColumn<QByteArray>("retry");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<WriteOutcome>("outcome");
        QTest::newRow("retried write accepted") << singleWrite(20, 1) << deviceAnswer(6, 20, 1) << WriteOutcome::accepted;
        QTest::newRow("other write, plain refusal") << singleWrite(21, 2) << plainException(6, 2) << WriteOutcome::rejected;
    }
    void aRetriedWriteTakesItsAnswer()
    {
        QFETCH(QByteArray, retry);
        QFETCH(QByteArray, answer);
        QFETCH(WriteOutcome, outcome);
        SessionRecordLimits limits;
        limits.answerTimeout = Milliseconds(50);
        SessionRecorder recorder(freshPath(), limits);
        QVERIFY(firstWriteGivenUp(recorder));
        const QList<RecordedWrite> &writes = recorder.liveSession()->writes;
        recorder.engineerFrames(retry, Fate::sent);
        recorder.deviceBytes(answer); // at once: well within the retry's time
        QCOMPARE(writes.at(1).outcome, outcome);
        QCOMPARE(writes.at(0).outcome, WriteOutcome::unanswered);
    }

    // The agent stops while writes are only counted: the newest of them is kept all the same.
    void anAgentStopKeepsTheNewestCountedWrite()
    {
        SessionRecordLimits limits;
        limits.maxListedWrites = 1;
        const QString path = freshPath();
        {
            SessionRecorder recorder(path, limits, steppingClock());
            recorder.sessionStarted(session());
            recorder.engineerFrames(singleWrite(20, 1), Fate::blocked);
            recorder.engineerFrames(singleWrite(30, 9), Fate::blocked);
        }
        const SessionRecorder reloaded(path, limits);
        QCOMPARE(reloaded.pastSessions().first().writesNotListed, 1);
        QVERIFY(reloaded.pastSessions().first().lastUnlistedWrite.has_value());
    }

    void theTextHasALinePerEvent()
    {
        SessionRecordLimits limits;
        SessionRecorder recorder(freshPath(), limits, steppingClock());
        recorder.sessionStarted(session());
        recorder.engineerFrames(readRequest(4, 0, 120), Fate::forwarded);
        recorder.engineerFrames(singleWrite(20, 1), Fate::blocked);
        recorder.modeChanged(AgentSessionMode::readOnly);
        recorder.sessionEnded(SessionEndReason::endedByCustomer);
        const SessionRecord &record = recorder.pastSessions().first();
        QCOMPARE(sessionRecordSummary(record), QStringLiteral("1 read · 1 write (1 blocked)"));
        const QStringList lines = sessionRecordText(record).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0], QStringLiteral("Session record: Ada (Acme), device none"));
        QVERIFY(lines[1].endsWith(QStringLiteral("  Session approved for Ada (Acme), with write access")));
        QVERIFY(lines[2].endsWith(QStringLiteral("  Write Enable charge target: on — blocked (read-only)")));
        QVERIFY(lines[3].endsWith(QStringLiteral("  Write access revoked")));
        QVERIFY(lines[4].endsWith(QStringLiteral("  Session ended: ended by the customer")));
        QCOMPARE(lines[5], QStringLiteral("Reads: 1 (input 0-119)"));
    }

    // A read answer tells what a register held, where a write may follow it (with write access):
    // the write then says what it changed, and what the device took is what it holds after.
    void aWriteSaysWhatItChanged_data()
    {
        QTest::addColumn<bool>("readWithWriteAccess");
        QTest::addColumn<bool>("sameDevice");
        QTest::addColumn<QString>("first");
        QTest::newRow("read with write access") << true << true << "Charge target SOC: 100 % → 90 %";
        QTest::newRow("read in read-only") << false << true << "Charge target SOC: 90 %";
        QTest::newRow("read of another device") << true << false << "Charge target SOC: 90 %";
    }

    void aWriteSaysWhatItChanged()
    {
        QFETCH(bool, readWithWriteAccess);
        QFETCH(bool, sameDevice);
        QFETCH(QString, first);
        const QString path = freshPath();
        SessionRecorder recorder(path, {}, steppingClock());
        recorder.sessionStarted(session());
        recorder.deviceConnected(device(QStringLiteral("192.168.1.20"), QStringLiteral("SA1234G001")));
        recorder.engineerFrames(readRequest(3, 110, 10), readWithWriteAccess ? Fate::sent : Fate::forwarded);
        relayFromDevice(recorder, readAnswer(110, {4, 0, 0, 0, 0, 0, 100, 10, 4, 5}));
        if (!sameDevice)
            recorder.deviceConnected(device(QStringLiteral("192.168.1.21"), QStringLiteral("SA1234G002")));
        recorder.engineerFrames(singleWrite(116, 90), Fate::sent);
        relayFromDevice(recorder, deviceAnswer(6, 116, 90));
        recorder.engineerFrames(multipleWrite(116, {80, 7}), Fate::sent);
        const QList<RecordedWrite> &writes = recorder.liveSession()->writes;
        QCOMPARE(writes.at(0).targetText(), first);
        QCOMPARE(writes.at(1).targetText(), sameDevice && readWithWriteAccess
                                                ? QStringLiteral("Charge target SOC: 90 % → 80 %; Charge SOC stop 2: 10 % → 7 %")
                                                : QStringLiteral("Charge target SOC: 90 % → 80 %; Charge SOC stop 2: 7 %"));
        recorder.sessionEnded(SessionEndReason::endedByCustomer);
        const SessionRecorder reloaded(path);
        QCOMPARE(reloaded.pastSessions().first().writes, recorder.pastSessions().first().writes);
    }

    // Engineers poll the same block: each repeat is answered, and the last answer is what counts.
    void aRepeatedPollIsFollowedToItsLastAnswer()
    {
        SessionRecorder recorder(freshPath(), {}, steppingClock());
        recorder.sessionStarted(session());
        recorder.deviceConnected(device(QStringLiteral("192.168.1.20"), QStringLiteral("SA1234G001")));
        const QByteArray poll = readRequest(3, 116, 1);
        recorder.engineerFrames(poll, Fate::sent);
        recorder.engineerFrames(poll + poll, Fate::sent);
        for (const quint16 value : {100, 98, 95})
            relayFromDevice(recorder, readAnswer(116, {value}));
        QVERIFY(!recorder.awaitsDeviceAnswers());
        recorder.engineerFrames(singleWrite(116, 90), Fate::sent);
        QCOMPARE(recorder.liveSession()->writes.at(0).targetText(), QStringLiteral("Charge target SOC: 95 % → 90 %"));
    }

    // The dialog hears of each line of the record that changed, and of nothing else: a read
    // changes the summary and the read ranges, not the heading.
    void theRecordSignalsOnlyWhatChanged()
    {
        SessionRecorder recorder(freshPath(), {}, steppingClock());
        SessionRecordModel shown(&recorder);
        ChangeSignals changes;
        changes.watch(QStringLiteral("record"), &shown);
        shown.showLive();
        shown.open();
        // What the dialog heard of `act`, once the recorder has told of it.
        const auto heard = [&](const std::function<void()> &act) {
            changes.clear();
            QSignalSpy told(&recorder, &ChangeNotifier::changed);
            act();
            if (told.isEmpty())
                told.wait(5000);
            return changes.emitted();
        };

        QCOMPARE(heard([&] { recorder.sessionStarted(session(QStringLiteral("s-1"), AgentSessionMode::readOnly)); }),
                 (QStringList{QStringLiteral("record.headingChanged"), QStringLiteral("record.sessionLineChanged"),
                              QStringLiteral("record.summaryChanged")}));
        // Reads are told at the end of the engineer's message.
        const auto read = [&] {
            recorder.engineerFrames(readRequest(3, 0, 60), Fate::sent);
            recorder.engineerMessageEnd();
        };
        QCOMPARE(heard(read),
                 (QStringList{QStringLiteral("record.readLinesChanged"), QStringLiteral("record.summaryChanged")}));
        // The same read again: the count moves, the ranges stay.
        QCOMPARE(heard(read), QStringList{QStringLiteral("record.summaryChanged")});
        QCOMPARE(heard([&] { recorder.engineerFrames(singleWrite(116, 90), Fate::blocked); }),
                 (QStringList{QStringLiteral("record.emptyChanged"), QStringLiteral("record.summaryChanged")}));
        QVERIFY(!shown.isEmpty());
    }

    // What the customer agreed to and what the tunnel did, in the order it happened: in the
    // saved text, in the record as the file keeps it, and in the dialog, followed live or shown
    // afterwards.
    void theTimelineHoldsConsentAndTunnels()
    {
        const QString path = freshPath();
        SessionRecorder recorder(path, {}, steppingClock());
        SessionRecordModel live(&recorder);
        live.showLive();
        live.open();
        recorder.sessionStarted(session(QStringLiteral("s-1"), AgentSessionMode::readOnly));
        recorder.deviceConnected(device(QStringLiteral("192.168.1.20"), QStringLiteral("SA1234G001")));
        recorder.engineerFrames(singleWrite(116, 90), Fate::blocked);
        recorder.modeChanged(AgentSessionMode::control);
        recorder.engineerFrames(singleWrite(116, 90), Fate::sent);
        relayFromDevice(recorder, deviceAnswer(6, 116, 90));
        recorder.modeChanged(AgentSessionMode::readOnly);
        recorder.tunnelClosed();
        recorder.tunnelClosed(); // a close with no tunnel open is none
        recorder.sessionEnded(SessionEndReason::endedByCustomer);
        QTRY_COMPARE(live.rows().size(), 8);

        const QString tunnel = QStringLiteral("Hybrid Gen 3 SA1234G001 (192.168.1.20:8899)");
        const QStringList events{QStringLiteral("Session approved for Ada (Acme), read-only"),
                                 QStringLiteral("Tunnel opened to ") + tunnel,
                                 QStringLiteral("Write Charge target SOC: 90 % — blocked (read-only)"),
                                 QStringLiteral("Write access granted"),
                                 QStringLiteral("Write Charge target SOC: 90 % — accepted"),
                                 QStringLiteral("Write access revoked"),
                                 QStringLiteral("Tunnel to %1 closed").arg(tunnel),
                                 QStringLiteral("Session ended: ended by the customer")};
        const SessionRecord &record = recorder.pastSessions().first();
        QStringList lines = sessionRecordText(record).split(u'\n', Qt::SkipEmptyParts).mid(1, events.size());
        for (QString &line : lines)
            line = line.section(QStringLiteral("  "), 1);
        QCOMPARE(lines, events);
        const SessionRecorder reloaded(path);
        QCOMPARE(sessionRecordText(reloaded.pastSessions().first()), sessionRecordText(record));

        // The dialog: newest first, the accepted change standing out, the blocked one marked.
        SessionRecordModel shown(&recorder);
        shown.showPast(record.recordId);
        shown.open();
        QCOMPARE(live.rows(), shown.rows());
        QStringList rows;
        for (const SessionWriteRow &row : shown.rows())
            rows.prepend(row.event ? row.target : QStringLiteral("Write %1 — %2").arg(row.target, row.outcome));
        QCOMPARE(rows, events);
        QCOMPARE(shown.rows().at(3).accepted, true);
        QCOMPARE(shown.rows().at(5).blocked, true);
    }
};

QTEST_MAIN(SessionRecorderTest)
#include "session_recorder_test.moc"
