#pragma once

#include "core/agent_settings.h"
#include "core/change_notifier.h"
#include "core/receive_buffer.h"
#include "models/agent_device.h"
#include "models/session_record.h"
#include "services/holding_register_memory.h"
#include "services/session_record_store.h"
#include "services/tunnel_frame_listener.h"

#include <QDeadlineTimer>
#include <QTimer>
#include <functional>
#include <memory>
#include <map>
#include <optional>

namespace kestrova {

class ActiveAgentSession;

// How much the record keeps, and how long it waits.
struct SessionRecordLimits {
    // The file keeps the newest sessions within both bounds; older ones are dropped whole, and
    // only when a new session starts.
    int maxSessions = 200;
    qint64 maxFileBytes = 5 * 1024 * 1024;
    // A write the device has not answered in this time is recorded as unanswered...
    Milliseconds answerTimeout{5000};
    // ...and its answer is still credited to it for this long after.
    Milliseconds lateAnswerTime{30000};
    // How often the counts and the reads reach the file while they change.
    Milliseconds countsWriteInterval{1000};
    // Writes of one session listed, at most (the rest are counted).
    int maxListedWrites = 10000;
    // Writes awaiting an answer, at most: the device answers one at a time, so more than this
    // are not waited for.
    int maxAwaitedWrites = 256;

    // The live session's share of the file: its lines are listed within half of it, and its
    // counts may take the rest before the session is written again in fewest lines.
    qint64 liveSessionBytes() const { return maxFileBytes / 4; }
};

// The record of what engineers did: the live session's, built from the frames of its tunnels as
// the relay sees them, and the finished sessions', kept in a file so that they outlive the agent.
// Reads are counted and merged into register ranges; every other request is listed with its
// device, registers, values and outcome, matched against the device's answers. Whatever the
// engineer sends, the live session stays within its share of the file: past it, writes are only
// counted. `changed()` follows every change; changes made by the tunnel's frames are gathered into
// one per turn of the event loop, so one per engineer message.
class SessionRecorder : public ChangeNotifier, public TunnelFrameListener
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    using Limits = SessionRecordLimits;

    SessionRecorder(QString filePath, Limits limits = {}, Clock clock = defaultClock, QObject *parent = nullptr);
    ~SessionRecorder() override;

    // The agent's record: its file in `storageDirectory`, the identity's folder, and the settings'
    // answer time. None when the settings turn recording off.
    static std::unique_ptr<SessionRecorder> forAgent(const AgentSettings &settings, const QString &storageDirectory);
    // The record file's name in that folder.
    static QString fileName();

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
    void tunnelClosed();
    void modeChanged(AgentSessionMode mode);
    void sessionEnded(SessionEndReason reason);

    // TunnelFrameListener.
    void engineerFrames(QByteArrayView frames, Fate fate) override;
    void bytesOutsideFrames(qsizetype count) override;
    void engineerMessageEnd() override;
    bool awaitsDeviceAnswers() const override
    {
        return !m_awaited.isEmpty() || !m_givenUp.isEmpty() || !m_fromDevice.isEmpty() || m_readAnswersAwaited > 0;
    }
    void deviceBytes(const QByteArray &bytes) override;

    static QDateTime defaultClock() { return QDateTime::currentDateTimeUtc(); }
    // Bytes the file was given since the recorder was made (for the benchmarks).
    qint64 bytesWritten() const { return m_store.bytesWritten(); }

private:
    // A write sent to the device, and what its answer must echo to be its own.
    struct Awaited {
        int id;
        QString device;
        int slave;
        int function;
        std::optional<int> firstRegister;
        int echoedWord; // the value of a single write, the count of a multiple one
        QDeadlineTimer deadline;
    };

    void load();
    qsizetype repeatsOfLastRead(QByteArrayView frames) const;
    void engineerFrame(QByteArrayView frame, Fate fate);
    void recordRead(QByteArrayView frame, Fate fate);
    void countRepeatedReads(qsizetype repeats);
    void recordTunnelEvent(const QString &device, bool opened);
    void rememberReadAnswer(QByteArrayView frame);
    void fillPrevious(RecordedWrite &write) const;
    void rememberAccepted(const RecordedWrite &write);
    void recordWrite(QByteArrayView frame, bool blocked, bool adapterCommand, bool malformed = false);
    bool listsWrites() const;
    void listOrCount(const RecordedWrite &write, qsizetype frameSize);
    void awaitAnswer(const RecordedWrite &write, QByteArrayView frame);
    void matchAnswer(QByteArrayView frame);
    std::optional<Awaited> takeAwaited(QList<Awaited> &list, QByteArrayView frame);
    void answer(int id, WriteOutcome outcome, std::optional<int> exceptionCode = std::nullopt);
    void giveUp(Awaited awaited);
    void expireAnswers();
    void armAnswerTimer();
    void countsChanged();
    void writeCounts();
    void writeLastUnlisted();
    // Entries (the session, its device, mode, writes and answers) count against the room in which
    // writes are listed; counts lines replace each other and do not.
    enum class LineKind { entry, counts };
    void append(const Json &line, LineKind kind = LineKind::entry);
    void addNote(const QString &note);
    // Drops the oldest finished sessions until `starting` more sessions fit beside them, and a
    // live session's share of the file; rewrites the file, the live session in fewest lines.
    void trim(int starting);
    void notifyLater();

    Limits m_limits;
    Clock m_clock;
    SessionRecordStore m_store;
    QStringList m_notes;
    std::optional<SessionRecord> m_live;
    QList<SessionRecord> m_past; // newest first
    qint64 m_lastRecordId = 0;

    // The device the tunnel reaches now: its writes are credited to it.
    QString m_device;
    // Bytes the live session's lines took in the file since it was last written whole, and those
    // of them that were entries.
    qint64 m_liveBytes = 0;
    qint64 m_entryBytes = 0;
    // A rewrite failed during the live session: it is not tried again until the next one.
    bool m_rewriteFailed = false;
    // The newest write not listed, when the file holds it already (it was written whole since).
    int m_unlistedWriteInFile = 0;

    // The last read request seen, byte for byte: engineers poll the same blocks over and over,
    // and a repeat only counts.
    QByteArray m_lastRead;
    // Reads counted since the last message ended.
    bool m_readsCounted = false;

    // What each device's answers showed of the registers the table names, so that a write can
    // say what it changed. Followed only where a write can follow, in a session with write access:
    // the holding reads of those registers sent since, not yet answered (a repeat of the last read
    // counts as one more when it is followed).
    std::map<QString, HoldingRegisterMemory> m_memories;
    HoldingRegisterMemory *m_memory = nullptr; // the device the tunnel reaches now
    int m_readAnswersAwaited = 0;
    bool m_lastReadFollowed = false;
    bool m_tunnelOpen = false;
    // Counts or reads changed since the last "reads" line.
    bool m_countsUnwritten = false;
    QTimer m_countsWrite;
    QTimer m_notify;

    // Writes that reached the device and await its answer, oldest first, with their deadlines;
    // then those given up on, kept a while for a late answer.
    QList<Awaited> m_awaited;
    QList<Awaited> m_givenUp;
    QTimer m_answerTimer;
    // The device's stream while answers are awaited, cut into frames.
    ReceiveBuffer m_fromDevice;
};

} // namespace kestrova
