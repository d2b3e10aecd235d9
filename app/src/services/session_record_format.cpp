/*
 * Turns session records into JSON lines and back. On the way out, each line function builds one
 * object, lineBytes makes it one line of text, and linesOf puts a whole record in an order that
 * can be read back. On the way in, read splits the content at newlines and hands each parsed
 * object to a RecordReader, which changes the record named by its id or refuses the line; a
 * refused line is counted as damaged and reading goes on. What a record holds so far decides which
 * lines it still takes: its session line comes first, write ids rise, and nothing follows its end.
 */
#include "services/session_record_format.h"

#include "core/wire_time.h"

#include <QHash>

#include <limits>

namespace kestrova {

namespace {

// Inclusive limit for register addresses read from a file: 65535 is accepted, 65536 makes the line
// damaged.
constexpr int maxRegister = 0xFFFF;

// Each range becomes a pair with both ends included, so a single register 5 is written as [5,5].
// rangesAt reads the same form back.
Json rangesJson(const RegisterRanges &ranges)
{
    // Starts as an array and not as a default Json, which is null: with no ranges the line must
    // carry [], since rangesAt refuses anything that is not an array.
    Json list = Json::array();
    for (const RegisterRange &range : ranges.listed())
        list.push_back(Json::array({range.first, range.last}));
    return list;
}

// Puts in the three fields that RecordReader::apply demands of every line before it looks at the
// type, so each line function has to start from here.
Json eventLine(const char *type, const SessionRecord &record, const QDateTime &at)
{
    Json line = Json::object();
    line["type"] = type;
    line["record"] = record.recordId;
    line["at"] = toStd(toWireTime(at));
    return line;
}

// ---- Reading: every field is checked, and a line that is not exactly as written is damaged ----

std::optional<qint64> integerAt(const Json &line, const char *key, qint64 low, qint64 high)
{
    const auto it = line.find(key);
    if (it == line.end() || !it->is_number_integer())
        return std::nullopt;
    const qint64 value = it->get<qint64>();
    return value >= low && value <= high ? std::optional(value) : std::nullopt;
}

std::optional<QString> textAt(const Json &line, const char *key)
{
    const auto it = line.find(key);
    return it != line.end() && it->is_string() ? std::optional(fromStd(it->get<std::string>())) : std::nullopt;
}

// A missing key, a value that is no string and an unknown name all end in nothing, because an
// empty optional equals neither wire name.
std::optional<AgentSessionMode> modeAt(const Json &line)
{
    const std::optional<QString> name = textAt(line, "mode");
    if (name == agentSessionModeWireName(AgentSessionMode::control))
        return AgentSessionMode::control;
    if (name == agentSessionModeWireName(AgentSessionMode::readOnly))
        return AgentSessionMode::readOnly;
    return std::nullopt;
}

// A count that older lines leave out: zero when absent.
std::optional<qint64> countAt(const Json &line, const char *key)
{
    // Only a missing key means zero. A key that is there with a negative or non-integer value
    // still gives nothing, and the caller refuses the line.
    return line.contains(key) ? integerAt(line, key, 0, std::numeric_limits<qint64>::max()) : std::optional<qint64>(0);
}

// Reads the listed ranges together with the count of what was not listed. The list must be there,
// even if empty, while the count under moreKey may be missing. One bad pair refuses the whole
// list.
std::optional<RegisterRanges> rangesAt(const Json &line, const char *key, const char *moreKey)
{
    const auto it = line.find(key);
    const std::optional<qint64> more = countAt(line, moreKey);
    if (it == line.end() || !it->is_array() || it->size() > RegisterRanges::maxListed || !more)
        return std::nullopt;
    RegisterRanges ranges;
    ranges.setUnlistedLoaded(*more);
    for (const Json &range : *it) {
        if (!range.is_array() || range.size() != 2 || !range[0].is_number_integer() || !range[1].is_number_integer())
            return std::nullopt;
        const qint64 first = range[0].get<qint64>();
        const qint64 last = range[1].get<qint64>();
        // Holds 0 <= first <= last <= maxRegister, which also makes the casts to int below
        // lossless.
        if (first < 0 || last < first || last > maxRegister)
            return std::nullopt;
        // The file has both ends, add takes a start and a length: [100,159] becomes add(100, 60).
        ranges.add(int(first), int(last - first + 1));
    }
    return ranges;
}

// Builds the records from the lines, in file order.
class RecordReader
{
public:
    // Returns false for a line that cannot be taken, which the caller counts as damaged. The
    // shared fields are checked first, then the type picks the method that checks the rest.
    bool apply(const Json &line)
    {
        const std::optional<QString> type = textAt(line, "type");
        const std::optional<qint64> recordId = integerAt(line, "record", 1, std::numeric_limits<qint64>::max());
        const std::optional<QDateTime> at = parseWireTime(textAt(line, "at").value_or(QString()));
        if (!type || !recordId || !at)
            return false;
        // Comes before the lookup because a session line is the one type whose record must not
        // exist yet.
        if (*type == QLatin1StringView("session"))
            return startRecord(line, *recordId, *at);
        SessionRecord *record = find(*recordId);
        // Every other type needs a record that was started and has not ended, so a line before its
        // session line or after its end line is refused.
        if (!record || record->endedAt)
            return false;
        if (*type == QLatin1StringView("device"))
            return applyDevice(line, *record);
        if (*type == QLatin1StringView("tunnel"))
            return applyTunnel(line, *record, *at);
        if (*type == QLatin1StringView("mode"))
            return applyMode(line, *record, *at);
        if (*type == QLatin1StringView("reads"))
            return applyReads(line, *record);
        if (*type == QLatin1StringView("write"))
            return applyWrite(line, *record, *at);
        if (*type == QLatin1StringView("answer"))
            return applyAnswer(line, *record);
        if (*type == QLatin1StringView("end"))
            return applyEnd(line, *record, *at);
        return false;
    }

