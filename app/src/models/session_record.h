#pragma once

#include "models/agent_session.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace kestrova {

// How a session ended. Its text goes to the broker (`session.ended`, `tunnel.closed`) and into the
// record file; a session the agent never saw end ended when the agent stopped.
enum class SessionEndReason { endedByCustomer, endedByBroker, agentDisconnect, agentStopped, replaced };

// "ended_by_customer", "session_ended_by_broker", "agent_disconnect", "agent_stopped", "replaced".
QString sessionEndReasonText(SessionEndReason reason);

// Registers read, as inclusive ranges kept sorted and merged: reading 0-59 and then 60-119
// leaves one range, 0-119.
struct RegisterRange {
    int first = 0;
    int last = 0;

    bool operator==(const RegisterRange &) const = default;
};

// Only the first `maxListed` ranges are written and shown; the others are counted ("and 3 more"),
// so that a read of every other register cannot make the record grow without end.
class RegisterRanges
{
public:
    static constexpr int maxListed = 64;

    // Adds `count` registers from `first`; answers whether the ranges changed.
    bool add(int first, int count);
    const QList<RegisterRange> &ranges() const { return m_ranges; }
    // The ranges written and shown, lowest first.
    QList<RegisterRange> listed() const { return m_ranges.first(qMin<qsizetype>(m_ranges.size(), maxListed)); }
    // Ranges beyond the listed ones: those held here, and those a loaded record only counted.
    qint64 unlistedCount() const { return qMax<qsizetype>(m_ranges.size() - maxListed, 0) + m_unlistedLoaded; }
    void setUnlistedLoaded(qint64 count) { m_unlistedLoaded = count; }
    bool isEmpty() const { return m_ranges.isEmpty(); }
    // "0-59, 100" ("" when empty), "0, 2, 4, ... and 3 more" past the listed ones.
    QString text() const;

    bool operator==(const RegisterRanges &) const = default;

private:
    QList<RegisterRange> m_ranges;
    qint64 m_unlistedLoaded = 0;
};

// What the engineer read: how many read requests, and which holding and input registers.
struct RecordedReads {
    qint64 count = 0;
    RegisterRanges holding;
    RegisterRanges input;

    // "holding 0-59, input 0-119" ("" when nothing was read).
    QString rangesText() const;
    bool operator==(const RecordedReads &) const = default;
};

// What became of a write: blocked by the read-only guard before the device, or sent to the
// device and then answered (accepted or rejected), not answered in time, or still awaited.
// `sent`: a command to the data adapter that reached it; its answer is not followed.
enum class WriteOutcome { pending, accepted, rejected, unanswered, blocked, sent };

// "pending", "accepted", ...: the file's names.
QString writeOutcomeName(WriteOutcome outcome);
std::optional<WriteOutcome> writeOutcomeFromName(const QString &name);

// One frame of the engineer's that was not a read: a write of holding registers (Modbus
// function 6 or 16, with the registers and values), any other request (only its function), a
// malformed request (one whose protocol word, Modbus length or CRC is wrong, of any function,
// with what can be read of its registers and values), or a command to the data adapter itself (a
// frame that carries no Modbus request; only the frame's function).
struct RecordedWrite {
    // The values kept of one write; the rest are counted.
    static constexpr int maxKeptValues = 16;

    int id = 0; // counts the writes of one session from 1
    QDateTime time;
    // The device the write was sent towards: "name serial (host:port)", "" before any tunnel.
    QString device;
    int function = 0;
    bool adapterCommand = false;
    bool malformed = false;
    // For functions 6 and 16: the first register written and the values, in register order (the
    // first maxKeptValues of them, and how many more there were).
    std::optional<int> firstRegister;
    QList<quint16> values;
    int moreValues = 0;
    // What the device had said each register held before, as far as its answers earlier in the
    // session showed it (none: not seen), beside the kept values; empty when none was seen.
    QList<std::optional<quint16>> previous;
    WriteOutcome outcome = WriteOutcome::pending;
    // The Modbus exception code, when the device rejected the write with one.
    std::optional<int> exceptionCode;

