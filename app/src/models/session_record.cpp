/*
 * Turns a session's record into text for a person, and keeps the ranges of registers read sorted
 * and merged. targetText() and outcomeText() word a single write, sessionEvents() words the
 * approval, mode changes, tunnels and end, and sessionRecordText() joins both in time order, then
 * adds lines for what was only counted. The text functions read the record without changing it.
 * registersText() and settingsText() dereference firstRegister, so they may be called only for a
 * write that has one; targetText() checks this before it calls them.
 */
#include "models/session_record.h"

#include "models/holding_register_table.h"

#include <algorithm>

namespace kestrova {

namespace {

// text is the fixed word that goes into the record and is compared when read back; customerText is
// only shown.
struct EndReasonTexts {
    SessionEndReason reason;
    QLatin1StringView text;
    const char *customerText;
};

// Needs a row for each SessionEndReason: without one, sessionEndReasonText() would return an empty
// string for it.
constexpr EndReasonTexts endReasonTexts[] = {
    {SessionEndReason::endedByCustomer, QLatin1StringView("ended_by_customer"), "ended by the customer"},
    {SessionEndReason::endedByBroker, QLatin1StringView("session_ended_by_broker"), "ended by the engineer"},
    {SessionEndReason::agentDisconnect, QLatin1StringView("agent_disconnect"), "the connection to the broker ended"},
    {SessionEndReason::agentStopped, QLatin1StringView("agent_stopped"), "the agent stopped"},
    {SessionEndReason::replaced, QLatin1StringView("replaced"), "a new session replaced it"},
};

QString timeText(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString rangeText(const RegisterRange &range)
{
    return range.first == range.last ? QString::number(range.first)
                                     : QStringLiteral("%1-%2").arg(range.first).arg(range.last);
}

QString countText(qint64 count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1StringView(count == 1 ? one : many));
}

QString outsideFramesText(const SessionRecord &record)
{
    return countText(record.bytesOutsideFrames, "byte", "bytes") + QStringLiteral(" outside any frame reached the device");
}

// "register 20 = 1", "registers 100-102 = 1, 2, 3", "registers 0-126 = 0, 1, ... and 111 more": a
// write that names its first register.
QString registersText(const RecordedWrite &write)
{
    QStringList numbers;
    for (const quint16 value : write.values)
        numbers.append(QString::number(value));
    // A write with no kept values gets no " = ", and so reads just "register 20".
    QString valuesText = numbers.isEmpty() ? QString() : QStringLiteral(" = ") + numbers.join(QStringLiteral(", "));
    if (write.moreValues > 0)
        valuesText += QStringLiteral(" and %1 more").arg(write.moreValues);
    // Values that were only counted still widen the range: 16 kept and 111 more from register 0
    // make 127 registers, 0-126.
    const int count = int(write.values.size()) + write.moreValues;
    if (count <= 1)
        return QStringLiteral("register %1%2").arg(*write.firstRegister).arg(valuesText);
    return QStringLiteral("registers %1%2").arg(rangeText({*write.firstRegister, *write.firstRegister + count - 1}), valuesText);
}

// "Charge target SOC: 100 % → 90 %; register 600 = 3": each register in the table's words, when
// the table names any of them; none otherwise.
std::optional<QString> settingsText(const RecordedWrite &write)
{
    const HoldingRegisterTable &table = HoldingRegisterTable::shipped();
    QStringList parts;
    bool named = false;
    for (qsizetype i = 0; i < write.values.size(); ++i) {
        const int number = *write.firstRegister + int(i);
        const quint16 value = write.values.at(i);
        const HoldingRegister *entry = table.find(number);
        // A register the table lacks still gets its part, so a mixed write shows each kept value.
        // If no register is named, the caller falls back to registersText().
        if (!entry) {
            parts.append(QStringLiteral("register %1 = %2").arg(number).arg(value));
            continue;
        }
        named = true;
        // value() gives an empty optional when previous is shorter than values or empty; the part
        // then has no arrow.
        const std::optional<quint16> before = write.previous.value(i);
        parts.append(entry->label + QStringLiteral(": ")
                     + (before ? entry->valueText(*before) + QStringLiteral(" → ") : QString()) + entry->valueText(value));
    }
    if (!named)
        return std::nullopt;
    QString text = parts.join(QStringLiteral("; "));
    if (write.moreValues > 0)
        text += QStringLiteral(" and %1 more").arg(write.moreValues);
    return text;
}

// Stable: events of one moment keep the order they happened in.
void sortByTime(QList<SessionEvent> &events)
{
    std::stable_sort(events.begin(), events.end(), [](const SessionEvent &a, const SessionEvent &b) { return a.time < b.time; });
}

} // namespace

QString tunnelsNotListedText(const SessionRecord &record)
{
    return QStringLiteral("%1 more tunnel openings and closings, not listed").arg(record.tunnelEventsNotListed);
}

bool RegisterRanges::add(int first, int count)
{
    if (count <= 0)
        return false;
    // Both ends are inclusive: 60 registers from 60 make 60-119.
    RegisterRange added{first, first + count - 1};
    // The first range that ends at or after the register before the new one: the only ones the
    // new range can fall in, overlap or touch start here.
    auto at = std::lower_bound(m_ranges.begin(), m_ranges.end(), added,
                               [](const RegisterRange &range, const RegisterRange &value) {
                                   // The + 1 makes neighbours count as touching: with 0-59 held
                                   // and 60-119 added, 60 < 60 is false, so the search stops at
                                   // 0-59 and the two can merge. The binary search needs the list
                                   // sorted and free of overlaps, which the steps below preserve.
                                   return range.last + 1 < value.first;
                               });
    // The common case: the same block read again.
    if (at != m_ranges.end() && at->first <= added.first && added.last <= at->last)
        return false;
    // Ranges that overlap or touch the new one are folded into it.
    auto end = at;
    // added grows with each range it takes in. With 0-9 and 20-29 held, adding 10-19 gives first
    // 0-19, then 0-29, and one range replaces both.
    while (end != m_ranges.end() && end->first <= added.last + 1) {
        added = {std::min(added.first, end->first), std::max(added.last, end->last)};
        ++end;
    }
    // erase() returns the place after the removed ranges, which is where the merged one belongs in
    // the order. If nothing was folded in, at equals end, nothing is removed, and the new range
    // goes in before the next higher one.
    at = m_ranges.erase(at, end);
    m_ranges.insert(at, added);
    return true;
}

QString RegisterRanges::text() const
{
    QStringList parts;
    for (const RegisterRange &range : listed())
        parts.append(rangeText(range));
    QString text = parts.join(QStringLiteral(", "));
    // Two sources add up here: 70 ranges held, with 64 listed, and 3 that a loaded record only
    // counted give "and 9 more".
    if (const qint64 unlisted = unlistedCount(); unlisted > 0)
        text += QStringLiteral(" and %1 more").arg(unlisted);
    return text;
}

QString RecordedReads::rangesText() const
{
    QStringList parts;
    if (!holding.isEmpty())
        parts.append(QStringLiteral("holding ") + holding.text());
    if (!input.isEmpty())
        parts.append(QStringLiteral("input ") + input.text());
    return parts.join(QStringLiteral(", "));
}

QString writeOutcomeName(WriteOutcome outcome)
{
    // With no default case, the compiler can warn when an enumerator has no name here.
    switch (outcome) {
    case WriteOutcome::pending: return QStringLiteral("pending");
    case WriteOutcome::accepted: return QStringLiteral("accepted");
    case WriteOutcome::rejected: return QStringLiteral("rejected");
    case WriteOutcome::unanswered: return QStringLiteral("unanswered");
    case WriteOutcome::blocked: return QStringLiteral("blocked");
    case WriteOutcome::sent: return QStringLiteral("sent");
    }
    return {};
}

std::optional<WriteOutcome> writeOutcomeFromName(const QString &name)
{
    // Searches through writeOutcomeName(), so the names stand in one place. A new outcome must
    // join this list too, or its name will not read back.
    for (const WriteOutcome outcome : {WriteOutcome::pending, WriteOutcome::accepted, WriteOutcome::rejected,
                                       WriteOutcome::unanswered, WriteOutcome::blocked, WriteOutcome::sent}) {
        if (writeOutcomeName(outcome) == name)
            return outcome;
    }
    return std::nullopt;
}

QString RecordedWrite::targetText() const
{
    if (adapterCommand)
        return QStringLiteral("adapter command %1").arg(function);
    // Tested before the plain cases, so a malformed request is always marked as such and shows raw
    // numbers, never the table's labels.
    if (malformed) {
        const QString request = QStringLiteral("malformed request, function %1").arg(function);
        return firstRegister ? request + QStringLiteral(": ") + registersText(*this) : request;
    }
    if (!firstRegister)
        return QStringLiteral("function %1").arg(function);
    // firstRegister is set from here on. value_or() evaluates its argument either way, so
    // registersText() runs even when its result is not used.
    return settingsText(*this).value_or(registersText(*this));
}

QString RecordedWrite::outcomeText() const
{
    switch (outcome) {
    case WriteOutcome::pending: return QStringLiteral("awaiting the device's answer");
    case WriteOutcome::accepted: return QStringLiteral("accepted");
    case WriteOutcome::rejected:
        // Two hexadecimal digits, padded with a zero: exception 2 reads "02" and 11 reads "0b".
        return exceptionCode ? QStringLiteral("rejected by the device (exception %1)")
                                   .arg(*exceptionCode, 2, 16, QLatin1Char('0'))
                             : QStringLiteral("rejected by the device");
    case WriteOutcome::unanswered: return QStringLiteral("unanswered");
    case WriteOutcome::blocked: return QStringLiteral("blocked (read-only)");
    case WriteOutcome::sent: return QStringLiteral("sent to the adapter");
    }
    return {};
}

// lastUnlistedWrite is not looked at: as a write past the list, it belongs to blockedNotListed
// already.
qint64 SessionRecord::blockedWriteCount() const
{
    return blockedNotListed
           + std::count_if(writes.cbegin(), writes.cend(),
                           [](const RecordedWrite &write) { return write.outcome == WriteOutcome::blocked; });
}

// The pointer leads into the record itself, so the caller can update the write through it. It
// holds only until writes or lastUnlistedWrite is next changed in a way that moves or replaces the
// entry. An unlisted write older than the last one gives null.
RecordedWrite *SessionRecord::findWrite(int id)
{
    if (lastUnlistedWrite && lastUnlistedWrite->id == id)
        return &*lastUnlistedWrite;
    // Ids grow with each write: a binary search finds it among thousands.
    const auto it = std::lower_bound(writes.begin(), writes.end(), id,
                                     [](const RecordedWrite &write, int wanted) { return write.id < wanted; });
    return it != writes.end() && it->id == id ? &*it : nullptr;
}

// Asked at each change of the record on screen: a comparison per write, no list of devices.
bool SessionRecord::writesToSeveralDevices() const
{
    const QString *first = nullptr;
    // any_of() copies the lambda, but first is captured by reference, so all three scans compare
    // with the same device. The first device met sets it and therefore does not differ; with no
    // writes the answer is false. An empty device name counts as a device of its own.
    const auto differs = [&first](const QString &device) {
        if (!first)
            first = &device;
        return device != *first;
    };
    return std::any_of(unlistedWriteDevices.cbegin(), unlistedWriteDevices.cend(), differs)
           || (lastUnlistedWrite && differs(lastUnlistedWrite->device))
           || std::any_of(writes.cbegin(), writes.cend(), [&differs](const RecordedWrite &write) { return differs(write.device); });
}

QString sessionRecordSummary(const SessionRecord &record)
{
    QString text = countText(record.reads.count, "read", "reads") + QStringLiteral(" · ")
                   + countText(record.writeCount(), "write", "writes");
    if (const qint64 blocked = record.blockedWriteCount(); blocked > 0)
        text += QStringLiteral(" (%1 blocked)").arg(blocked);
    if (record.bytesOutsideFrames > 0)
        text += QStringLiteral(" · ") + outsideFramesText(record);
    return text;
}

QString unlistedWritesText(const SessionRecord &record)
{
    QString text = QStringLiteral("%1 more writes, not listed").arg(record.writesNotListed);
    QStringList details;
    if (record.blockedNotListed > 0)
        details.append(QStringLiteral("%1 blocked").arg(record.blockedNotListed));
    if (record.bytesNotListed > 0)
        details.append(countText(record.bytesNotListed, "byte", "bytes"));
    if (!details.isEmpty())
        text += QStringLiteral(" (") + details.join(QStringLiteral(", ")) + u')';
    // Follows the same rule by which sessionRecordText() names a device on each write: only when
    // the record's writes went to more than one.
    if (record.writesToSeveralDevices() && !record.unlistedWriteDevices.isEmpty())
        text += QStringLiteral(", to ") + record.unlistedWriteDevices.join(QStringLiteral(" and "));
    return text;
}

QString acceptedChangesText(const SessionRecord &record, int listed)
{
    QStringList lines;
    qint64 more = 0;
    // The outcome is tested before anything is counted, so both the limit and the rest concern
    // accepted writes only: five of them with a limit of 3 give three lines and "and 2 more
    // changes". A limit of 0 leaves just the closing line.
    const auto add = [&](const RecordedWrite &write) {
        if (write.outcome != WriteOutcome::accepted)
            return;
        if (lines.size() < listed)
            lines.append(write.targetText());
        else
            ++more;
    };
    for (const RecordedWrite &write : record.writes)
        add(write);
    // Comes last because it is newer than the listed ones. For the other unlisted writes the
    // record does not say how many were accepted, so they are not part of the count.
    if (record.lastUnlistedWrite)
        add(*record.lastUnlistedWrite);
    if (more > 0)
        lines.append(countText(more, "more change", "more changes").prepend(QStringLiteral("and ")));
    return lines.join(u'\n');
}

QString sessionEndReasonText(SessionEndReason reason)
{
    for (const EndReasonTexts &texts : endReasonTexts)
        if (texts.reason == reason)
            return texts.text;
    return {}; // every reason is in the table
}

QString sessionEndText(const QString &endReason)
{
    for (const EndReasonTexts &texts : endReasonTexts)
        if (endReason == texts.text)
            return QString::fromLatin1(texts.customerText);
    return endReason;
}

QList<SessionEvent> sessionEvents(const SessionRecord &record)
{
    QList<SessionEvent> events;
    // Uses the mode at approval, not currentMode(), since later changes get events of their own.
    // Being first in the list, it stays ahead of events with the same time through the stable
    // sort.
    events.append({record.startedAt, QStringLiteral("Session approved for %1, %2")
                                         .arg(record.engineerLabel, record.mode == AgentSessionMode::control
                                                                        ? QStringLiteral("with write access")
                                                                        : QStringLiteral("read-only"))});
    for (const RecordedModeChange &change : record.modeChanges)
        events.append({change.time, change.mode == AgentSessionMode::control ? QStringLiteral("Write access granted")
                                                                             : QStringLiteral("Write access revoked")});
    for (const RecordedTunnelEvent &tunnel : record.tunnelEvents)
        events.append({tunnel.time, tunnel.opened ? QStringLiteral("Tunnel opened to ") + tunnel.device
                                                  : QStringLiteral("Tunnel to %1 closed").arg(tunnel.device)});
    // The end must be added after the sort: a clock set back during the session could otherwise
    // move it up, and sessionRecordText() takes the last element to be the end.
    sortByTime(events);
    if (record.endedAt)
        events.append({*record.endedAt, QStringLiteral("Session ended: ") + sessionEndText(record.endReason)});
    return events;
}

QString sessionRecordText(const SessionRecord &record)
{
    QList<SessionEvent> lines = sessionEvents(record);
    // The end comes after every write, whatever the clock says.
    const std::optional<SessionEvent> end = record.endedAt ? std::optional(lines.takeLast()) : std::nullopt;
    const bool nameDevices = record.writesToSeveralDevices();
    const auto writeLine = [nameDevices](const RecordedWrite &write) {
        const QString device = nameDevices && !write.device.isEmpty() ? QStringLiteral(" on ") + write.device : QString();
        // One arg() call places all three texts at once, so a "%3" inside a device name stays as
        // it is; chained calls would replace it.
        return QStringLiteral("Write %1%2 — %3").arg(write.targetText(), device, write.outcomeText());
    };
    // Added behind the events, so that a write with the same time as a mode change or a tunnel
    // opening is listed after it.
    for (const RecordedWrite &write : record.writes)
        lines.append({write.time, writeLine(write)});
    sortByTime(lines);
    if (end)
        lines.append(*end);

    QStringList text;
    text.append(QStringLiteral("Session record: %1, device %2")
                    .arg(record.engineerLabel, record.device.isEmpty() ? QStringLiteral("none") : record.device));
    for (const SessionEvent &line : lines)
        text.append(timeText(line.time) + QStringLiteral("  ") + line.text);
    // What follows is counted rather than timed, so it stands after the time-ordered lines. The
    // last unlisted write is shown here with its own time, because it is the only one of them kept
    // in full.
    if (record.writesNotListed > 0) {
        text.append(unlistedWritesText(record));
        if (record.lastUnlistedWrite)
            text.append(timeText(record.lastUnlistedWrite->time) + QStringLiteral("  The last of them: ")
                        + writeLine(*record.lastUnlistedWrite));
    }
    if (record.tunnelEventsNotListed > 0)
        text.append(tunnelsNotListedText(record));
    if (record.unmatchedAnswers > 0)
        text.append(countText(record.unmatchedAnswers, "answer", "answers") + QStringLiteral(" of the device matched no write"));
    if (record.bytesOutsideFrames > 0)
        text.append(outsideFramesText(record));
    const QString ranges = record.reads.rangesText();
    // Written even when nothing was read, as "Reads: 0"; the brackets appear only with ranges to
    // put in them.
    text.append(QStringLiteral("Reads: %1%2").arg(record.reads.count).arg(ranges.isEmpty() ? QString() : QStringLiteral(" (") + ranges + QLatin1Char(')')));
    return text.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace kestrova
