#include "services/session_record_store.h"

#include "core/logging_categories.h"
#include "core/wire_time.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

// Far beyond what the agent ever writes: a larger file is not read past this.
constexpr qint64 maxReadBytes = 64 * 1024 * 1024;
constexpr int maxRegister = 0xFFFF;

Json rangesJson(const RegisterRanges &ranges)
{
    Json list = Json::array();
    for (const RegisterRange &range : ranges.ranges())
        list.push_back(Json::array({range.first, range.last}));
    return list;
}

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

std::optional<AgentSessionMode> modeAt(const Json &line)
{
    const std::optional<QString> name = textAt(line, "mode");
    if (name == agentSessionModeWireName(AgentSessionMode::control))
        return AgentSessionMode::control;
    if (name == agentSessionModeWireName(AgentSessionMode::readOnly))
        return AgentSessionMode::readOnly;
    return std::nullopt;
}

std::optional<RegisterRanges> rangesAt(const Json &line, const char *key)
{
    const auto it = line.find(key);
    if (it == line.end() || !it->is_array())
        return std::nullopt;
    RegisterRanges ranges;
    for (const Json &range : *it) {
        if (!range.is_array() || range.size() != 2 || !range[0].is_number_integer() || !range[1].is_number_integer())
            return std::nullopt;
        const qint64 first = range[0].get<qint64>();
        const qint64 last = range[1].get<qint64>();
        if (first < 0 || last < first || last > maxRegister)
            return std::nullopt;
        ranges.add(int(first), int(last - first + 1));
    }
    return ranges;
}

// Builds the records from the lines, in file order.
class RecordReader
{
public:
    bool apply(const Json &line)
    {
        const std::optional<QString> type = textAt(line, "type");
        const std::optional<qint64> recordId = integerAt(line, "record", 1, std::numeric_limits<qint64>::max());
        const std::optional<QDateTime> at = parseWireTime(textAt(line, "at").value_or(QString()));
        if (!type || !recordId || !at)
            return false;
        if (*type == QLatin1StringView("session"))
            return startRecord(line, *recordId, *at);
        SessionRecord *record = find(*recordId);
        if (!record || record->endedAt)
            return false;
        if (*type == QLatin1StringView("device"))
            return applyDevice(line, *record);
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
        for (SessionRecord &record : m_records) {
            if (record.endedAt)
                continue;
            record.endedAt = m_lastEvent.value(record.recordId, record.startedAt);
            record.endReason = QStringLiteral("agent_stopped");
            for (RecordedWrite &write : record.writes) {
                if (write.outcome == WriteOutcome::pending)
                    write.outcome = WriteOutcome::unanswered;
            }
        }
        return m_records;
    }

    void noteEvent(qint64 recordId, const QDateTime &at) { m_lastEvent.insert(recordId, at); }

private:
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
        if (!sessionId || !engineer || !mode || m_index.contains(recordId))
            return false;
        SessionRecord record;
        record.recordId = recordId;
        record.sessionId = *sessionId;
        record.engineerLabel = *engineer;
        record.mode = *mode;
        record.startedAt = at;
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

    static bool applyMode(const Json &line, SessionRecord &record, const QDateTime &at)
    {
        const std::optional<AgentSessionMode> mode = modeAt(line);
        if (!mode)
            return false;
        record.modeChanges.append({at, *mode});
        return true;
    }

    static bool applyReads(const Json &line, SessionRecord &record)
    {
        const std::optional<qint64> count = integerAt(line, "count", 0, std::numeric_limits<qint64>::max());
        const std::optional<qint64> unlisted = integerAt(line, "unlistedWrites", 0, std::numeric_limits<qint64>::max());
        const std::optional<RegisterRanges> holding = rangesAt(line, "holding");
        const std::optional<RegisterRanges> input = rangesAt(line, "input");
        const std::optional<qint64> outside = line.contains("outsideFrames")
                                                  ? integerAt(line, "outsideFrames", 0, std::numeric_limits<qint64>::max())
                                                  : std::optional<qint64>(0);
        if (!count || !unlisted || !holding || !input || !outside)
            return false;
        record.reads = {*count, *holding, *input};
        record.writesNotListed = *unlisted;
        record.bytesOutsideFrames = *outside;
        return true;
    }

