#include "services/session_recorder.h"

#include "core/givenergy_frame_codec.h"
#include "core/logging_categories.h"
#include "models/agent_session.h"
#include "services/read_only_tunnel_guard.h"

#include <algorithm>
#include <cstring>

namespace kestrova {

namespace {

using Codec = GivEnergyFrameCodec;

constexpr int crcSize = 2;
// In a request's Modbus part: slave, function, then the first register and a count or value...
constexpr int registerOffset = Codec::modbusOffset + 2;
constexpr int wordAfterRegisterOffset = Codec::modbusOffset + 4;
// ...and in a multiple write, the byte count and the values.
constexpr int byteCountOffset = Codec::modbusOffset + 6;
constexpr int valuesOffset = Codec::modbusOffset + 7;
// A plain Modbus refusal: slave, function with the refusal bit, the exception code and the CRC.
// The device's own refusals carry its serial instead, and no code.
constexpr int plainExceptionSize = 5;

int wordAt(QByteArrayView bytes, qsizetype index)
{
    return quint8(bytes[index]) << 8 | quint8(bytes[index + 1]);
}

// The Modbus part without its CRC ends here.
qsizetype modbusEnd(QByteArrayView frame)
{
    return frame.size() - crcSize;
}

quint8 frameFunction(QByteArrayView frame)
{
    return frame.size() > Codec::frameFunctionOffset ? quint8(frame[Codec::frameFunctionOffset]) : 0;
}

bool isTransparent(QByteArrayView frame)
{
    return frame.size() > Codec::modbusFunctionOffset + crcSize
           && frameFunction(frame) == Codec::transparentFrameFunction;
}

// As the read-only guard lets it through, but for what may ride in it.
bool isHeartbeat(QByteArrayView frame)
{
    return frame.size() == ReadOnlyTunnelGuard::heartbeatSize && Codec::readFrameStart(frame)->hasProtocol
           && frameFunction(frame) == ReadOnlyTunnelGuard::heartbeatFrameFunction;
}

// A transparent frame as the framing promises it: protocol 1, and a Modbus part whose length and
// CRC hold.
bool isIntactRequest(QByteArrayView frame)
{
    return Codec::readFrameStart(frame)->hasProtocol && Codec::hasIntactModbusPart(frame);
}

// For functions 6 and 16: the first register written and, when the request is self-consistent,
// the values; otherwise the register alone.
void readWrittenRegisters(QByteArrayView frame, RecordedWrite &write)
{
    const qsizetype end = modbusEnd(frame);
    if (write.function == Codec::writeSingleFunction && end >= wordAfterRegisterOffset + 2) {
        write.firstRegister = wordAt(frame, registerOffset);
        write.values = {quint16(wordAt(frame, wordAfterRegisterOffset))};
    } else if (write.function == Codec::writeMultipleFunction && end >= valuesOffset) {
        write.firstRegister = wordAt(frame, registerOffset);
        const int count = wordAt(frame, wordAfterRegisterOffset);
        if (quint8(frame[byteCountOffset]) == 2 * count && end >= valuesOffset + 2 * count) {
            for (int i = 0; i < count; ++i)
                write.values.append(quint16(wordAt(frame, valuesOffset + 2 * i)));
        }
    }
}

QString deviceText(const AgentDevice &device)
{
    const AgentDeviceIdentity &identity = device.identity();
    QStringList parts;
    if (!identity.displayName.isEmpty())
        parts.append(identity.displayName);
    if (!identity.serial.isEmpty())
        parts.append(identity.serial);
    parts.append(QLatin1Char('(') + device.id() + QLatin1Char(')'));
    return parts.join(QLatin1Char(' '));
}

qint64 sizeOf(const SessionRecord &record)
{
    qint64 size = 0;
    for (const Json &line : SessionRecordStore::linesOf(record))
        size += qint64(line.dump().size()) + 1;
    return size;
}

} // namespace

SessionRecorder::SessionRecorder(QString filePath, Limits limits, Clock clock, QObject *parent)
    : ChangeNotifier(parent), m_limits(limits), m_clock(std::move(clock)), m_store(std::move(filePath))
{
    m_readsWrite.setSingleShot(true);
    m_readsWrite.setInterval(m_limits.readsWriteInterval);
    QObject::connect(&m_readsWrite, &QTimer::timeout, this, [this] { writeReads(); });
    m_readsNotify.setSingleShot(true);
    m_readsNotify.setInterval(0);
    QObject::connect(&m_readsNotify, &QTimer::timeout, this, &SessionRecorder::notifyListeners);
    m_answerTimer.setSingleShot(true);
    m_answerTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_answerTimer, &QTimer::timeout, this, [this] { expireAnswers(); });
    load();
}

