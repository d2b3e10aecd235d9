#include "services/session_recorder.h"

#include "core/givenergy_frame_codec.h"
#include "core/logging_categories.h"
#include "core/modbus_pdu.h"
#include "models/agent_session.h"
#include "models/holding_register_table.h"

#include <algorithm>
#include <cstring>

namespace kestrova {

namespace {

using Codec = GivEnergyFrameCodec;
using Pdu = ModbusPdu;

// A plain Modbus refusal: slave, function with the exception bit, the exception code and the CRC.
// The device's own refusals carry its serial instead, and no code.
constexpr int plainExceptionSize = 5;
// A plain Modbus answer to a write, without its CRC: slave, function, register and value or count.
constexpr int plainEchoSize = 6;
// The device's answer to a read: its serial, the first register and the count, then the values.
constexpr int answerValuesOffset = Codec::answerRegisterOffset + 4;

// The Modbus part without its CRC ends here.
qsizetype modbusEnd(QByteArrayView frame)
{
    return frame.size() - Codec::crcSize;
}

// A transparent frame's request, from its function code to its CRC.
QByteArrayView pduOf(QByteArrayView frame)
{
    const qsizetype size = modbusEnd(frame) - Codec::modbusFunctionOffset;
    return size > 0 ? frame.sliced(Codec::modbusFunctionOffset, size) : QByteArrayView();
}

quint8 frameFunction(QByteArrayView frame)
{
    return frame.size() > Codec::frameFunctionOffset ? quint8(frame[Codec::frameFunctionOffset]) : 0;
}

bool isTransparent(QByteArrayView frame)
{
    return frame.size() > Codec::modbusFunctionOffset + Codec::crcSize
           && frameFunction(frame) == Codec::transparentFrameFunction;
}

// A transparent frame as the framing promises it: protocol 1, and a Modbus part whose length and
// CRC hold.
bool isIntactRequest(QByteArrayView frame)
{
    return Codec::readFrameStart(frame)->hasProtocol && Codec::hasIntactModbusPart(frame);
}

// For functions 6 and 16: the first register written and, when the request is self-consistent,
// the values (the first few, and how many more); otherwise the register alone.
void readWrittenRegisters(QByteArrayView frame, RecordedWrite &write)
{
    const QByteArrayView pdu = pduOf(frame);
    if (write.function == Pdu::writeSingleRegister && pdu.size() >= Pdu::registerRequestSize) {
        write.firstRegister = Pdu::firstRegister(pdu);
        write.values = {quint16(Pdu::countOrValue(pdu))};
    } else if (write.function == Pdu::writeMultipleRegisters && pdu.size() >= Pdu::valuesOffset) {
        write.firstRegister = Pdu::firstRegister(pdu);
        if (Pdu::carriesItsValues(pdu)) {
            const int count = Pdu::countOrValue(pdu);
            const int kept = std::min(count, RecordedWrite::maxKeptValues);
            for (int i = 0; i < kept; ++i)
                write.values.append(Pdu::valueAt(pdu, i));
            write.moreValues = count - kept;
        }
    }
}

// The word a device's answer echoes after the register: a single write's value, a multiple
// write's count.
int echoedWordOf(const RecordedWrite &write)
{
    return write.function == Pdu::writeSingleRegister && !write.values.isEmpty()
               ? write.values.constFirst()
               : int(write.values.size()) + write.moreValues;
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
    for (const Json &line : SessionRecordFormat::linesOf(record))
        size += qint64(line.dump().size()) + 1;
    return size;
}

} // namespace

SessionRecorder::SessionRecorder(QString filePath, Limits limits, Clock clock, QObject *parent)
    : ChangeNotifier(parent), m_limits(limits), m_clock(std::move(clock)), m_store(std::move(filePath))
{
    m_countsWrite.setSingleShot(true);
    m_countsWrite.setInterval(m_limits.countsWriteInterval);
    QObject::connect(&m_countsWrite, &QTimer::timeout, this, [this] { writeCounts(); });
    m_notify.setSingleShot(true);
    m_notify.setInterval(0);
    QObject::connect(&m_notify, &QTimer::timeout, this, &SessionRecorder::notifyListeners);
    m_answerTimer.setSingleShot(true);
    m_answerTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_answerTimer, &QTimer::timeout, this, [this] { expireAnswers(); });
    load();
}

