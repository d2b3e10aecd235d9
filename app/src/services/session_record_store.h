#pragma once

#include "core/json_text.h"
#include "models/session_record.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kestrova {

// The session records on disk: one file of JSON lines in the agent's data folder (owner-only file
// in an owner-only folder), each line one event, appended as it happens with a single write, so
// that a crash can cut only the last line. Loading skips a damaged line, and notes it, instead of
// losing the file; trimming rewrites the file whole (a new file renamed over the old one).
//
// Every line is an object with "type", "record" (the record's number, unique in the file) and
// "at" (wire time, UTC), and by type:
//   session  "sessionId", "engineer", "mode" ("read_only" | "control")   the session was approved
//   device   "device" (text)                                             a tunnel reached a device
//   tunnel   "device" (text), "opened" (false: closed)                   a tunnel opened or closed;
//            one that opens also sets the record's device (at most 64 a record, the rest counted)
//   mode     "mode"                                                      the customer changed the mode
//   reads    "count", "holding", "input" ([[first, last], ...], at most 64 each), "unlistedWrites";
//            when not zero: "moreHolding", "moreInput" (ranges not listed), "unlistedBlocked",
//            "unlistedBytes" (of the writes not listed), "unmatchedAnswers", "moreTunnels" (tunnel
//            lines not written), "outsideFrames" (bytes
//            that reached the device outside any frame it takes), "unlistedDevices" ([texts], the
//            devices the writes not listed went to)
//            the reads and counts so far (the last such line of a record counts)
//   write    "write" (number in the session, growing), "device" (text, when a tunnel was open),
//            "function", optional "adapter" (true: a command to the data adapter) or "malformed"
//            (true: a request whose protocol word, Modbus length or CRC is wrong), "register" and
//            "values" ([numbers], at most 16, for functions 6 and 16) with "moreValues" (the count
//            of the rest) and "previous" (what the device said each held before, null where it
//            did not; absent when it said nothing of them), "reached" (false: blocked by the read-only guard), and "unlisted" (true:
//            the newest of the writes not listed, which a later such line replaces)
//   answer   "write", "outcome" ("accepted" | "rejected" | "unanswered"), optional "exception";
//            "accepted" or "rejected" may follow "unanswered" (a late answer)
//   end      "reason"                                                    the session ended
// For example:
//   {"type":"write","record":3,"at":"2026-12-17T10:02:11.120Z","write":1,"function":6,"register":20,"values":[1],"reached":true}
// A record without an end line is a session the agent never saw end (it stopped meanwhile). Lines
// written before "device", "tunnel", "moreValues", "previous", the counts and "unlisted" existed
// load as they did.
class SessionRecordStore
{
public:
    explicit SessionRecordStore(QString path);
    ~SessionRecordStore();
    SessionRecordStore(const SessionRecordStore &) = delete;
    SessionRecordStore &operator=(const SessionRecordStore &) = delete;

    const QString &path() const { return m_path; }
    // The file's records, oldest first; notes say what could not be read.
    struct Loaded {
        QList<SessionRecord> sessions;
        QStringList notes;
    };
    Loaded load();
    // Appends one event line; false when the file cannot be written (the record then lives on in
    // memory only), and problem() says why.
    bool append(const Json &line);
    const QString &problem() const { return m_problem; }
    // Replaces the file with these records, whole or not at all.
    bool rewrite(const QList<SessionRecord> &sessions);
    // The file's size as last written or read.
    qint64 size() const { return m_size; }
    // Everything written to the file since this store was made, appended or rewritten.
    qint64 bytesWritten() const { return m_bytesWritten; }

    // The lines of each event.
    static Json sessionLine(const SessionRecord &record);
    static Json deviceLine(const SessionRecord &record, const QDateTime &at);
    static Json tunnelLine(const SessionRecord &record, const RecordedTunnelEvent &event);
    static Json modeLine(const SessionRecord &record, const RecordedModeChange &change);
    static Json readsLine(const SessionRecord &record, const QDateTime &at);
    static Json writeLine(const SessionRecord &record, const RecordedWrite &write);
    static Json answerLine(const SessionRecord &record, const RecordedWrite &write, const QDateTime &at);
    static Json endLine(const SessionRecord &record);
    // A write and, once it has one, its answer.
    static QList<Json> writeLines(const SessionRecord &record, const RecordedWrite &write);
    // A record as the fewest lines that load back to it.
    static QList<Json> linesOf(const SessionRecord &record);

private:
    bool openForAppending();
    void closeFile();

    QString m_path;
    int m_fd = -1;
    qint64 m_size = 0;
    qint64 m_bytesWritten = 0;
    QString m_problem;
    // Set when the path is not a regular file of ours: nothing is written there.
    bool m_refused = false;
};

} // namespace kestrova