    // A session the agent never saw end ended when the agent stopped, after its last event.
    QList<SessionRecord> finish()
    {
        // Call once, after the last line: it closes the records that have no end line, and from
        // then on apply would refuse lines for them.
        for (SessionRecord &record : m_records) {
            if (record.endedAt)
                continue;
            // The last event is the last accepted line in file order, not the latest time. The
            // start time is the fallback for a record with no noted event.
            record.endedAt = m_lastEvent.value(record.recordId, record.startedAt);
            record.endReason = sessionEndReasonText(SessionEndReason::agentStopped);
            giveUpAnswers(record);
        }
        return m_records;
    }

    // To be called only for lines that apply accepted, so that a damaged line cannot move the end
    // time that finish gives a record.
    void noteEvent(qint64 recordId, const QDateTime &at) { m_lastEvent.insert(recordId, at); }

private:
    // The pointer goes into m_records and holds only until the next record is appended. apply uses
    // it within one line that appends none.
    SessionRecord *find(qint64 recordId)
    {
        const auto it = m_index.constFind(recordId);
        return it == m_index.cend() ? nullptr : &m_records[*it];
    }

    bool startRecord(const Json &line, qint64 recordId, const QDateTime &at)
    {
        const std::optional<QString> sessionId = textAt(line, "sessionId");
        const std::optional<QString> engineer = textAt(line, "engineer");
        const std::optional<AgentSessionMode> mode = modeAt(line);
        // A second session line with a known id is refused, which keeps the first record and its
        // events as they are.
        if (!sessionId || !engineer || !mode || m_index.contains(recordId))
            return false;
        SessionRecord record;
        record.recordId = recordId;
        record.sessionId = *sessionId;
        record.engineerLabel = *engineer;
        record.mode = *mode;
        record.startedAt = at;
        // The size before the append is the position the new record gets, so this must come before
        // the append: the first record is stored under 0.
        m_index.insert(recordId, m_records.size());
        m_records.append(record);
        return true;
    }