std::unique_ptr<SessionRecorder> SessionRecorder::forAgent(const AgentSettings &settings,
                                                           const QString &storageDirectory)
{
    if (!settings.recordSessions)
        return nullptr;
    Limits limits;
    limits.answerTimeout = settings.writeAnswerTimeout;
    return std::make_unique<SessionRecorder>(storageDirectory + QLatin1Char('/') + fileName(), limits);
}

QString SessionRecorder::fileName()
{
    return QStringLiteral("session_records.jsonl");
}

SessionRecorder::~SessionRecorder()
{
    // A session still going when the agent stops keeps what it has; its end is the agent's stop.
    if (m_live) {
        writeLastUnlisted();
        if (m_countsUnwritten || m_readsCounted)
            writeCounts();
    }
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
        sessionEnded(SessionEndReason::replaced);
    trim(1);
    SessionRecord record;
    record.recordId = ++m_lastRecordId;
    record.sessionId = session.sessionId();
    record.engineerLabel = session.engineerLabel();
    record.mode = session.mode();
    record.startedAt = m_clock();
    m_live = record;
    m_liveBytes = 0;
    m_entryBytes = 0;
    m_unlistedWriteInFile = 0;
    m_rewriteFailed = false;
    m_lastRead.clear();
    m_memories.clear();
    m_memory = nullptr;
    m_readAnswersAwaited = 0;
    append(SessionRecordFormat::sessionLine(record));
    notifyListeners();
}

void SessionRecorder::deviceConnected(const AgentDevice &device)
{
    const QString text = deviceText(device);
    // A new tunnel's stream starts afresh; what the last device still owed is not its to answer.
    m_fromDevice.clear();
    m_device = text;
    m_readAnswersAwaited = 0;
    m_memory = nullptr;
    if (!m_live)
        return;
    m_memory = &m_memories.try_emplace(text, HoldingRegisterTable::shipped().size()).first->second;
    m_tunnelOpen = true;
    recordTunnelEvent(text, true);
    if (m_live->device != text) {
        m_live->device = text;
        // A tunnel line sets the device as it loads; past the listed ones, a device line does.
        if (m_live->tunnelEventsNotListed > 0)
            append(SessionRecordFormat::deviceLine(*m_live, m_clock()));
    }
    notifyListeners();
}

void SessionRecorder::tunnelClosed()
{
    m_readAnswersAwaited = 0;
    if (!m_live || !std::exchange(m_tunnelOpen, false))
        return;
    recordTunnelEvent(m_device, false);
    notifyListeners();
}

void SessionRecorder::recordTunnelEvent(const QString &device, bool opened)
{
    if (m_live->tunnelEvents.size() >= SessionRecord::maxTunnelEvents) {
        ++m_live->tunnelEventsNotListed;
        countsChanged();
        return;
    }
    m_live->tunnelEvents.append({m_clock(), device, opened});
    append(SessionRecordFormat::tunnelLine(*m_live, m_live->tunnelEvents.constLast()));
}

void SessionRecorder::modeChanged(AgentSessionMode mode)
{
    if (!m_live || m_live->currentMode() == mode)
        return;
    m_live->modeChanges.append({m_clock(), mode});
    // The same poll after a grant is followed from now on, and after a revoke no longer.
    m_lastRead.clear();
    m_readAnswersAwaited = 0;
    append(SessionRecordFormat::modeLine(*m_live, m_live->modeChanges.constLast()));
    notifyListeners();
}