    bool reachedDevice() const { return outcome != WriteOutcome::blocked; }
    // A setting the inverter's register table names, in its words: "Charge target SOC: 90 %", with
    // the value before where it is known, "Charge target SOC: 100 % → 90 %", each register of a
    // multiple write ("Charge slot 1 start: 00:30; Charge slot 1 end: 04:30"). Otherwise
    // "register 20 = 1", "registers 100-102 = 1, 2, 3", "registers 0-126 = 0, 1, ... and 111 more",
    // "function 5", "adapter command 3", "malformed request, function 6",
    // "malformed request, function 6: register 20 = 1".
    QString targetText() const;
    // "accepted", "rejected by the device (exception 02)", "blocked (read-only)", ...
    QString outcomeText() const;
    bool operator==(const RecordedWrite &) const = default;
};

struct RecordedModeChange {
    QDateTime time;
    AgentSessionMode mode;

    bool operator==(const RecordedModeChange &) const = default;
};

// A tunnel to a device opened or closed.
struct RecordedTunnelEvent {
    QDateTime time;
    QString device;
    bool opened = true;

    bool operator==(const RecordedTunnelEvent &) const = default;
};

// Everything the customer is told about one engineer session, from its approval to its end.
// Nothing of the tunnel's bytes beyond these facts, and no secret, is ever part of it.
struct SessionRecord {
    // Names the record in the file (session ids from the broker may repeat).
    qint64 recordId = 0;
    QString sessionId;
    QString engineerLabel;
    // The device the tunnel last reached ("" until one opens): "name serial (host:port)". Each
    // write names its own.
    QString device;
    // The mode the session was approved in; every later change is in modeChanges.
    AgentSessionMode mode = AgentSessionMode::readOnly;
    QList<RecordedModeChange> modeChanges;
    // The first tunnels opened and closed; an engineer who opens more has the rest counted.
    static constexpr int maxTunnelEvents = 64;
    QList<RecordedTunnelEvent> tunnelEvents;
    qint64 tunnelEventsNotListed = 0;
    QDateTime startedAt;
    std::optional<QDateTime> endedAt;
    // How it ended, as the file has it: the text of a SessionEndReason (an older or newer agent's
    // file may hold one this agent does not know).
    QString endReason;
    RecordedReads reads;
    QList<RecordedWrite> writes;
    // Writes past what a session lists: counted, how many of them were blocked and their bytes,
    // and the newest of them kept.
    qint64 writesNotListed = 0;
    qint64 blockedNotListed = 0;
    qint64 bytesNotListed = 0;
    std::optional<RecordedWrite> lastUnlistedWrite;
    // The devices the writes not listed went to (the first few).
    static constexpr int maxUnlistedWriteDevices = 16;
    QStringList unlistedWriteDevices;
    // Answers of the device to writes that matched none of them.
    qint64 unmatchedAnswers = 0;
    // Bytes that reached the device outside any frame it takes, or in a frame too short to say
    // what it is: the device skips them, but they were sent.
    qint64 bytesOutsideFrames = 0;

    AgentSessionMode currentMode() const { return modeChanges.isEmpty() ? mode : modeChanges.constLast().mode; }
    qint64 writeCount() const { return writes.size() + writesNotListed; }
    qint64 blockedWriteCount() const;
    // A listed write, or the last unlisted one.
    RecordedWrite *findWrite(int id);
    // Whether the writes went to more than one device, so that each must name its own.
    bool writesToSeveralDevices() const;

    bool operator==(const SessionRecord &) const = default;
};

// "12 reads · 2 writes (1 blocked)", and " · 7 bytes outside any frame reached the device" when
// there were such bytes.
QString sessionRecordSummary(const SessionRecord &record);
// "6990 more writes, not listed (6990 blocked, 2019110 bytes)".
QString unlistedWritesText(const SessionRecord &record);
// The changes the device took, a line each, the first `listed` of them: "Charge target SOC:
// 100 % → 90 %", then "and 2 more changes"; "" when it took none.
QString acceptedChangesText(const SessionRecord &record, int listed);
// How a session ended, in the customer's words; a text no SessionEndReason has, as it is.
QString sessionEndText(const QString &endReason);

// What the customer agreed to and what the tunnels did, in time order, beside the writes.
struct SessionEvent {
    QDateTime time;
    QString text;
};
// "Approved, read-only", "Write access granted", "Write access revoked", "Tunnel opened to …",
// "Tunnel to … closed", "Session ended by the customer".
QList<SessionEvent> sessionEvents(const SessionRecord &record);
// "3 more tunnel openings and closings, not listed".
QString tunnelsNotListedText(const SessionRecord &record);
// The record as plain text, one line per event in time order, readable without the agent.
QString sessionRecordText(const SessionRecord &record);

} // namespace kestrova