SessionRecorder::~SessionRecorder()
{
    // A session still going when the agent stops keeps what it has; its end is the agent's stop.
    if (m_live && (m_readsUnwritten || m_readsCounted))
        writeReads();
}

void SessionRecorder::load()
{
    SessionRecordStore::Loaded loaded = m_store.load();
    m_notes = loaded.notes;
    for (const SessionRecord &record : loaded.sessions)
        m_lastRecordId = std::max(m_lastRecordId, record.recordId);
    m_past = QList<SessionRecord>(loaded.sessions.crbegin(), loaded.sessions.crend());
    if (m_past.size() > m_limits.maxSessions || m_store.size() > m_limits.maxFileBytes)
        trim(0);
}

// ---------------------------------------------------------------------------------------------
// The session

void SessionRecorder::sessionStarted(const ActiveAgentSession &session)
{
    if (m_live)
        sessionEnded(QStringLiteral("replaced"));
    if (m_past.size() + 1 > m_limits.maxSessions)
        trim(1);
    SessionRecord record;
    record.recordId = ++m_lastRecordId;
    record.sessionId = session.sessionId();
    record.engineerLabel = session.engineerLabel();
    record.mode = session.mode();
    record.startedAt = m_clock();
    m_live = record;
    m_lastRead.clear();
    append(SessionRecordStore::sessionLine(record));
    notifyListeners();
}

void SessionRecorder::deviceConnected(const AgentDevice &device)
{
    const QString text = deviceText(device);
    if (!m_live || m_live->device == text)
        return;
    m_live->device = text;
    append(SessionRecordStore::deviceLine(*m_live, m_clock()));
    notifyListeners();
}

void SessionRecorder::modeChanged(AgentSessionMode mode)
{
    if (!m_live || m_live->currentMode() == mode)
        return;
    m_live->modeChanges.append({m_clock(), mode});
    append(SessionRecordStore::modeLine(*m_live, m_live->modeChanges.constLast()));
    notifyListeners();
}

void SessionRecorder::sessionEnded(const QString &reason)
{
    if (!m_live)
        return;
    // Nothing answers once the session is over.
    while (!m_awaited.isEmpty()) {
        if (RecordedWrite *write = m_live->findWrite(m_awaited.takeFirst().id))
            answer(*write, WriteOutcome::unanswered);
    }
    m_answerTimer.stop();
    m_fromDevice.clear();
    if (m_readsUnwritten || m_readsCounted)
        writeReads();
    m_live->endedAt = m_clock();
    m_live->endReason = reason;
    append(SessionRecordStore::endLine(*m_live));
    m_past.prepend(std::move(*m_live));
    m_live.reset();
    m_readsNotify.stop();
    m_lastRead.clear();
    m_readsCounted = false;
    notifyListeners();
}

// ---------------------------------------------------------------------------------------------
// Engineer frames

void SessionRecorder::engineerFrames(QByteArrayView frames, Fate fate)
{
    if (!m_live)
        return;
    // The hot path: engineers poll the same block over and over, and a run of repeats of the last
    // read only counts.
    if (fate != Fate::blocked) {
        if (const qsizetype repeats = repeatsOfLastRead(frames)) {
            m_live->reads.count += int(repeats);
            m_readsCounted = true;
            return;
        }
    }
    while (!frames.isEmpty()) {
        const auto start = Codec::readFrameStart(frames);
        const qsizetype size = start ? qMin<qsizetype>(start->frameSize(), frames.size()) : frames.size();
        engineerFrame(frames.first(size), fate);
        frames = frames.sliced(size);
    }
}

// How many times `frames` is the last read over again: with one comparison of the run against
// itself one frame on, rather than one per frame. None when it is anything else.
qsizetype SessionRecorder::repeatsOfLastRead(QByteArrayView frames) const
{
    const qsizetype size = m_lastRead.size();
    if (size == 0 || frames.size() % size != 0 || frames.first(size) != QByteArrayView(m_lastRead))
        return 0;
    return std::memcmp(frames.data(), frames.data() + size, frames.size() - size) == 0 ? frames.size() / size : 0;
}

