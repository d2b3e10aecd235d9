// The session record under a flood, by hand: a read-only engineer sends 7,000 intact write-multiple
// frames of 127 values each in 64 KiB messages, after 20 finished sessions. The guard blocks them;
// the record must keep every finished session, stay within its file's bound, write little to disk
// (goal: at most twice the file's bound) and leave the event loop free. Prints the bytes the record
// wrote to disk, the file's size, the longest gap in the event loop and the time taken.
//   record_flood_bench [frames, default 7000]
#include "engineer_modbus.h"
#include "event_loop_checker.h"
#include "models/agent_session.h"
#include "services/read_only_tunnel_guard.h"
#include "services/session_recorder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <numeric>

using namespace kestrova;

namespace {

QByteArray multipleWrite(int first, int count)
{
    QList<quint16> values(count);
    std::iota(values.begin(), values.end(), quint16(50001));
    return EngineerModbus::writeMultipleRequest(first, values);
}

ActiveAgentSession session(const QString &id)
{
    return ActiveAgentSession(id, QStringLiteral("Ada (Acme)"), AgentSessionMode::readOnly,
                              QDateTime::currentDateTimeUtc(), std::nullopt);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? QByteArray(argv[1]).toInt() : 7000;
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("records.jsonl"));
    {
        SessionRecorder earlier(path);
        for (int i = 1; i <= 20; ++i) {
            earlier.sessionStarted(session(QStringLiteral("past-%1").arg(i)));
            earlier.engineerFrames(multipleWrite(20, 3), TunnelFrameListener::Fate::blocked);
            earlier.sessionEnded(SessionEndReason::endedByCustomer);
        }
    }

    SessionRecorder recorder(path);
    const qsizetype pastBefore = recorder.pastSessions().size();
    QByteArray stream;
    for (int i = 0; i < frames; ++i)
        stream += multipleWrite(i % 1000, 127);
    ReadOnlyTunnelGuard guard;
    guard.setListener(&recorder);

    QElapsedTimer elapsed;
    elapsed.start();
    EventLoopChecker loop;
    recorder.sessionStarted(session(QStringLiteral("flood")));
    for (qsizetype at = 0; at < stream.size(); at += 64 * 1024) {
        guard.filter(stream.mid(at, 64 * 1024), true);
        QTest::qWait(1);
    }
    QTest::qWait(1100); // the counts' timer
    recorder.sessionEnded(SessionEndReason::endedByCustomer);
    const qint64 ms = elapsed.elapsed();

    const qint64 bound = SessionRecordLimits().maxFileBytes;
    std::printf("frames %d (%lld bytes in %lld messages)\n", frames, qlonglong(stream.size()),
                qlonglong((stream.size() + 64 * 1024 - 1) / (64 * 1024)));
    std::printf("bytes written to disk by the record: %lld (%.2f times the file's bound of %lld)\n",
                recorder.bytesWritten(), double(recorder.bytesWritten()) / double(bound), bound);
    std::printf("file size after the session: %lld\n", qlonglong(QFileInfo(path).size()));
    std::printf("finished sessions kept: %lld of %lld, and the flood's\n", qlonglong(recorder.pastSessions().size() - 1),
                qlonglong(pastBefore));
    std::printf("longest gap in the event loop: %lld ms; whole run %lld ms\n", loop.longestGapMs(), ms);
    return 0;
}