void SessionRecorder::sessionEnded(SessionEndReason reason)
{
    if (!m_live)
        return;
    // Nothing answers once the session is over.
    while (!m_awaited.isEmpty())
        answer(m_awaited.takeFirst().id, WriteOutcome::unanswered);
    m_givenUp.clear();
    m_answerTimer.stop();
    m_fromDevice.clear();
    writeLastUnlisted();
    if (m_countsUnwritten || m_readsCounted)
        writeCounts();
    m_live->endedAt = m_clock();
    m_live->endReason = sessionEndReasonText(reason);
    append(SessionRecordFormat::endLine(*m_live));
    m_past.prepend(std::move(*m_live));
    m_live.reset();
    m_notify.stop();
    m_lastRead.clear();
    m_memories.clear();
    m_memory = nullptr;
    m_readAnswersAwaited = 0;
    m_tunnelOpen = false;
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
            countRepeatedReads(repeats);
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
        countRepeatedReads(1);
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
        if (!Codec::isHeartbeat(frame))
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
    if (!blocked && Pdu::readsRegisters(function)) {
        recordRead(frame, fate);
        return;
    }
    recordWrite(frame, blocked, false);
}

void SessionRecorder::engineerMessageEnd()
{
    if (!std::exchange(m_readsCounted, false))
        return;
    countsChanged();
}

void SessionRecorder::bytesOutsideFrames(qsizetype count)
{
    if (!m_live)
        return;
    m_live->bytesOutsideFrames += count;
    m_readsCounted = true;
}

void SessionRecorder::countRepeatedReads(qsizetype repeats)
{
    m_live->reads.count += int(repeats);
    m_readsCounted = true;
    if (m_lastReadFollowed)
        m_readAnswersAwaited = int(std::min<qint64>(m_readAnswersAwaited + repeats, m_limits.maxAwaitedWrites));
}

void SessionRecorder::recordRead(QByteArrayView frame, Fate fate)
{
    const QByteArrayView pdu = pduOf(frame);
    if (pdu.size() < Pdu::registerRequestSize)
        return;
    const int first = Pdu::firstRegister(pdu);
    const int count = std::min(Pdu::countOrValue(pdu), 0x10000 - first);
    const bool holding = quint8(pdu[0]) == Pdu::readHoldingRegisters;
    RegisterRanges &ranges = holding ? m_live->reads.holding : m_live->reads.input;
    m_lastRead = frame.toByteArray();
    // Frames the guard forwards are of a read-only session, where no write follows.
    m_lastReadFollowed = holding && fate == Fate::sent && m_memory && first < m_memory->size();
    ranges.add(first, count);
    countRepeatedReads(1);
}

void SessionRecorder::recordWrite(QByteArrayView frame, bool blocked, bool adapterCommand, bool malformed)
{
    // Earlier reads come before a listed write in the file too.
    if (listsWrites() && (m_countsUnwritten || m_readsCounted))
        writeCounts();
    RecordedWrite write;
    write.id = int(std::min<qint64>(m_live->writeCount() + 1, std::numeric_limits<int>::max()));
    write.time = m_clock();
    write.device = m_device;
    write.adapterCommand = adapterCommand;
    write.malformed = malformed;
    write.function = adapterCommand ? frameFunction(frame) : quint8(frame[Codec::modbusFunctionOffset]);
    // The adapter's answers are not followed: a command that reached it counts as sent.
    write.outcome = blocked ? WriteOutcome::blocked : adapterCommand ? WriteOutcome::sent : WriteOutcome::pending;
    if (!adapterCommand)
        readWrittenRegisters(frame, write);
    if (!malformed)
        fillPrevious(write);
    listOrCount(write, frame.size());
    if (write.outcome == WriteOutcome::pending)
        awaitAnswer(write, frame);
    notifyLater();
}

// Writes are listed while the live session's lines take less than half its share of the file;
// past that, and past the most listed, they are counted and only the newest is kept. Once counting
// began, no write is listed again, so that the listed ones stay the first.
bool SessionRecorder::listsWrites() const
{
    return m_live->writesNotListed == 0 && m_live->writes.size() < m_limits.maxListedWrites
           && m_entryBytes < m_limits.liveSessionBytes() / 2;
}