void SessionRecorder::engineerFrame(QByteArrayView frame, Fate fate)
{
    if (fate != Fate::blocked && frame == QByteArrayView(m_lastRead)) {
        ++m_live->reads.count;
        m_readsCounted = true;
        return;
    }
    const bool blocked = fate == Fate::blocked;
    // A frame too short to say what it is (its frame function, or a request's Modbus function)
    // the device can only skip.
    const quint8 kind = frameFunction(frame);
    const bool transparent = kind == Codec::transparentFrameFunction;
    if (frame.size() < (transparent ? Codec::modbusFunctionOffset + 1 : Codec::headerSize)) {
        if (!blocked)
            bytesOutsideFrames(frame.size());
        return;
    }
    // A frame without a Modbus request is a command to the data adapter, unless it is the
    // heartbeat, which is none of the record's.
    if (!transparent) {
        if (!isHeartbeat(frame))
            recordWrite(frame, blocked, true);
        return;
    }
    // The guard follows only the framing in control mode, and also tells of the damaged frames it
    // drops in read-only mode. The device may act on a damaged request all the same: it is kept,
    // as malformed, whatever its function.
    if (fate != Fate::forwarded && !isIntactRequest(frame)) {
        recordWrite(frame, blocked, false, true);
        return;
    }
    const quint8 function = quint8(frame[Codec::modbusFunctionOffset]);
    if (!blocked && (function == Codec::readHoldingFunction || function == Codec::readInputFunction)) {
        recordRead(frame);
        return;
    }
    recordWrite(frame, blocked, false);
}

void SessionRecorder::engineerMessageEnd()
{
    if (!std::exchange(m_readsCounted, false))
        return;
    m_readsUnwritten = true;
    if (!m_readsWrite.isActive())
        m_readsWrite.start();
    notifyReads();
}

void SessionRecorder::bytesOutsideFrames(qsizetype count)
{
    if (!m_live)
        return;
    m_live->bytesOutsideFrames += count;
    m_readsCounted = true;
}

void SessionRecorder::recordRead(QByteArrayView frame)
{
    if (modbusEnd(frame) < wordAfterRegisterOffset + 2)
        return;
    const int first = wordAt(frame, registerOffset);
    const int count = std::min(wordAt(frame, wordAfterRegisterOffset), 0x10000 - first);
    const bool holding = quint8(frame[Codec::modbusFunctionOffset]) == Codec::readHoldingFunction;
    RegisterRanges &ranges = holding ? m_live->reads.holding : m_live->reads.input;
    m_lastRead = frame.toByteArray();
    ++m_live->reads.count;
    if (ranges.add(first, count)) {
        // New registers reach the file at once; a read of known ones only adds to the count.
        writeReads();
        notifyReads();
        return;
    }
    m_readsCounted = true;
}

void SessionRecorder::recordWrite(QByteArrayView frame, bool blocked, bool adapterCommand, bool malformed)
{
    SessionRecord &record = *m_live;
    if (record.writes.size() >= m_limits.maxListedWrites) {
        ++record.writesNotListed;
        writeReads();
        notifyListeners();
        return;
    }
    RecordedWrite write;
    write.id = record.writes.isEmpty() ? 1 : record.writes.constLast().id + 1;
    write.time = m_clock();
    write.adapterCommand = adapterCommand;
    write.malformed = malformed;
    write.function = adapterCommand ? frameFunction(frame) : quint8(frame[Codec::modbusFunctionOffset]);
    // The adapter's answers are not followed: a command that reached it counts as sent.
    write.outcome = blocked ? WriteOutcome::blocked : adapterCommand ? WriteOutcome::sent : WriteOutcome::pending;
    if (!adapterCommand)
        readWrittenRegisters(frame, write);
    // Earlier reads come first in the file too.
    if (m_readsUnwritten || m_readsCounted)
        writeReads();
    record.writes.append(write);
    append(SessionRecordStore::writeLine(record, write));
    if (write.outcome == WriteOutcome::pending) {
        m_awaited.append({write.id, write.function, QDeadlineTimer(m_limits.answerTimeout, Qt::PreciseTimer)});
        armAnswerTimer();
    }
    notifyListeners();
}

// ---------------------------------------------------------------------------------------------
// The device's answers

void SessionRecorder::deviceBytes(const QByteArray &bytes)
{
    m_fromDevice.append(bytes);
    for (;;) {
        if (const std::optional<QByteArray> frame = Codec::takeGivEnergyFrame(m_fromDevice)) {
            matchAnswer(*frame);
            continue;
        }
        // What is left begins at a marker. Joined in the middle of a frame, the stream may show a
        // marker that begins none: skipped, rather than waiting for a frame that never comes.
        const auto start = Codec::readFrameStart(m_fromDevice.view());
        if (!start || (start->hasProtocol && start->length >= 2
                       && start->frameSize() <= ReadOnlyTunnelGuard::maxFrameSize))
            break;
        m_fromDevice.drop(1);
    }
    // With nothing awaited, only a frame under way is worth finishing: the next one then starts
    // where a frame does.
    if (m_awaited.isEmpty() && m_fromDevice.size() < Codec::frameStartSize)
        m_fromDevice.clear();
}

