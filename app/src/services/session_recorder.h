#pragma once

#include "core/agent_settings.h"
#include "core/change_notifier.h"
#include "core/receive_buffer.h"
#include "models/agent_device.h"
#include "models/session_record.h"
#include "services/session_record_store.h"
#include "services/tunnel_frame_listener.h"

#include <QDeadlineTimer>
#include <QTimer>
#include <functional>
#include <optional>

namespace kestrova {

class ActiveAgentSession;

// How much the record keeps, and how long it waits.
struct SessionRecordLimits {
    // The file keeps the newest sessions within both bounds; older ones are dropped whole.
    int maxSessions = 200;
    qint64 maxFileBytes = 5 * 1024 * 1024;
    // A write the device has not answered in this time is recorded as unanswered.
    Milliseconds answerTimeout{5000};
    // How often the read count reaches the file while only the count changes.
    Milliseconds readsWriteInterval{5000};
    // Writes of one session listed, at most (the rest are counted): keeps a session within
    // the file's bound.
    int maxListedWrites = 10000;
};

// The record of what engineers did: the live session's, built from the frames of its tunnels as
// the relay sees them, and the finished sessions', kept in a file so that they outlive the agent.
// Reads are counted and merged into register ranges; every other request is listed with its
// registers, values and outcome, matched against the device's answers. `changed()` follows every
// change; changes made by reads are gathered into one per turn of the event loop.
class SessionRecorder : public ChangeNotifier, public TunnelFrameListener
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    using Limits = SessionRecordLimits;

    SessionRecorder(QString filePath, Limits limits = {}, Clock clock = defaultClock, QObject *parent = nullptr);
    ~SessionRecorder() override;

    // For the window.
    // The session going on now, if any.
    const std::optional<SessionRecord> &liveSession() const { return m_live; }
    // Finished sessions, newest first.
    const QList<SessionRecord> &pastSessions() const { return m_past; }
    // What went wrong with the file (damaged lines skipped, a file that cannot be written).
    const QStringList &notes() const { return m_notes; }
    const QString &filePath() const { return m_store.path(); }

    // From the engineer sessions.
    void sessionStarted(const ActiveAgentSession &session);
    void deviceConnected(const AgentDevice &device);
    void modeChanged(AgentSessionMode mode);
    void sessionEnded(const QString &reason);

    // TunnelFrameListener.
    void engineerFrames(QByteArrayView frames, Fate fate) override;
    void bytesOutsideFrames(qsizetype count) override;
    void engineerMessageEnd() override;
    bool awaitsDeviceAnswers() const override { return !m_awaited.isEmpty() || !m_fromDevice.isEmpty(); }
    void deviceBytes(const QByteArray &bytes) override;

    static QDateTime defaultClock() { return QDateTime::currentDateTimeUtc(); }

private:
    void load();
    qsizetype repeatsOfLastRead(QByteArrayView frames) const;
    void engineerFrame(QByteArrayView frame, Fate fate);
    void recordRead(QByteArrayView frame);
    void recordWrite(QByteArrayView frame, bool blocked, bool adapterCommand, bool malformed = false);
    void matchAnswer(QByteArrayView frame);
    void answer(RecordedWrite &write, WriteOutcome outcome, std::optional<int> exceptionCode = std::nullopt);
    void expireAnswers();
    void armAnswerTimer();
    void writeReads();
    void append(const Json &line);
    // Drops the oldest finished sessions beyond the bounds, leaving room for `starting` more, and
    // rewrites the file.
    void trim(int starting);
    void notifyReads();

    Limits m_limits;
    Clock m_clock;
    SessionRecordStore m_store;
    QStringList m_notes;
    std::optional<SessionRecord> m_live;
    QList<SessionRecord> m_past; // newest first
    qint64 m_lastRecordId = 0;

    // The last read request seen, byte for byte: engineers poll the same blocks over and over,
    // and a repeat only counts.
    QByteArray m_lastRead;
    // Reads counted since the last message ended.
    bool m_readsCounted = false;
    bool m_readsUnwritten = false;
    QTimer m_readsWrite;
    QTimer m_readsNotify;

    // Writes that reached the device and await its answer, oldest first, with their deadlines.
    struct Awaited {
        int id;
        int function;
        QDeadlineTimer deadline;
    };
    QList<Awaited> m_awaited;
    QTimer m_answerTimer;
    // The device's stream while answers are awaited, cut into frames.
    ReceiveBuffer m_fromDevice;
};

} // namespace kestrova