    static bool applyDevice(const Json &line, SessionRecord &record)
    {
        const std::optional<QString> device = textAt(line, "device");
        if (!device)
            return false;
        record.device = *device;
        return true;
    }

    // An opened tunnel also makes its device the record's device, which later write lines without
    // a device take. A closed one leaves the record's device alone. Once the list holds
    // maxTunnelEvents, a further tunnel line is refused.
    static bool applyTunnel(const Json &line, SessionRecord &record, const QDateTime &at)
    {
        const std::optional<QString> device = textAt(line, "device");
        const auto opened = line.find("opened");
        if (!device || opened == line.end() || !opened->is_boolean()
            || record.tunnelEvents.size() >= SessionRecord::maxTunnelEvents)
            return false;
        record.tunnelEvents.append({at, *device, opened->get<bool>()});
        if (opened->get<bool>())
            record.device = *device;
        return true;
    }

    static bool applyMode(const Json &line, SessionRecord &record, const QDateTime &at)
    {
        const std::optional<AgentSessionMode> mode = modeAt(line);
        if (!mode)
            return false;
        // Only the list of changes grows; record.mode stays the mode the session started in.
        record.modeChanges.append({at, *mode});
        return true;
    }

    // The line carries totals, not additions: each one replaces what an earlier reads line set, so
    // after counts of 10 and 25 the record has 25. The blocked writes are a part of the unlisted
    // ones and may not exceed them.
    static bool applyReads(const Json &line, SessionRecord &record)
    {
        const std::optional<qint64> count = integerAt(line, "count", 0, std::numeric_limits<qint64>::max());
        const std::optional<qint64> unlisted = integerAt(line, "unlistedWrites", 0, std::numeric_limits<qint64>::max());
        const std::optional<qint64> blocked = countAt(line, "unlistedBlocked");
        const std::optional<qint64> bytes = countAt(line, "unlistedBytes");
        const std::optional<qint64> unmatched = countAt(line, "unmatchedAnswers");
        const std::optional<qint64> outside = countAt(line, "outsideFrames");
        const std::optional<qint64> tunnels = countAt(line, "moreTunnels");
        const std::optional<RegisterRanges> holding = rangesAt(line, "holding", "moreHolding");
        const std::optional<RegisterRanges> input = rangesAt(line, "input", "moreInput");
        if (!count || !unlisted || !blocked || !bytes || !unmatched || !outside || !tunnels || !holding || !input
            || *blocked > *unlisted)
            return false;
        record.reads = {*count, *holding, *input};
        record.writesNotListed = *unlisted;
        record.blockedNotListed = *blocked;
        record.bytesNotListed = *bytes;
        record.unmatchedAnswers = *unmatched;
        record.bytesOutsideFrames = *outside;
        record.tunnelEventsNotListed = *tunnels;
        return readUnlistedDevices(line, record);
    }

    static bool readUnlistedDevices(const Json &line, SessionRecord &record)
    {
        // Cleared first, so that a line without the key leaves no devices from an earlier reads
        // line.
        record.unlistedWriteDevices.clear();
        const auto devices = line.find("unlistedDevices");
        if (devices == line.end())
            return true;
        if (!devices->is_array() || devices->size() > SessionRecord::maxUnlistedWriteDevices)
            return false;
        for (const Json &device : *devices) {
            if (!device.is_string())
                return false;
            record.unlistedWriteDevices.append(fromStd(device.get<std::string>()));
        }
        return true;
    }