void SessionRecorder::listOrCount(const RecordedWrite &write, qsizetype frameSize)
{
    SessionRecord &record = *m_live;
    if (listsWrites()) {
        record.writes.append(write);
        append(SessionRecordFormat::writeLine(record, write));
        return;
    }
    ++record.writesNotListed;
    if (write.outcome == WriteOutcome::blocked)
        ++record.blockedNotListed;
    if (!write.device.isEmpty() && !record.unlistedWriteDevices.contains(write.device)
        && record.unlistedWriteDevices.size() < SessionRecord::maxUnlistedWriteDevices)
        record.unlistedWriteDevices.append(write.device);
    record.bytesNotListed += frameSize;
    record.lastUnlistedWrite = write;
    countsChanged();
}

void SessionRecorder::awaitAnswer(const RecordedWrite &write, QByteArrayView frame)
{
    // More writes in flight than any device works through: the oldest is given up on.
    if (m_awaited.size() >= m_limits.maxAwaitedWrites)
        giveUp(m_awaited.takeFirst());
    m_awaited.append({write.id, write.device, quint8(frame[Codec::modbusOffset]), write.function, write.firstRegister,
                      echoedWordOf(write), QDeadlineTimer(m_limits.answerTimeout, Qt::PreciseTimer)});
    armAnswerTimer();
}

// What the device last said of the registers written; nothing when it said nothing of any.
void SessionRecorder::fillPrevious(RecordedWrite &write) const
{
    if (!m_memory || !write.firstRegister || *write.firstRegister >= m_memory->size())
        return;
    bool seen = false;
    for (qsizetype i = 0; i < write.values.size(); ++i) {
        write.previous.append(m_memory->value(*write.firstRegister + int(i)));
        seen = seen || write.previous.constLast();
    }
    if (!seen)
        write.previous.clear();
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
        if (!start || Codec::isFrameStart(*start))
            break;
        m_fromDevice.drop(1);
    }
    // With nothing awaited, only a frame under way is worth finishing: the next one then starts
    // where a frame does.
    if (m_awaited.isEmpty() && m_givenUp.isEmpty() && m_readAnswersAwaited == 0
        && m_fromDevice.size() < Codec::frameStartSize)
        m_fromDevice.clear();
}

// The device answers in order, and its answer echoes the request: it belongs to the oldest write
// to the same slave with the same function and the same echoed register and word, among those
// still awaited first (an engineer retries a write that timed out, and the device answers the
// retry), then those given up on. An answer that fits none is counted, never credited to another
// write.
void SessionRecorder::matchAnswer(QByteArrayView frame)
{
    if (!m_live || !isTransparent(frame) || !Codec::hasIntactModbusPart(frame))
        return;
    const quint8 function = quint8(frame[Codec::modbusFunctionOffset]);
    const quint8 requested = Pdu::answeredFunction(function);
    if (requested == Pdu::readHoldingRegisters && m_readAnswersAwaited > 0) {
        --m_readAnswersAwaited;
        if (!Pdu::isException(function))
            rememberReadAnswer(frame);
        return;
    }
    if (Pdu::readsRegisters(requested))
        return;
    std::optional<Awaited> awaited = takeAwaited(m_awaited, frame);
    if (!awaited)
        awaited = takeAwaited(m_givenUp, frame);
    armAnswerTimer();
    if (!awaited) {
        ++m_live->unmatchedAnswers;
        countsChanged();
        return;
    }
    if (!Pdu::isException(function)) {
        answer(awaited->id, WriteOutcome::accepted);
        return;
    }
    const bool carriesCode = frame.size() - Codec::modbusOffset == plainExceptionSize;
    answer(awaited->id, WriteOutcome::rejected,
           carriesCode ? std::optional<int>(quint8(frame[Codec::modbusFunctionOffset + 1])) : std::nullopt);
}

void SessionRecorder::rememberReadAnswer(QByteArrayView frame)
{
    if (!m_memory || modbusEnd(frame) < answerValuesOffset)
        return;
    const int first = Pdu::wordAt(frame, Codec::answerRegisterOffset);
    const int count = Pdu::wordAt(frame, Codec::answerRegisterOffset + 2);
    if (modbusEnd(frame) >= answerValuesOffset + 2 * qsizetype(count))
        m_memory->rememberWords(first, frame.sliced(answerValuesOffset), count);
}

