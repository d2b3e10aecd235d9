#pragma once

#include "core/json_text.h"
#include "models/session_record.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace kestrova {

// The session record's lines, without the file: what each event writes, and the records that a
// file's content reads back to. Nothing here touches the disk.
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
//            lines not written), "outsideFrames" (bytes that reached the device outside any frame
//            it takes), "unlistedDevices" ([texts], the devices the writes not listed went to)
//            the reads and counts so far (the last such line of a record counts)
//   write    "write" (number in the session, growing), "device" (text, when a tunnel was open),
//            "function", optional "adapter" (true: a command to the data adapter) or "malformed"
//            (true: a request whose protocol word, Modbus length or CRC is wrong), "register" and
//            "values" ([numbers], at most 16, for functions 6 and 16) with "moreValues" (the count
//            of the rest) and "previous" (what the device said each held before, null where it
//            did not; absent when it said nothing of them), "reached" (false: blocked by the
//            read-only guard), and "unlisted" (true: the newest of the writes not listed, which a
//            later such line replaces)
//   answer   "write", "outcome" ("accepted" | "rejected" | "unanswered"), optional "exception";
//            "accepted" or "rejected" may follow "unanswered" (a late answer)
//   end      "reason"                                                    the session ended
// For example:
//   {"type":"write","record":3,"at":"2026-12-17T10:02:11.120Z","write":1,"function":6,"register":20,"values":[1],"reached":true}
// A record without an end line is a session the agent never saw end (it stopped meanwhile). Lines
// written before "device", "tunnel", "moreValues", "previous", the counts and "unlisted" existed
// load as they did.
class SessionRecordFormat
{
public:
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
    // One line as the file holds it: compact JSON and a line feed.
    static QByteArray lineBytes(const Json &line);

    // The records of a file's content, oldest first. A line that is not exactly as written is
    // damaged: it is skipped and counted, and the lines around it still load.
    struct Read {
        QList<SessionRecord> sessions;
        int damagedLines = 0;
    };
    static Read read(QByteArrayView content);
};

} // namespace kestrova