    static bool applyWrite(const Json &line, SessionRecord &record, const QDateTime &at)
    {
        RecordedWrite write;
        const std::optional<qint64> id = integerAt(line, "write", 1, std::numeric_limits<int>::max());
        const std::optional<qint64> function = integerAt(line, "function", 0, 255);
        // Without the key, the write belongs to the device the record has at this point of the
        // file, so the order of device, tunnel and write lines matters. A key whose value is not a
        // string refuses the line.
        const std::optional<QString> device = line.contains("device") ? textAt(line, "device") : record.device;
        const auto reached = line.find("reached");
        const auto unlisted = line.find("unlisted");
        if (!id || !function || !device || reached == line.end() || !reached->is_boolean()
            || (unlisted != line.end() && !unlisted->is_boolean()))
            return false;
        // A missing key and an explicit false both mean a listed write.
        const bool listed = unlisted == line.end() || !unlisted->get<bool>();
        // Ids only grow, and once writes are no longer listed, none is listed again.
        const int lastListed = record.writes.isEmpty() ? 0 : record.writes.constLast().id;
        // With 7 as the last listed id, 7 is refused and 8 taken. After an unlisted 9, a listed 10
        // is refused, while an unlisted 10 is taken and replaces the 9.
        if (*id <= lastListed || (record.lastUnlistedWrite && (listed || *id <= record.lastUnlistedWrite->id)))
            return false;
        write.id = int(*id);
        write.time = at;
        write.device = *device;
        write.function = int(*function);
        if (const auto adapter = line.find("adapter"); adapter != line.end()) {
            // An adapter command has no registers, so the two keys exclude each other, even when
            // adapter is false.
            if (!adapter->is_boolean() || line.contains("register"))
                return false;
            write.adapterCommand = adapter->get<bool>();
        }
        if (const auto malformed = line.find("malformed"); malformed != line.end()) {
            if (!malformed->is_boolean() || write.adapterCommand)
                return false;
            write.malformed = malformed->get<bool>();
        }
        // A write that reached the device starts as pending and waits for an answer line. An
        // adapter command starts as sent, which, like blocked, is final: answers() lets nothing
        // follow it.
        const WriteOutcome reachedOutcome = write.adapterCommand ? WriteOutcome::sent : WriteOutcome::pending;
        write.outcome = reached->get<bool>() ? reachedOutcome : WriteOutcome::blocked;
        if (line.contains("register") && !readRegisters(line, write))
            return false;
        // Listed writes pile up in the list, but of the unlisted ones only the latest is kept.
        if (listed)
            record.writes.append(write);
        else
            record.lastUnlistedWrite = write;
        return true;
    }

    // Fills the registers of a write: the first address, the kept values, and how many more values
    // there were beyond them. The write is still a local of applyWrite, so a failure halfway
    // leaves the record untouched.
    static bool readRegisters(const Json &line, RecordedWrite &write)
    {
        const std::optional<qint64> first = integerAt(line, "register", 0, maxRegister);
        const std::optional<qint64> more = countAt(line, "moreValues");
        const auto values = line.find("values");
        if (!first || !more || *more > 0xFFFF || values == line.end() || !values->is_array()
            || values->size() > RecordedWrite::maxKeptValues)
            return false;
        write.firstRegister = int(*first);
        write.moreValues = int(*more);
        for (const Json &value : *values) {
            if (!value.is_number_integer() || value.get<qint64>() < 0 || value.get<qint64>() > 0xFFFF)
                return false;
            write.values.append(quint16(value.get<qint64>()));
        }
        return readPrevious(line, write);
    }

    // Older lines have none; null for a register not seen before.
    static bool readPrevious(const Json &line, RecordedWrite &write)
    {
        const auto previous = line.find("previous");
        if (previous == line.end())
            return true;
        // Entries pair with write.values by position, so there may be fewer of them but not more.
        if (!previous->is_array() || previous->size() > size_t(write.values.size()))
            return false;
        for (const Json &value : *previous) {
            if (value.is_null()) {
                // Keeps the place of a register whose earlier value is unknown. Skipping it would
                // shift the later entries onto the wrong values, and 0 would read as a real value.
                write.previous.append(std::nullopt);
                continue;
            }
            if (!value.is_number_integer() || value.get<qint64>() < 0 || value.get<qint64>() > 0xFFFF)
                return false;
            write.previous.append(quint16(value.get<qint64>()));
        }
        return true;
    }