// The first write of `list` that `frame` answers, taken from it. The device's answers carry its
// serial before the echoed register and word (a plain Modbus answer, none); a plain Modbus
// refusal carries only an exception code, and the device's own refusal the register and the
// count instead of the value.
std::optional<SessionRecorder::Awaited> SessionRecorder::takeAwaited(QList<Awaited> &list, QByteArrayView frame)
{
    const int slave = quint8(frame[Codec::modbusOffset]);
    const quint8 function = quint8(frame[Codec::modbusFunctionOffset]);
    const bool refusal = Pdu::isException(function);
    const qsizetype modbusSize = modbusEnd(frame) - Codec::modbusOffset;
    const qsizetype echoOffset =
        modbusSize == plainEchoSize ? Codec::modbusFunctionOffset + Pdu::registerOffset : Codec::answerRegisterOffset;
    const bool echoes = modbusEnd(frame) >= echoOffset + 4;
    const auto answers = [&](const Awaited &awaited) {
        if (awaited.device != m_device || awaited.slave != slave || awaited.function != Pdu::answeredFunction(function))
            return false;
        if (!awaited.firstRegister)
            return true;
        if (!echoes)
            return refusal; // a plain refusal names no register
        return Pdu::wordAt(frame, echoOffset) == *awaited.firstRegister
               && (refusal || Pdu::wordAt(frame, echoOffset + 2) == awaited.echoedWord);
    };
    const auto found = std::find_if(list.begin(), list.end(), answers);
    if (found == list.end())
        return std::nullopt;
    Awaited awaited = *found;
    list.erase(found);
    return awaited;
}

void SessionRecorder::answer(int id, WriteOutcome outcome, std::optional<int> exceptionCode)
{
    RecordedWrite *write = m_live ? m_live->findWrite(id) : nullptr;
    if (!write)
        return; // a write that is no longer listed nor the newest of those counted
    write->outcome = outcome;
    write->exceptionCode = exceptionCode;
    if (outcome == WriteOutcome::accepted)
        rememberAccepted(*write);
    // The newest write not listed reaches the file at the session's end, with its outcome then.
    const bool unlisted = m_live->lastUnlistedWrite && write == &*m_live->lastUnlistedWrite;
    if (!unlisted || write->id == m_unlistedWriteInFile)
        append(SessionRecordFormat::answerLine(*m_live, *write, m_clock()));
    notifyLater();
}

// What the device took is what its registers hold now, for the next write to them.
void SessionRecorder::rememberAccepted(const RecordedWrite &write)
{
    const auto memory = m_memories.find(write.device);
    if (write.malformed || !write.firstRegister || memory == m_memories.end())
        return;
    memory->second.remember(*write.firstRegister, write.values);
    memory->second.forget(*write.firstRegister + int(write.values.size()), write.moreValues);
}

// The write is unanswered for now; its answer may still come a while later.
void SessionRecorder::giveUp(Awaited awaited)
{
    answer(awaited.id, WriteOutcome::unanswered);
    awaited.deadline = QDeadlineTimer(m_limits.lateAnswerTime, Qt::PreciseTimer);
    if (m_givenUp.size() >= m_limits.maxAwaitedWrites)
        m_givenUp.removeFirst();
    m_givenUp.append(awaited);
}

void SessionRecorder::expireAnswers()
{
    while (!m_awaited.isEmpty() && m_awaited.constFirst().deadline.hasExpired())
        giveUp(m_awaited.takeFirst());
    while (!m_givenUp.isEmpty() && m_givenUp.constFirst().deadline.hasExpired())
        m_givenUp.removeFirst();
    armAnswerTimer();
}

void SessionRecorder::armAnswerTimer()
{
    qint64 next = -1;
    for (const QList<Awaited> *list : {&m_awaited, &m_givenUp}) {
        if (list->isEmpty())
            continue;
        const qint64 remaining = std::max<qint64>(list->constFirst().deadline.remainingTime(), 0);
        next = next < 0 ? remaining : std::min(next, remaining);
    }
    if (next < 0)
        m_answerTimer.stop();
    else
        m_answerTimer.start(Milliseconds(next));
}

