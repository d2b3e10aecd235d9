/*
 * Feeds the session-record dialog from the recorder. showLive or showPast picks the record and
 * asks for the dialog, open fills the model and subscribes to the recorder, and each later change
 * runs refresh. That finds the record, lets followRows patch the rows or buildRows make them anew,
 * then stores the header texts and publishes them. Rows are displayed newest first, but their
 * positions are remembered counted from the oldest, so inserting at the front leaves the
 * remembered numbers valid.
 */
#include "ui/session_record_model.h"

#include "services/session_recorder.h"
#include "ui/screen_formatters.h"

#include <algorithm>

namespace kestrova {

namespace {

// The date is given for the start alone; a finished session adds the time of its end and the
// reason.
QString sessionLineOf(const SessionRecord &record)
{
    QString line = agentSessionModeLabel(record.currentMode()) + QStringLiteral(", ") + formatDate(record.startedAt)
                   + u' ' + formatTime(record.startedAt);
    if (record.endedAt)
        line += QStringLiteral(" to ") + formatTime(*record.endedAt) + QStringLiteral(", ")
                + sessionEndText(record.endReason);
    return line;
}

QStringList readLinesOf(const SessionRecord &record)
{
    // A line appears only for something that happened, so the list may be empty.
    QStringList lines;
    if (!record.reads.holding.isEmpty())
        lines.append(QStringLiteral("Holding registers ") + record.reads.holding.text());
    if (!record.reads.input.isEmpty())
        lines.append(QStringLiteral("Input registers ") + record.reads.input.text());
    if (record.writesNotListed > 0)
        lines.append(unlistedWritesText(record));
    if (record.tunnelEventsNotListed > 0)
        lines.append(tunnelsNotListedText(record));
    return lines;
}

// Counted without building them: what tells the rows that an event came.
qsizetype eventCountOf(const SessionRecord &record)
{
    // One mode change, two tunnel events and an end give 1 + 1 + 2 + 1 = 5. Writes are left out
    // because followRows handles them without a rebuild.
    return 1 + record.modeChanges.size() + record.tunnelEvents.size() + (record.endedAt ? 1 : 0);
}

} // namespace

QString sessionRecordHeading(const SessionRecord &record)
{
    if (record.device.isEmpty())
        return record.engineerLabel;
    return record.engineerLabel + QStringLiteral(" · ") + record.device;
}

SessionRecordModel::SessionRecordModel(SessionRecorder *recorder, QObject *parent)
    : RowListModel(parent), m_recorder(recorder)
{
    m_published.markPublished();
}

QHash<int, QByteArray> SessionRecordModel::roleNames() const
{
    return {{TimeRole, "time"},       {TargetRole, "target"},     {OutcomeRole, "outcome"},
            {BlockedRole, "blocked"}, {AcceptedRole, "accepted"}, {EventRole, "event"}};
}

QVariant SessionRecordModel::roleValue(const SessionWriteRow &row, int role) const
{
    // A role outside this list yields an invalid QVariant.
    switch (role) {
    case TimeRole: return row.time;
    case TargetRole: return row.target;
    case OutcomeRole: return row.outcome;
    case BlockedRole: return row.blocked;
    case AcceptedRole: return row.accepted;
    case EventRole: return row.event;
    }
    return {};
}

void SessionRecordModel::showLive()
{
    // No id stands for the live session. The rows stay untouched here; open fills them.
    m_recordId.reset();
    emit openRequested();
}

void SessionRecordModel::showPast(qint64 recordId)
{
    m_recordId = recordId;
    emit openRequested();
}

void SessionRecordModel::open()
{
    if (!m_recorder)
        return;
    // Another record may have been shown before: its rows go at once.
    forgetRows();
    // This runs before the listener exists on a first opening, so isOpen is still false and
    // refresh does not fall back to a finished session.
    refresh();
    // Opening twice without a close keeps the one connection, so a change runs refresh once.
    if (!m_listener)
        m_listener = connect(m_recorder, &SessionRecorder::changed, this, &SessionRecordModel::refresh);
}

void SessionRecordModel::close()
{
    disconnect(m_listener);
    // Clearing the handle makes isOpen false and lets the next open connect again. The rows remain
    // until then.
    m_listener = {};
}

// The pointer leads into the recorder's own data, so use it at once and do not keep it across a
// recorder change. The caller must have checked m_recorder.
const SessionRecord *SessionRecordModel::shownRecord() const
{
    if (!m_recordId) {
        const std::optional<SessionRecord> &live = m_recorder->liveSession();
        return live ? &*live : nullptr;
    }
    const QList<SessionRecord> &past = m_recorder->pastSessions();
    const auto found = std::find_if(past.begin(), past.end(),
                                    [this](const SessionRecord &record) { return record.recordId == *m_recordId; });
    return found != past.end() ? &*found : nullptr;
}

// A live session that ends stays on screen as it was last seen: it is then among the past ones.
void SessionRecordModel::refresh()
{
    if (!m_recorder)
        return;
    const SessionRecord *record = shownRecord();
    if (!record && !m_recordId && !m_recorder->pastSessions().isEmpty() && isOpen()) {
        // Storing the id pins the finished session, so a new live session does not take over the
        // open dialog.
        m_recordId = m_recorder->pastSessions().constFirst().recordId;
        record = shownRecord();
    }
    // With nothing to show, rows and texts stay as they were last seen.
    if (!record)
        return;
    followRows(*record);
    m_noWrites = record->writeCount() == 0;
    m_heading = sessionRecordHeading(*record);
    m_sessionLine = sessionLineOf(*record);
    m_summary = sessionRecordSummary(*record);
    m_readLines = readLinesOf(*record);
    // Published after all the fields are set, so a handler of one change signal reads the others
    // already updated.
    m_published.publish();
}

// Writes are only added, after the listed ones or as the newest not listed, and only outcomes
// change: comparing outcomes finds every row to update at a small cost per write.
void SessionRecordModel::followRows(const SessionRecord &record)
{
    const bool nameDevices = record.writesToSeveralDevices();
    // These changes can alter or reorder rows already shown: another record, device names
    // appearing in the targets, a new event, or fewer writes than are being followed.
    if (m_rowsRecordId != record.recordId || m_rowsNameDevices != nameDevices
        || m_rowsEvents != eventCountOf(record) || m_rowOutcomes.size() > record.writes.size()) {
        buildRows(record);
        return;
    }
    const qsizetype shown = m_rowOutcomes.size();
    for (qsizetype i = 0; i < shown; ++i) {
        const RecordedWrite &write = record.writes.at(i);
        if (write.outcome == m_rowOutcomes.at(i))
            continue;
        m_rowOutcomes[i] = write.outcome;
        setRow(rowAt(m_writeRows.at(i)), rowOf(record, write));
    }
    // Newest first, as the rows will stand: with 3 writes shown and 5 recorded, this holds writes
    // 4 and 3.
    QList<SessionWriteRow> added;
    for (qsizetype i = record.writes.size() - 1; i >= shown; --i)
        added.append(rowOf(record, record.writes.at(i)));
    // Positions are taken before the insertion changes the row count. With 6 rows, write 3 gets
    // position 6 and write 4 gets 7; once 8 rows exist, rowAt(7) is 0, the top.
    for (qsizetype i = shown; i < record.writes.size(); ++i) {
        m_rowOutcomes.append(record.writes.at(i).outcome);
        m_writeRows.append(rows().size() + (i - shown));
    }
    // Writes are listed until counting begins, so new listed rows never come above that one.
    insertAtFront(added);
    if (!record.lastUnlistedWrite)
        return;
    // The newest write not listed replaces the one before in its row while nothing came after it.
    if (m_unlistedRow && rowAt(*m_unlistedRow) != 0) {
        buildRows(record);
        return;
    }
    if (m_unlistedRow) {
        setRow(0, rowOf(record, *record.lastUnlistedWrite));
        return;
    }
    // The current row count is the position the next inserted row will have, so it is read before
    // inserting.
    m_unlistedRow = rows().size();
    insertAtFront({rowOf(record, *record.lastUnlistedWrite)});
}

// The whole timeline, oldest first while it is built.
void SessionRecordModel::buildRows(const SessionRecord &record)
{
    forgetRows();
    m_rowsRecordId = record.recordId;
    // Must be set before the first rowOf call, which reads it to decide whether targets name their
    // device.
    m_rowsNameDevices = record.writesToSeveralDevices();
    m_rowsEvents = eventCountOf(record);
    struct Entry {
        QDateTime time;
        SessionWriteRow row;
        // Null for an event. For a write it points into the record, which lets the loop below
        // recognise the unlisted write by its address.
        const RecordedWrite *write = nullptr;
    };
    QList<Entry> entries;
    const auto eventEntry = [](const SessionEvent &event) {
        return Entry{event.time, {formatTime(event.time), event.text, QString(), false, false, true}, nullptr};
    };
    // For an ended session the last of these is taken as the end; it skips the sort and is
    // appended afterwards.
    QList<SessionEvent> events = sessionEvents(record);
    // The end comes after every write, whatever the clock says.
    const std::optional<SessionEvent> end = record.endedAt ? std::optional(events.takeLast()) : std::nullopt;
    // Events go in first, then listed writes, then the unlisted one, and the sort keeps this order
    // where times are equal.
    for (const SessionEvent &event : events)
        entries.append(eventEntry(event));
    for (const RecordedWrite &write : record.writes)
        entries.append({write.time, rowOf(record, write), &write});
    if (record.lastUnlistedWrite)
        entries.append({record.lastUnlistedWrite->time, rowOf(record, *record.lastUnlistedWrite), &*record.lastUnlistedWrite});
    // Stable: events of one moment keep the order they happened in.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.time < b.time; });
    if (end)
        entries.append(eventEntry(*end));
    QList<SessionWriteRow> newestFirst;
    newestFirst.reserve(entries.size());
    // The index here counts from the oldest, matching rowAt: of 5 entries, index 1 ends up in row
    // 3 after the reversal below.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const RecordedWrite *write = entries.at(i).write;
        if (write && record.lastUnlistedWrite && write == &*record.lastUnlistedWrite) {
            m_unlistedRow = i;
        } else if (write) {
            m_rowOutcomes.append(write->outcome);
            m_writeRows.append(i);
        }
    }
    for (auto it = entries.crbegin(); it != entries.crend(); ++it)
        newestFirst.append(it->row);
    setRows(newestFirst);
}

void SessionRecordModel::forgetRows()
{
    setRows({});
    // An empty id equals no record's id, so the next followRows rebuilds.
    m_rowsRecordId.reset();
    m_rowOutcomes.clear();
    m_writeRows.clear();
    m_unlistedRow.reset();
}

SessionWriteRow SessionRecordModel::rowOf(const SessionRecord &record, const RecordedWrite &write) const
{
    QString target = write.targetText();
    if (m_rowsNameDevices && !write.device.isEmpty())
        target += QStringLiteral(" on ") + write.device;
    // Matched by id, so the label goes to this write alone and moves on when a newer one replaces
    // it.
    if (record.lastUnlistedWrite && write.id == record.lastUnlistedWrite->id)
        target = QStringLiteral("Last of the writes not listed: ") + target;
    return {formatTime(write.time), target, write.outcomeText(), !write.reachedDevice(),
            write.outcome == WriteOutcome::accepted, false};
}

} // namespace kestrova