    // Moves an earlier write on to the outcome in the line. The write must be found by its id and
    // be in a state that answers() lets change.
    static bool applyAnswer(const Json &line, SessionRecord &record)
    {
        const std::optional<qint64> id = integerAt(line, "write", 1, std::numeric_limits<int>::max());
        const std::optional<WriteOutcome> outcome = writeOutcomeFromName(textAt(line, "outcome").value_or(QString()));
        RecordedWrite *write = id ? record.findWrite(int(*id)) : nullptr;
        if (!write || !outcome || !answers(write->outcome, *outcome))
            return false;
        // Checked before the outcome is set, so a bad code leaves the write as it was.
        if (line.contains("exception")) {
            const std::optional<qint64> code = integerAt(line, "exception", 0, 255);
            if (!code)
                return false;
            write->exceptionCode = int(*code);
        }
        write->outcome = *outcome;
        return true;
    }

    // A write awaits an answer, or a late one after it was given up on.
    static bool answers(WriteOutcome before, WriteOutcome after)
    {
        // Allowed steps are pending to accepted, rejected or unanswered, then unanswered to
        // accepted or rejected. An accepted or rejected write is settled, so a second answer for
        // it is refused.
        if (before == WriteOutcome::pending)
            return after == WriteOutcome::accepted || after == WriteOutcome::rejected || after == WriteOutcome::unanswered;
        return before == WriteOutcome::unanswered && (after == WriteOutcome::accepted || after == WriteOutcome::rejected);
    }

    static bool applyEnd(const Json &line, SessionRecord &record, const QDateTime &at)
    {
        const std::optional<QString> reason = textAt(line, "reason");
        if (!reason)
            return false;
        // Setting the end time is what makes apply refuse all later lines of this record.
        record.endedAt = at;
        record.endReason = *reason;
        giveUpAnswers(record);
        return true;
    }

    // Used wherever a record ends, so that no write of an ended record stays pending. Outcomes
    // already settled are kept.
    static void giveUpAnswers(SessionRecord &record)
    {
        for (RecordedWrite &write : record.writes) {
            if (write.outcome == WriteOutcome::pending)
                write.outcome = WriteOutcome::unanswered;
        }
        if (record.lastUnlistedWrite && record.lastUnlistedWrite->outcome == WriteOutcome::pending)
            record.lastUnlistedWrite->outcome = WriteOutcome::unanswered;
    }