    static bool applyWrite(const Json &line, SessionRecord &record, const QDateTime &at)
    {
        RecordedWrite write;
        const std::optional<qint64> id = integerAt(line, "write", 1, std::numeric_limits<int>::max());
        const std::optional<qint64> function = integerAt(line, "function", 0, 255);
        const auto reached = line.find("reached");
        if (!id || !function || reached == line.end() || !reached->is_boolean() || record.findWrite(int(*id)))
            return false;
        write.id = int(*id);
        write.time = at;
        write.function = int(*function);
        if (const auto adapter = line.find("adapter"); adapter != line.end()) {
            if (!adapter->is_boolean() || line.contains("register"))
                return false;
            write.adapterCommand = adapter->get<bool>();
        }
        if (const auto malformed = line.find("malformed"); malformed != line.end()) {
            if (!malformed->is_boolean() || write.adapterCommand)
                return false;
            write.malformed = malformed->get<bool>();
        }
        const WriteOutcome reachedOutcome = write.adapterCommand ? WriteOutcome::sent : WriteOutcome::pending;
        write.outcome = reached->get<bool>() ? reachedOutcome : WriteOutcome::blocked;
        if (line.contains("register")) {
            const std::optional<qint64> first = integerAt(line, "register", 0, maxRegister);
            const auto values = line.find("values");
            if (!first || values == line.end() || !values->is_array())
                return false;
            write.firstRegister = int(*first);
            for (const Json &value : *values) {
                if (!value.is_number_integer() || value.get<qint64>() < 0 || value.get<qint64>() > 0xFFFF)
                    return false;
                write.values.append(quint16(value.get<qint64>()));
            }
        }
        record.writes.append(write);
        return true;
    }

    static bool applyAnswer(const Json &line, SessionRecord &record)
    {
        const std::optional<qint64> id = integerAt(line, "write", 1, std::numeric_limits<int>::max());
        const std::optional<WriteOutcome> outcome = writeOutcomeFromName(textAt(line, "outcome").value_or(QString()));
        RecordedWrite *write = id ? record.findWrite(int(*id)) : nullptr;
        if (!write || write->outcome != WriteOutcome::pending || !outcome
            || (*outcome != WriteOutcome::accepted && *outcome != WriteOutcome::rejected
                && *outcome != WriteOutcome::unanswered))
            return false;
        if (line.contains("exception")) {
            const std::optional<qint64> code = integerAt(line, "exception", 0, 255);
            if (!code)
                return false;
            write->exceptionCode = int(*code);
        }
        write->outcome = *outcome;
        return true;
    }

    static bool applyEnd(const Json &line, SessionRecord &record, const QDateTime &at)
    {
        const std::optional<QString> reason = textAt(line, "reason");
        if (!reason)
            return false;
        record.endedAt = at;
        record.endReason = *reason;
        for (RecordedWrite &write : record.writes) {
            if (write.outcome == WriteOutcome::pending)
                write.outcome = WriteOutcome::unanswered;
        }
        return true;
    }

    QList<SessionRecord> m_records;
    QHash<qint64, qsizetype> m_index;
    QHash<qint64, QDateTime> m_lastEvent;
};

QByteArray lineBytes(const Json &line)
{
    QByteArray bytes = QByteArray::fromStdString(line.dump());
    bytes.append('\n');
    return bytes;
}

// Owner-only; a folder we cannot restrict stays usable.
void restrictDirectory(const QString &path)
{
    ::chmod(QFile::encodeName(path).constData(), S_IRWXU);
}

bool writeWhole(int fd, QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        const ssize_t written = ::write(fd, bytes.data(), size_t(bytes.size()));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes = bytes.sliced(written);
    }
    return true;
}

} // namespace

SessionRecordStore::SessionRecordStore(QString path) : m_path(std::move(path)) {}

SessionRecordStore::~SessionRecordStore()
{
    closeFile();
}

void SessionRecordStore::closeFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

SessionRecordStore::Loaded SessionRecordStore::load()
{
    Loaded loaded;
    closeFile();
    m_size = 0;
    // Only a regular file of this name is ours; O_NONBLOCK keeps a pipe there from holding us.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            m_refused = errno == ELOOP;
            loaded.notes.append(QStringLiteral("The session record file %1 could not be read: %2")
                                    .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
        }
        return loaded;
    }
    struct stat entry {};
    if (::fstat(fd, &entry) != 0 || !S_ISREG(entry.st_mode)) {
        ::close(fd);
        m_refused = true;
        loaded.notes.append(QStringLiteral("The session record file %1 is not a regular file; no record is kept").arg(m_path));
        return loaded;
    }
    QFile file;
    file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    const QByteArray content = file.read(maxReadBytes);
    m_size = content.size();

    RecordReader reader;
    int damaged = 0;
    for (qsizetype start = 0; start < content.size();) {
        qsizetype end = content.indexOf('\n', start);
        if (end < 0)
            end = content.size();
        const QByteArrayView text = QByteArrayView(content).sliced(start, end - start);
        start = end + 1;
        if (text.trimmed().isEmpty())
            continue;
        const Json line = Json::parse(text.begin(), text.end(), nullptr, false);
        if (line.is_object() && reader.apply(line)) {
            reader.noteEvent(line["record"].get<qint64>(), *parseWireTime(fromStd(line["at"].get<std::string>())));
            continue;
        }
        ++damaged;
    }
    loaded.sessions = reader.finish();
    if (damaged > 0) {
        loaded.notes.append(QStringLiteral("Skipped %1 damaged line(s) of the session record file").arg(damaged));
        qCWarning(lcTunnel).noquote() << loaded.notes.constLast() << m_path;
    }
    return loaded;
}

