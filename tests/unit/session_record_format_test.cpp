// The record's lines without the file: a file an older agent wrote still reads, and what is read
// is written back as lines that read the same (the fuzz target tries any bytes).

#include "services/session_record_format.h"

#include "core/wire_time.h"

#include <QTest>

using namespace kestrova;

namespace {

// As the first agents wrote it: no device, tunnel, previous values, counts or unlisted write.
const QByteArray olderFile = R"x({"type":"session","record":7,"at":"2026-03-01T09:00:00.000Z","sessionId":"s-7","engineer":"Ada (Acme)","mode":"control"}
{"type":"write","record":7,"at":"2026-03-01T09:00:02.000Z","write":1,"function":16,"register":20,"values":[1,2],"reached":true}
{"type":"answer","record":7,"at":"2026-03-01T09:00:03.000Z","write":1,"outcome":"accepted"}
{"type":"reads","record":7,"at":"2026-03-01T09:00:04.000Z","count":3,"holding":[[0,59]],"input":[],"unlistedWrites":0}
{"type":"end","record":7,"at":"2026-03-01T09:00:05.000Z","reason":"ended_by_customer"}
)x";

// A write the guard judged before the session's first tunnel had opened has no device; the device
// comes later in the file, and a trim writes it first.
const QByteArray writeBeforeAnyTunnel = R"x({"type":"session","record":8,"at":"2026-03-01T09:00:00.000Z","sessionId":"s-8","engineer":"Ada (Acme)","mode":"read_only"}
{"type":"write","record":8,"at":"2026-03-01T09:00:01.000Z","write":1,"function":6,"register":20,"values":[1],"reached":false}
{"type":"device","record":8,"at":"2026-03-01T09:00:02.000Z","device":"192.168.1.20:8899"}
{"type":"end","record":8,"at":"2026-03-01T09:00:05.000Z","reason":"ended_by_customer"}
)x";

QDateTime at(const char *text)
{
    return *parseWireTime(QString::fromLatin1(text));
}

} // namespace

class SessionRecordFormatTest : public QObject
{
    Q_OBJECT

private slots:
    void anOlderFileReads()
    {
        const SessionRecordFormat::Read read = SessionRecordFormat::read(olderFile);
        QCOMPARE(read.damagedLines, 0);
        QCOMPARE(read.sessions.size(), 1);
        const SessionRecord &record = read.sessions.constFirst();
        QCOMPARE(record.recordId, qint64(7));
        QCOMPARE(record.sessionId, QStringLiteral("s-7"));
        QCOMPARE(record.engineerLabel, QStringLiteral("Ada (Acme)"));
        QCOMPARE(record.mode, AgentSessionMode::control);
        QCOMPARE(record.startedAt, at("2026-03-01T09:00:00.000Z"));
        QCOMPARE(record.endedAt, std::optional(at("2026-03-01T09:00:05.000Z")));
        QCOMPARE(record.endReason, QStringLiteral("ended_by_customer"));
        QCOMPARE(record.reads.count, qint64(3));
        QCOMPARE(record.reads.holding.listed(), (QList<RegisterRange>{{0, 59}}));
        QCOMPARE(record.writes.size(), 1);
        const RecordedWrite &write = record.writes.constFirst();
        QCOMPARE(write.function, 16);
        QCOMPARE(write.firstRegister, std::optional(20));
        QCOMPARE(write.values, (QList<quint16>{1, 2}));
        QVERIFY(write.previous.isEmpty());
        QCOMPARE(write.outcome, WriteOutcome::accepted);
        QVERIFY(write.device.isEmpty());
    }

    void whatIsReadIsWrittenBackTheSame_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("older file") << olderFile;
        QTest::newRow("write before any tunnel") << writeBeforeAnyTunnel;
    }

    void whatIsReadIsWrittenBackTheSame()
    {
        QFETCH(QByteArray, file);
        const SessionRecordFormat::Read read = SessionRecordFormat::read(file);
        QCOMPARE(read.damagedLines, 0);
        const QList<SessionRecord> sessions = read.sessions;
        QByteArray written;
        for (const Json &line : SessionRecordFormat::linesOf(sessions.constFirst()))
            written += SessionRecordFormat::lineBytes(line);
        const SessionRecordFormat::Read again = SessionRecordFormat::read(written);
        QCOMPARE(again.damagedLines, 0);
        QCOMPARE(again.sessions, sessions);
    }
};

QTEST_GUILESS_MAIN(SessionRecordFormatTest)
#include "session_record_format_test.moc"
