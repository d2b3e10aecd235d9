// The record of an engineer session, built from a real tunnel: the broker client against the
// fake broker, with the inverter simulator as the device.
#include "engineer_modbus.h"
#include "services/session_recorder.h"
#include "simulator_tunnel.h"

using namespace kestrova;

namespace {

const QString tunnelId = QStringLiteral("t-1");

// The bytes travel as base64 because a JSON string cannot carry arbitrary binary data.
Json tunnelData(const QByteArray &bytes)
{
    return jsonObject({{"type", "tunnel.data"}, {"tunnelId", toStd(tunnelId)}, {"data", bytes.toBase64().toStdString()}});
}

// An engineer's request: a read of `count` registers, or a write of `values` (one value:
// function 6; several: function 16).
QByteArray readRequest(quint8 function, int first, int count)
{
    return EngineerModbus::readRequest(function, first, count);
}

QByteArray writeRequest(int first, const QList<quint16> &values)
{
    return values.size() == 1 ? EngineerModbus::writeRequest(first, values.first())
                              : EngineerModbus::writeMultipleRequest(first, values);
}

// `bytes` as tunnel.data messages of at most `pieceSize` bytes.
void sendInPieces(BrokerClientHarness &harness, const QByteArray &bytes, qsizetype pieceSize)
{
    // mid() stops at the end of the data, so the last message may be shorter: 8 bytes in pieces of
    // 3 go out as 3, 3 and 2. Empty data sends nothing, and pieceSize must be above zero or the
    // loop would not advance.
    for (qsizetype at = 0; at < bytes.size(); at += pieceSize)
        harness.broker.send(tunnelData(bytes.mid(at, pieceSize)));
}

} // namespace

class SessionRecordTest : public QObject
{
    Q_OBJECT

private:
    static AgentSettings settings()
    {
        AgentSettings settings = BrokerClientHarness::fastSettings();
        settings.writeAnswerTimeout = Milliseconds(200); // the silent device's writes go unanswered
        return settings;
    }

    // Rechecks `done` whenever the recorder reports a change and gives up with false after 5
    // seconds. `done` is called only while a session is live, so a true result also means
    // liveSession() could be dereferenced at that moment.
    static bool waitForRecord(SessionRecorder *recorder, const std::function<bool(const SessionRecord &)> &done)
    {
        ConditionWait wait;
        wait.wakeOn(recorder, &ChangeNotifier::changed);
        return wait.until([&] { return recorder->liveSession() && done(*recorder->liveSession()); }, 5000);
    }

private slots:
    void writesAreRecordedWithTheirOutcome_data()
    {
        QTest::addColumn<bool>("control");
        QTest::addColumn<bool>("silentDevice");
        QTest::addColumn<int>("firstRegister");
        QTest::addColumn<QList<quint16>>("values");
        QTest::addColumn<qsizetype>("pieceSize");
        QTest::addColumn<WriteOutcome>("outcome");

        const QList<quint16> one{1};
        const QList<quint16> three{7, 8, 9};
        QTest::newRow("function 6 lands") << true << false << 20 << one << qsizetype(4096) << WriteOutcome::accepted;
        QTest::newRow("function 16 lands") << true << false << 100 << three << qsizetype(4096) << WriteOutcome::accepted;
        // Pieces this small cut through the request, so it can be recognised as one write only
        // after several messages are joined.
        QTest::newRow("function 16 in 3-byte messages")
            << true << false << 100 << three << qsizetype(3) << WriteOutcome::accepted;
        // With control off the tunnel is read-only, and the write must be recorded although it is
        // never passed on.
        QTest::newRow("blocked read-only") << false << false << 20 << one << qsizetype(4096) << WriteOutcome::blocked;
        QTest::newRow("blocked, in 5-byte messages") << false << false << 100 << three << qsizetype(5) << WriteOutcome::blocked;
        // The simulator has registers 0-359: a write beyond them is refused.
        QTest::newRow("rejected by the device") << true << false << 400 << one << qsizetype(4096) << WriteOutcome::rejected;
        // Needs control on: a blocked write would not reach the device, and so could not go
        // unanswered.
        QTest::newRow("unanswered") << true << true << 20 << one << qsizetype(4096) << WriteOutcome::unanswered;
    }

    void writesAreRecordedWithTheirOutcome()
    {
        QFETCH(bool, control);
        QFETCH(bool, silentDevice);
        QFETCH(int, firstRegister);
        QFETCH(QList<quint16>, values);
        QFETCH(qsizetype, pieceSize);
        QFETCH(WriteOutcome, outcome);

        InverterSimulator simulator;
        QVERIFY(simulator.listen());
        if (silentDevice)
            simulator.setBehaviour(InverterSimulator::Behaviour::silent);
        BrokerClientHarness harness(settings());
        QVERIFY(openTunnelToSimulator(harness, simulator, control));
        SessionRecorder *recorder = harness.client.sessionRecorder();
        QVERIFY(recorder);

        sendInPieces(harness, writeRequest(firstRegister, values), pieceSize);
        // A write can be in the record before its outcome is known, so waiting for the entry alone
        // could catch it while still pending.
        QVERIFY(waitForRecord(recorder, [](const SessionRecord &record) {
            return !record.writes.isEmpty() && record.writes.constLast().outcome != WriteOutcome::pending;
        }));
        const SessionRecord &record = *recorder->liveSession();
        QCOMPARE(record.writes.size(), 1); // once, however many messages carried it
        const RecordedWrite &write = record.writes.first();
        QCOMPARE(write.function, values.size() == 1 ? 6 : 16);
        QCOMPARE(write.firstRegister, std::optional<int>(firstRegister));
        QCOMPARE(write.values, values);
        QCOMPARE(write.outcome, outcome);
        // Rejected and unanswered writes count as having reached the device; only a blocked one
        // does not.
        QCOMPARE(write.reachedDevice(), outcome != WriteOutcome::blocked);
        QCOMPARE(record.reads.count, 0);
        // Checks the last register written: three values from 100 end at 100 + 3 - 1 = 102, which
        // must hold 9. A single value at 20 is checked at 20 itself.
        if (outcome == WriteOutcome::accepted)
            QCOMPARE(simulator.holdingRegister(firstRegister + int(values.size()) - 1), values.last());
    }