// ---------------------------------------------------------------------------------------------
// The file

void SessionRecorder::countsChanged()
{
    m_countsUnwritten = true;
    if (!m_countsWrite.isActive())
        m_countsWrite.start();
    notifyLater();
}

void SessionRecorder::writeCounts()
{
    m_countsWrite.stop();
    m_countsUnwritten = false;
    m_readsCounted = false;
    if (!m_live)
        return;
    writeLastUnlisted();
    append(SessionRecordFormat::readsLine(*m_live, m_clock()), LineKind::counts);
}

// The newest write not listed, with its outcome, before the counts that include it: a later one
// replaces it when the file is read. A rewrite may hold it already, its answer too.
void SessionRecorder::writeLastUnlisted()
{
    const std::optional<RecordedWrite> &last = m_live->lastUnlistedWrite;
    if (!last || last->id == m_unlistedWriteInFile)
        return;
    for (const Json &line : SessionRecordFormat::writeLines(*m_live, *last)) {
        if (m_unlistedWriteInFile == last->id)
            break;
        append(line);
    }
    m_unlistedWriteInFile = last->id;
}

void SessionRecorder::append(const Json &line, LineKind kind)
{
    const qint64 sizeBefore = m_store.size();
    if (!m_store.append(line)) {
        addNote(QStringLiteral("The session record cannot be written to %1: %2").arg(m_store.path(), m_store.problem()));
        return;
    }
    if (!m_live)
        return;
    m_liveBytes += m_store.size() - sizeBefore;
    if (kind == LineKind::entry)
        m_entryBytes += m_store.size() - sizeBefore;
    // Its counts have grown past the live session's share: the session is written again in its
    // fewest lines, which hold the same.
    if (m_liveBytes > m_limits.liveSessionBytes() && !m_rewriteFailed)
        trim(0);
}

// Drops past sessions, oldest first, until `starting` more sessions fit and the past leaves the
// live session its share of the file, and rewrites the file, each session in its fewest lines,
// when anything is dropped, the file is past what it may hold now, or the live session outgrew its
// share. A new session needs its share free before it starts.
void SessionRecorder::trim(int starting)
{
    const qint64 byteBudget = m_limits.maxFileBytes - m_limits.liveSessionBytes();
    const int sessionBudget = m_limits.maxSessions - starting - (m_live ? 1 : 0);
    const bool liveOutgrew = m_live && m_liveBytes > m_limits.liveSessionBytes();
    const qint64 fileBudget = starting > 0 ? byteBudget : m_limits.maxFileBytes;
    // The file holds at least each past session's fewest lines: within its budget, every one
    // fits, and none needs to be written out to be measured.
    if (!liveOutgrew && m_past.size() <= sessionBudget && m_store.size() <= fileBudget)
        return;
    qint64 bytes = 0;
    qsizetype kept = 0;
    while (kept < m_past.size() && kept < sessionBudget) {
        const qint64 size = sizeOf(m_past.at(kept));
        if (bytes + size > byteBudget)
            break;
        bytes += size;
        ++kept;
    }
    QList<SessionRecord> oldestFirst(m_past.crend() - kept, m_past.crend());
    if (m_live)
        oldestFirst.append(*m_live);
    if (!m_store.rewrite(oldestFirst)) {
        // The file keeps what it has; the live session does not try again until the next one.
        m_rewriteFailed = true;
        addNote(QStringLiteral("The session record file cannot be rewritten: ") + m_store.path());
        return;
    }
    m_past.resize(kept);
    m_liveBytes = m_live ? sizeOf(*m_live) : 0;
    m_entryBytes = m_liveBytes;
    m_unlistedWriteInFile = m_live && m_live->lastUnlistedWrite ? m_live->lastUnlistedWrite->id : 0;
    notifyLater();
}

void SessionRecorder::addNote(const QString &note)
{
    if (m_notes.contains(note))
        return;
    m_notes.append(note);
    qCWarning(lcTunnel).noquote() << note;
    notifyLater();
}

void SessionRecorder::notifyLater()
{
    if (!m_notify.isActive())
        m_notify.start();
}

} // namespace kestrova
