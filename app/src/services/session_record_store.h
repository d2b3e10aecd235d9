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
//   mode     "mode"                                                      the customer changed the mode
//   reads    "count", "holding", "input" ([[first, last], ...]), "unlistedWrites", optional
//            "outsideFrames" (bytes that reached the device outside any frame it takes)
//            the reads so far (the last such line of a record counts)
//   write    "write" (number in the session), "function", optional "register" and "values"
//            ([numbers], for functions 6 and 16), "reached" (false: blocked by the read-only guard),
//            optional "adapter": true (a command to the data adapter) or "malformed": true (a
//            request whose protocol word, Modbus length or CRC is wrong)
//   answer   "write", "outcome" ("accepted" | "rejected" | "unanswered"), optional "exception"
//   end      "reason"                                                    the session ended
// For example:
//   {"type":"write","record":3,"at":"2026-12-17T10:02:11.120Z","write":1,"function":6,"register":20,"values":[1],"reached":true}
// A record without an end line is a session the agent never saw end (it stopped meanwhile).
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
    // memory only).
    bool append(const Json &line);
    // Replaces the file with these records, whole or not at all.
    bool rewrite(const QList<SessionRecord> &sessions);
    // The file's size as last written or read.
    qint64 size() const { return m_size; }

    // The lines of each event.
    static Json sessionLine(const SessionRecord &record);
    static Json deviceLine(const SessionRecord &record, const QDateTime &at);
    static Json modeLine(const SessionRecord &record, const RecordedModeChange &change);
    static Json readsLine(const SessionRecord &record, const QDateTime &at);
    static Json writeLine(const SessionRecord &record, const RecordedWrite &write);
    static Json answerLine(const SessionRecord &record, const RecordedWrite &write, const QDateTime &at);
    static Json endLine(const SessionRecord &record);
    // A record as the fewest lines that load back to it.
    static QList<Json> linesOf(const SessionRecord &record);

private:
    bool openForAppending();
    void closeFile();

    QString m_path;
    int m_fd = -1;
    qint64 m_size = 0;
    // Set when the path is not a regular file of ours: nothing is written there.
    bool m_refused = false;
};

} // namespace kestrova