    void readsMergeIntoRanges_data()
    {
        QTest::addColumn<bool>("control");
        QTest::newRow("read-only") << false;
        QTest::newRow("control") << true;
    }

    void readsMergeIntoRanges()
    {
        QFETCH(bool, control);
        InverterSimulator simulator;
        QVERIFY(simulator.listen());
        BrokerClientHarness harness(settings());
        QVERIFY(openTunnelToSimulator(harness, simulator, control));
        SessionRecorder *recorder = harness.client.sessionRecorder();

        // Registers 0-59 and 60-119 touch and become 0-119. The repeated read of 0-59 adds to the
        // count but not to the ranges, and 200-209 stays apart. Function 4 reads input registers,
        // which are listed separately from the holding registers of function 3.
        const QByteArray reads = readRequest(3, 0, 60) + readRequest(3, 60, 60) + readRequest(4, 0, 120)
                                 + readRequest(3, 0, 60) + readRequest(3, 200, 10);
        // Seven bytes per message ignores where one request ends and the next begins, so a single
        // message can hold parts of two.
        sendInPieces(harness, reads, 7);
        QVERIFY(waitForRecord(recorder, [](const SessionRecord &record) { return record.reads.count == 5; }));
        const SessionRecord &record = *recorder->liveSession();
        QCOMPARE(record.reads.rangesText(), QStringLiteral("holding 0-119, 200-209, input 0-119"));
        QVERIFY(record.writes.isEmpty());
    }

    // The record outlives the agent: a new recorder on the same file finds the ended session as it was.
    void aSessionSurvivesARestart()
    {
        InverterSimulator simulator;
        QVERIFY(simulator.listen());
        QString path;
        SessionRecord ended;
        {
            BrokerClientHarness harness(settings());
            QVERIFY(openTunnelToSimulator(harness, simulator, false));
            SessionRecorder *recorder = harness.client.sessionRecorder();
            // Both requests share one message in a read-only tunnel: the read is counted and the
            // write gets its own entry.
            sendInPieces(harness, readRequest(3, 0, 60) + writeRequest(20, {1}), 4096);
            QVERIFY(waitForRecord(recorder, [](const SessionRecord &record) {
                return record.reads.count == 1 && record.writes.size() == 1;
            }));
            // Switching access within the live session is the one mode change expected below, and
            // it lets the second write be accepted.
            harness.client.setWriteAccess(true);
            sendInPieces(harness, writeRequest(30, {5}), 4096);
            QVERIFY(waitForRecord(recorder, [](const SessionRecord &record) {
                return record.writes.size() == 2 && record.writes.last().outcome == WriteOutcome::accepted;
            }));
            harness.client.endSession();
            // Ending the session takes effect through the event loop; only once no session is live
            // is the record looked up among the past ones.
            QVERIFY(harness.waitForClient([&] { return !recorder->liveSession(); }));
            QCOMPARE(recorder->pastSessions().size(), 1);
            // Kept as a separate copy, to compare with what the second recorder loads.
            ended = recorder->pastSessions().first();
            path = recorder->filePath();
            // In Qt's permission bits the owner has 0x7000, the group 0x0070 and others 0x0007.
            // The mask leaves out 0x0700, which describes the current user and would repeat the
            // owner's rights here. What remains, 0x6000, is read and write for the owner.
            QCOMPARE(int(QFileInfo(path).permissions() & 0x7077), 0x6000); // the owner's alone
            QCOMPARE(ended.endReason, QStringLiteral("ended_by_customer"));
            QCOMPARE(ended.modeChanges.size(), 1);
            QCOMPARE(ended.device, QStringLiteral("GivEnergy Gen 3 Hybrid SA2114G123 (127.0.0.1:8899)"));

            // The first recorder still exists here, so the ended session must already be in the
            // file and cannot depend on being written when that recorder is destroyed.
            const SessionRecorder restarted(path);
            QCOMPARE(restarted.notes(), QStringList());
            QCOMPARE(restarted.pastSessions().size(), 1);
            // Compares the whole record, so a field lost or altered on its way through the file
            // fails here if the record's equality covers it.
            QCOMPARE(restarted.pastSessions().first(), ended);
        }
    }
};

QTEST_MAIN(SessionRecordTest)
#include "session_record_test.moc"