// The device answers in order: an answer belongs to the oldest awaited write of its function.
void SessionRecorder::matchAnswer(QByteArrayView frame)
{
    if (!m_live || m_awaited.isEmpty() || !isTransparent(frame) || !Codec::hasIntactModbusPart(frame))
        return;
    const quint8 function = quint8(frame[Codec::modbusFunctionOffset]);
    const int requested = function & ~Codec::refusalBit;
    const auto awaited = std::find_if(m_awaited.begin(), m_awaited.end(),
                                      [requested](const Awaited &entry) { return entry.function == requested; });
    if (awaited == m_awaited.end())
        return; // a read's answer, or one for a write given up on
    const int id = awaited->id;
    m_awaited.erase(awaited);
    armAnswerTimer();
    RecordedWrite *write = m_live->findWrite(id);
    if (!write)
        return;
    if (!(function & Codec::refusalBit)) {
        answer(*write, WriteOutcome::accepted);
        return;
    }
    const bool carriesCode = frame.size() - Codec::modbusOffset == plainExceptionSize;
    answer(*write, WriteOutcome::rejected,
           carriesCode ? std::optional<int>(quint8(frame[Codec::modbusFunctionOffset + 1])) : std::nullopt);
}

void SessionRecorder::answer(RecordedWrite &write, WriteOutcome outcome, std::optional<int> exceptionCode)
{
    write.outcome = outcome;
    write.exceptionCode = exceptionCode;
    append(SessionRecordStore::answerLine(*m_live, write, m_clock()));
    notifyListeners();
}

void SessionRecorder::expireAnswers()
{
    while (!m_awaited.isEmpty() && m_awaited.constFirst().deadline.hasExpired()) {
        const int id = m_awaited.takeFirst().id;
        if (RecordedWrite *write = m_live ? m_live->findWrite(id) : nullptr)
            answer(*write, WriteOutcome::unanswered);
    }
    armAnswerTimer();
}

void SessionRecorder::armAnswerTimer()
{
    if (m_awaited.isEmpty()) {
        m_answerTimer.stop();
        return;
    }
    m_answerTimer.start(Milliseconds(std::max<qint64>(m_awaited.constFirst().deadline.remainingTime(), 0)));
}

// ---------------------------------------------------------------------------------------------
// The file

void SessionRecorder::writeReads()
{
    m_readsWrite.stop();
    m_readsUnwritten = false;
    m_readsCounted = false;
    if (m_live)
        append(SessionRecordStore::readsLine(*m_live, m_clock()));
}

void SessionRecorder::append(const Json &line)
{
    if (!m_store.append(line)) {
        const QString note = QStringLiteral("The session record cannot be written to ") + m_store.path();
        if (!m_notes.contains(note)) {
            m_notes.append(note);
            qCWarning(lcTunnel).noquote() << note;
        }
        return;
    }
    if (m_store.size() > m_limits.maxFileBytes)
        trim(0);
}

// Drops past sessions, oldest first, until `starting` more sessions fit and the file is at most
// three quarters of its bound (so that trimming is rare), and rewrites the file, which also
// leaves each record's reads as one line.
void SessionRecorder::trim(int starting)
{
    const qint64 byteBudget = m_limits.maxFileBytes * 3 / 4;
    qint64 bytes = m_live ? sizeOf(*m_live) : 0;
    const int sessionBudget = m_limits.maxSessions - starting - (m_live ? 1 : 0);
    qsizetype kept = 0;
    while (kept < m_past.size() && kept < sessionBudget) {
        const qint64 size = sizeOf(m_past.at(kept));
        if (bytes + size > byteBudget)
            break;
        bytes += size;
        ++kept;
    }
    m_past.resize(kept);
    QList<SessionRecord> oldestFirst(m_past.crbegin(), m_past.crend());
    if (m_live)
        oldestFirst.append(*m_live);
    if (!m_store.rewrite(oldestFirst))
        qCWarning(lcTunnel).noquote() << "The session record file could not be trimmed:" << m_store.path();
}

void SessionRecorder::notifyReads()
{
    if (!m_readsNotify.isActive())
        m_readsNotify.start();
}

} // namespace kestrova
