#include "ui/session_record_model.h"

#include "services/session_recorder.h"
#include "ui/screen_formatters.h"

#include <algorithm>

namespace kestrova {

namespace {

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
    QStringList lines;
    if (!record.reads.holding.isEmpty())
        lines.append(QStringLiteral("Holding registers ") + record.reads.holding.text());
    if (!record.reads.input.isEmpty())
        lines.append(QStringLiteral("Input registers ") + record.reads.input.text());
    if (record.writesNotListed > 0)
        lines.append(unlistedWritesText(record));
    return lines;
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
}

QHash<int, QByteArray> SessionRecordModel::roleNames() const
{
    return {{TimeRole, "time"}, {TargetRole, "target"}, {OutcomeRole, "outcome"}, {BlockedRole, "blocked"}};
}

QVariant SessionRecordModel::roleValue(const SessionWriteRow &row, int role) const
{
    switch (role) {
    case TimeRole: return row.time;
    case TargetRole: return row.target;
    case OutcomeRole: return row.outcome;
    case BlockedRole: return row.blocked;
    }
    return {};
}

void SessionRecordModel::showLive()
{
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
    refresh();
    if (!m_listener)
        m_listener = connect(m_recorder, &SessionRecorder::changed, this, &SessionRecordModel::refresh);
}

void SessionRecordModel::close()
{
    disconnect(m_listener);
    m_listener = {};
}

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
        m_recordId = m_recorder->pastSessions().constFirst().recordId;
        record = shownRecord();
    }
    if (!record)
        return;
    const bool wasEmpty = isEmpty();
    followRows(*record);
    const QString heading = sessionRecordHeading(*record);
    const QString sessionLine = sessionLineOf(*record);
    const QString summary = sessionRecordSummary(*record);
    const QStringList readLines = readLinesOf(*record);
    const bool changed = heading != m_heading || sessionLine != m_sessionLine || summary != m_summary
                         || readLines != m_readLines || wasEmpty != isEmpty();
    m_heading = heading;
    m_sessionLine = sessionLine;
    m_summary = summary;
    m_readLines = readLines;
    if (changed)
        emit recordChanged();
}

// Writes are only added, after the listed ones or as the newest not listed, and only outcomes
// change: comparing outcomes finds every row to update at a small cost per write.
void SessionRecordModel::followRows(const SessionRecord &record)
{
    const bool nameDevices = record.writesToSeveralDevices();
    if (m_rowsRecordId != record.recordId || m_rowsNameDevices != nameDevices
        || m_rowOutcomes.size() > record.writes.size()) {
        forgetRows();
        m_rowsRecordId = record.recordId;
        m_rowsNameDevices = nameDevices;
    }
    const qsizetype shown = m_rowOutcomes.size();
    const qsizetype listedFront = m_unlistedRow ? 1 : 0;
    for (qsizetype i = 0; i < shown; ++i) {
        const RecordedWrite &write = record.writes.at(i);
        if (write.outcome == m_rowOutcomes.at(i))
            continue;
        m_rowOutcomes[i] = write.outcome;
        setRow(listedFront + shown - 1 - i, rowOf(record, write));
    }
    QList<SessionWriteRow> added;
    for (qsizetype i = record.writes.size() - 1; i >= shown; --i) {
        added.append(rowOf(record, record.writes.at(i)));
        m_rowOutcomes.append(record.writes.at(i).outcome);
    }
    // Writes are listed until counting begins, so new listed rows never come below that one.
    std::reverse(m_rowOutcomes.begin() + shown, m_rowOutcomes.end());
    insertAtFront(added);
    if (record.lastUnlistedWrite && m_unlistedRow)
        setRow(0, rowOf(record, *record.lastUnlistedWrite));
    else if (record.lastUnlistedWrite)
        insertAtFront({rowOf(record, *record.lastUnlistedWrite)});
    m_unlistedRow = bool(record.lastUnlistedWrite);
}

void SessionRecordModel::forgetRows()
{
    setRows({});
    m_rowsRecordId.reset();
    m_rowOutcomes.clear();
    m_unlistedRow = false;
}

SessionWriteRow SessionRecordModel::rowOf(const SessionRecord &record, const RecordedWrite &write) const
{
    QString target = write.targetText();
    if (m_rowsNameDevices && !write.device.isEmpty())
        target += QStringLiteral(" on ") + write.device;
    if (record.lastUnlistedWrite && write.id == record.lastUnlistedWrite->id)
        target = QStringLiteral("Last of the writes not listed: ") + target;
    return {formatTime(write.time), target, write.outcomeText(), !write.reachedDevice()};
}

} // namespace kestrova