bool SessionRecordStore::openForAppending()
{
    if (m_fd >= 0)
        return true;
    if (m_refused)
        return false;
    const QString directory = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(directory))
        return false;
    restrictDirectory(directory);
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
    struct stat entry {};
    if (m_fd < 0 || ::fstat(m_fd, &entry) != 0 || !S_ISREG(entry.st_mode)) {
        closeFile();
        m_refused = true;
        return false;
    }
    ::fchmod(m_fd, S_IRUSR | S_IWUSR);
    m_size = entry.st_size;
    // A line cut short by a crash is ended here, so that it alone is lost, not the next one too.
    char last = '\n';
    if (m_size > 0 && ::pread(m_fd, &last, 1, m_size - 1) == 1 && last != '\n' && writeWhole(m_fd, "\n"))
        ++m_size;
    return true;
}

bool SessionRecordStore::append(const Json &line)
{
    if (!openForAppending())
        return false;
    const QByteArray bytes = lineBytes(line);
    if (!writeWhole(m_fd, bytes))
        return false;
    m_size += bytes.size();
    return true;
}

bool SessionRecordStore::rewrite(const QList<SessionRecord> &sessions)
{
    if (m_refused)
        return false;
    closeFile();
    const QString directory = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(directory))
        return false;
    restrictDirectory(directory);
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    ::fchmod(file.handle(), S_IRUSR | S_IWUSR);
    qint64 size = 0;
    for (const SessionRecord &record : sessions) {
        for (const Json &line : linesOf(record)) {
            const QByteArray bytes = lineBytes(line);
            file.write(bytes);
            size += bytes.size();
        }
    }
    if (!file.commit())
        return false;
    m_size = size;
    return true;
}

// ---- Lines ---------------------------------------------------------------------------------

Json SessionRecordStore::sessionLine(const SessionRecord &record)
{
    Json line = eventLine("session", record, record.startedAt);
    line["sessionId"] = toStd(record.sessionId);
    line["engineer"] = toStd(record.engineerLabel);
    line["mode"] = toStd(agentSessionModeWireName(record.mode));
    return line;
}

Json SessionRecordStore::deviceLine(const SessionRecord &record, const QDateTime &at)
{
    Json line = eventLine("device", record, at);
    line["device"] = toStd(record.device);
    return line;
}

Json SessionRecordStore::modeLine(const SessionRecord &record, const RecordedModeChange &change)
{
    Json line = eventLine("mode", record, change.time);
    line["mode"] = toStd(agentSessionModeWireName(change.mode));
    return line;
}

Json SessionRecordStore::readsLine(const SessionRecord &record, const QDateTime &at)
{
    Json line = eventLine("reads", record, at);
    line["count"] = record.reads.count;
    line["holding"] = rangesJson(record.reads.holding);
    line["input"] = rangesJson(record.reads.input);
    line["unlistedWrites"] = record.writesNotListed;
    if (record.bytesOutsideFrames > 0)
        line["outsideFrames"] = record.bytesOutsideFrames;
    return line;
}

Json SessionRecordStore::writeLine(const SessionRecord &record, const RecordedWrite &write)
{
    Json line = eventLine("write", record, write.time);
    line["write"] = write.id;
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
    }
    line["reached"] = write.reachedDevice();
    return line;
}

Json SessionRecordStore::answerLine(const SessionRecord &record, const RecordedWrite &write, const QDateTime &at)
{
    Json line = eventLine("answer", record, at);
    line["write"] = write.id;
    line["outcome"] = toStd(writeOutcomeName(write.outcome));
    if (write.exceptionCode)
        line["exception"] = *write.exceptionCode;
    return line;
}

Json SessionRecordStore::endLine(const SessionRecord &record)
{
    Json line = eventLine("end", record, record.endedAt.value_or(record.startedAt));
    line["reason"] = toStd(record.endReason);
    return line;
}

QList<Json> SessionRecordStore::linesOf(const SessionRecord &record)
{
    QList<Json> lines{sessionLine(record)};
    if (!record.device.isEmpty())
        lines.append(deviceLine(record, record.startedAt));
    for (const RecordedModeChange &change : record.modeChanges)
        lines.append(modeLine(record, change));
    for (const RecordedWrite &write : record.writes) {
        lines.append(writeLine(record, write));
        if (write.outcome != WriteOutcome::pending && write.outcome != WriteOutcome::blocked)
            lines.append(answerLine(record, write, write.time));
    }
    if (record.reads.count > 0 || record.writesNotListed > 0 || record.bytesOutsideFrames > 0)
        lines.append(readsLine(record, record.endedAt.value_or(record.startedAt)));
    if (record.endedAt)
        lines.append(endLine(record));
    return lines;
}

} // namespace kestrova