    // In the order of their session lines. Records are only appended, never removed or moved, so
    // the positions in m_index stay right.
    QList<SessionRecord> m_records;
    // From a record's id to its position in m_records.
    QHash<qint64, qsizetype> m_index;
    // From a record's id to the time of its last accepted line, for finish.
    QHash<qint64, QDateTime> m_lastEvent;
};

} // namespace

// dump() without an indent gives a single line and escapes newlines inside strings, so the newline
// added here is the only one, and read can split on it.
QByteArray SessionRecordFormat::lineBytes(const Json &line)
{
    QByteArray bytes = QByteArray::fromStdString(line.dump());
    bytes.append('\n');
    return bytes;
}

SessionRecordFormat::Read SessionRecordFormat::read(QByteArrayView content)
{
    RecordReader reader;
    Read read;
    // Takes one line per round. A last line without a newline runs to the end of the content, and
    // start then passes the size and ends the loop.
    for (qsizetype start = 0; start < content.size();) {
        qsizetype end = content.indexOf('\n', start);
        if (end < 0)
            end = content.size();
        const QByteArrayView text = content.sliced(start, end - start);
        start = end + 1;
        // Blank lines are skipped and not counted as damaged.
        if (text.trimmed().isEmpty())
            continue;
        // The last argument turns exceptions off: text that is not JSON, such as a line cut short,
        // gives a discarded value, which is no object and so counts as damaged.
        const Json line = Json::parse(text.begin(), text.end(), nullptr, false);
        if (line.is_object() && reader.apply(line)) {
            // Reading these fields without checks relies on apply having returned true: it has
            // already found the record id to be an integer and the time to parse.
            reader.noteEvent(line["record"].get<qint64>(), *parseWireTime(fromStd(line["at"].get<std::string>())));
            continue;
        }
        ++read.damagedLines;
    }
    read.sessions = reader.finish();
    return read;
}

// Must be the first line of its record in the file, since the reader creates the record from it.
// The mode is the one the session started in; changes go out as mode lines.
Json SessionRecordFormat::sessionLine(const SessionRecord &record)
{
    Json line = eventLine("session", record, record.startedAt);
    line["sessionId"] = toStd(record.sessionId);
    line["engineer"] = toStd(record.engineerLabel);
    line["mode"] = toStd(agentSessionModeWireName(record.mode));
    return line;
}

Json SessionRecordFormat::deviceLine(const SessionRecord &record, const QDateTime &at)
{
    Json line = eventLine("device", record, at);
    line["device"] = toStd(record.device);
    return line;
}

Json SessionRecordFormat::tunnelLine(const SessionRecord &record, const RecordedTunnelEvent &event)
{
    Json line = eventLine("tunnel", record, event.time);
    line["device"] = toStd(event.device);
    line["opened"] = event.opened;
    return line;
}

Json SessionRecordFormat::modeLine(const SessionRecord &record, const RecordedModeChange &change)
{
    Json line = eventLine("mode", record, change.time);
    line["mode"] = toStd(agentSessionModeWireName(change.mode));
    return line;
}

// Writes the totals so far, so a later reads line makes an earlier one obsolete. The count, both
// range lists and unlistedWrites go out even when zero or empty, because applyReads refuses a line
// without them.
Json SessionRecordFormat::readsLine(const SessionRecord &record, const QDateTime &at)
{
    Json line = eventLine("reads", record, at);
    line["count"] = record.reads.count;
    line["holding"] = rangesJson(record.reads.holding);
    line["input"] = rangesJson(record.reads.input);
    line["unlistedWrites"] = record.writesNotListed;
    // Later fields, only when they count something, so that older lines stay as they were.
    const auto countIfAny = [&line](const char *key, qint64 count) {
        if (count > 0)
            line[key] = count;
    };
    countIfAny("moreHolding", record.reads.holding.unlistedCount());
    countIfAny("moreInput", record.reads.input.unlistedCount());
    countIfAny("unlistedBlocked", record.blockedNotListed);
    countIfAny("unlistedBytes", record.bytesNotListed);
    countIfAny("unmatchedAnswers", record.unmatchedAnswers);
    countIfAny("outsideFrames", record.bytesOutsideFrames);
    countIfAny("moreTunnels", record.tunnelEventsNotListed);
    if (!record.unlistedWriteDevices.isEmpty()) {
        Json devices = Json::array();
        for (const QString &device : record.unlistedWriteDevices)
            devices.push_back(toStd(device));
        line["unlistedDevices"] = devices;
    }
    return line;
}

// The inverse of applyWrite, which sets limits on the write: an adapter command may have neither
// registers nor the malformed mark, or its line would be refused when read.
Json SessionRecordFormat::writeLine(const SessionRecord &record, const RecordedWrite &write)
{
    Json line = eventLine("write", record, write.time);
    line["write"] = write.id;
    // A write line without a device takes the record's device as the file stands at that line.
    // A trim writes the record's device first, so a write made before any tunnel opened names its
    // empty device then, or it would read back as made on the record's device.
    if (!write.device.isEmpty() || !record.device.isEmpty())
        line["device"] = toStd(write.device);
    line["function"] = write.function;
    if (write.adapterCommand)
        line["adapter"] = true;
    if (write.malformed)
        line["malformed"] = true;
    if (write.firstRegister) {
        line["register"] = *write.firstRegister;
        Json values = Json::array();
        for (const quint16 value : write.values)
            values.push_back(value);
        line["values"] = values;
        if (write.moreValues > 0)
            line["moreValues"] = write.moreValues;
        if (!write.previous.isEmpty()) {
            Json previous = Json::array();
            // One entry per previous value, with null for a register not seen before, so that
            // positions still match those in values.
            for (const std::optional<quint16> &value : write.previous)
                previous.push_back(value ? Json(*value) : Json());
            line["previous"] = previous;
        }
    }
    // Only whether the write reached the device is told here. How the device answered needs an
    // answer line.
    line["reached"] = write.reachedDevice();
    // The mark comes from comparing ids, so the record must already hold this write as its
    // lastUnlistedWrite when the line is made; otherwise it reads back as a listed write.
    if (record.lastUnlistedWrite && record.lastUnlistedWrite->id == write.id)
        line["unlisted"] = true;
    return line;
}

// The reader accepts only accepted, rejected and unanswered here, so it should not be called for a
// write that is pending, blocked or sent.
Json SessionRecordFormat::answerLine(const SessionRecord &record, const RecordedWrite &write, const QDateTime &at)
{
    Json line = eventLine("answer", record, at);
    line["write"] = write.id;
    line["outcome"] = toStd(writeOutcomeName(write.outcome));
    if (write.exceptionCode)
        line["exception"] = *write.exceptionCode;
    return line;
}

Json SessionRecordFormat::endLine(const SessionRecord &record)
{
    // A record that has not ended falls back to its start time, as the line needs a time to be
    // readable.
    Json line = eventLine("end", record, record.endedAt.value_or(record.startedAt));
    line["reason"] = toStd(record.endReason);
    return line;
}

// Only the outcomes that come with an answer line: a blocked write or an adapter command says
// what became of it in its own line.
QList<Json> SessionRecordFormat::writeLines(const SessionRecord &record, const RecordedWrite &write)
{
    QList<Json> lines{writeLine(record, write)};
    // A pending write gets no answer line either, as its own line already reads back as pending.
    // The write's time stands in for the answer's.
    if (write.outcome != WriteOutcome::pending && write.outcome != WriteOutcome::blocked
        && write.outcome != WriteOutcome::sent)
        lines.append(answerLine(record, write, write.time));
    return lines;
}

// Lines are grouped by kind, not sorted by time, and the reader depends on parts of that order:
// the session line first, the device settled before the writes, listed writes before the unlisted
// one, and the end last.
QList<Json> SessionRecordFormat::linesOf(const SessionRecord &record)
{
    QList<Json> lines{sessionLine(record)};
    // Follows what the reader will have as the record's device after the tunnel lines: opening A,
    // closing it and opening B leaves B.
    QString tunnelDevice;
    for (const RecordedTunnelEvent &event : record.tunnelEvents) {
        lines.append(tunnelLine(record, event));
        if (event.opened)
            tunnelDevice = event.device;
    }
    // The device a tunnel not listed reached, or one of a file from before tunnels were.
    if (record.device != tunnelDevice)
        lines.append(deviceLine(record, record.startedAt));
    for (const RecordedModeChange &change : record.modeChanges)
        lines.append(modeLine(record, change));
    for (const RecordedWrite &write : record.writes)
        lines.append(writeLines(record, write));
    // Has to follow all the listed writes: once an unlisted write was read, the reader refuses any
    // listed one.
    if (record.lastUnlistedWrite)
        lines.append(writeLines(record, *record.lastUnlistedWrite));
    // Left out when there is nothing to count. Blocked writes need no test of their own, as they
    // are part of writesNotListed.
    if (record.reads.count > 0 || record.writesNotListed > 0 || record.unmatchedAnswers > 0
        || record.bytesOutsideFrames > 0 || record.tunnelEventsNotListed > 0)
        lines.append(readsLine(record, record.endedAt.value_or(record.startedAt)));
    // An open record gets no end line, so further lines can still be added to it.
    if (record.endedAt)
        lines.append(endLine(record));
    return lines;
}


} // namespace kestrova
