// The session record without a tunnel: frames handed to the recorder as the relay hands them, and
// the file it keeps.
#include "condition_wait.h"
#include "inverter_simulator.h"
#include "models/agent_session.h"
#include "services/read_only_tunnel_guard.h"
#include "services/session_recorder.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;
using Fate = TunnelFrameListener::Fate;

namespace {

using Codec = GivEnergyFrameCodec;
using Reads = QList<QPair<int, int>>; // first register, count

void appendWord(QByteArray &bytes, int value)
{
    bytes.append(char((value >> 8) & 0xFF)).append(char(value & 0xFF));
}

QByteArray frameOf(QByteArray modbus)
{
    return Codec::buildTransparentFrame("WF2125G316", modbus);
}

QByteArray singleWrite(int reg, int value)
{
    QByteArray modbus("\x11\x06", 2);
    appendWord(modbus, reg);
    appendWord(modbus, value);
    return frameOf(modbus);
}

QByteArray readRequest(int function, int first, int count)
{
    QByteArray modbus(1, char(0x11));
    modbus.append(char(function));
    appendWord(modbus, first);
    appendWord(modbus, count);
    return frameOf(modbus);
}

// The device's answers: as the inverter gives them (its serial after the function), and a plain
// Modbus exception with its code.
QByteArray deviceAnswer(int function, int reg, int word)
{
    QByteArray modbus(1, char(0x11));
    modbus.append(char(function)).append("SA2114G047", 10);
    appendWord(modbus, reg);
    appendWord(modbus, word);
    return frameOf(modbus);
}

QByteArray plainException(int function, int code)
{
    return frameOf(QByteArray(1, char(0x11)).append(char(function | 0x80)).append(char(code)));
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
    return adapterFrame(ReadOnlyTunnelGuard::heartbeatFrameFunction, QByteArray("WF2125G316\x5A", 11));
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

ActiveAgentSession session(const QString &id = QStringLiteral("s-1"))
{
    return ActiveAgentSession(id, QStringLiteral("Ada (Acme)"), AgentSessionMode::control,
                              QDateTime::currentDateTimeUtc(), std::nullopt);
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
        recorder.sessionEnded(QStringLiteral("ended_by_customer"));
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
        QVERIFY(!recorder.awaitsDeviceAnswers());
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
            recorder.sessionEnded(QStringLiteral("ended_by_customer"));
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
            recorder.sessionEnded(QStringLiteral("ended_by_customer"));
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
        const QString write = QStringLiteral("register 20 = 1");
        const QString malformed = QStringLiteral("malformed request, function 6: register 20 = 1");
        const QByteArray longerBeat = adapterFrame(ReadOnlyTunnelGuard::heartbeatFrameFunction, QByteArray(14, 'A'));

        QTest::newRow("a stray byte, then a write") << QByteArray(1, '\0') + singleWrite(20, 1) << false
                                                    << QStringList{write + awaited} << qint64(1);
        QTest::newRow("noise between writes")
            << singleWrite(20, 1) + QByteArray("\x01\x59\x02", 3) + singleWrite(21, 2) + QByteArray(5, '\x7F') << false
            << QStringList{write + awaited, QStringLiteral("register 21 = 2") + awaited} << qint64(8);
        // Longer than any frame the guard reads: only the device's framing finds where it ends.
        const QByteArray longWrite = frameOf(QByteArray::fromHex("1110006400020400010002") + QByteArray(5000, '\0'));
        QTest::newRow("a stray byte, then a long write")
            << QByteArray(1, '\0') + longWrite + singleWrite(20, 1) << false
            << QStringList{QStringLiteral("registers 100-101 = 1, 2") + awaited, write + awaited} << qint64(1);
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
            recorder.sessionEnded(QStringLiteral("ended_by_customer"));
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

    void theTextHasALinePerEvent()
    {
        SessionRecordLimits limits;
        SessionRecorder recorder(freshPath(), limits, steppingClock());
        recorder.sessionStarted(session());
        recorder.engineerFrames(readRequest(4, 0, 120), Fate::forwarded);
        recorder.engineerFrames(singleWrite(20, 1), Fate::blocked);
        recorder.modeChanged(AgentSessionMode::readOnly);
        recorder.sessionEnded(QStringLiteral("ended_by_customer"));
        const SessionRecord &record = recorder.pastSessions().first();
        QCOMPARE(sessionRecordSummary(record), QStringLiteral("1 read · 1 write (1 blocked)"));
        const QStringList lines = sessionRecordText(record).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0], QStringLiteral("Session record: Ada (Acme), device none"));
        QVERIFY(lines[1].endsWith(QStringLiteral("  Session approved for Ada (Acme), Control access")));
        QVERIFY(lines[2].endsWith(QStringLiteral("  Write register 20 = 1: blocked (read-only)")));
        QVERIFY(lines[3].endsWith(QStringLiteral("  Mode changed to Read-only diagnostics")));
        QCOMPARE(lines[4], QStringLiteral("Reads: 1 (input 0-119)"));
        QVERIFY(lines[5].endsWith(QStringLiteral("  Session ended: ended by the customer")));
    }
};

QTEST_MAIN(SessionRecorderTest)
#include "session_recorder_test.moc"
