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

QStringList readLinesOf(const RecordedReads &reads)
{
    QStringList lines;
    if (!reads.holding.isEmpty())
        lines.append(QStringLiteral("Holding registers ") + reads.holding.text());
    if (!reads.input.isEmpty())
        lines.append(QStringLiteral("Input registers ") + reads.input.text());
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
    setRows({});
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
    QList<SessionWriteRow> rows;
    rows.reserve(record->writes.size());
    for (auto write = record->writes.crbegin(); write != record->writes.crend(); ++write)
        rows.append({formatTime(write->time), write->targetText(), write->outcomeText(), !write->reachedDevice()});
    const QString heading = sessionRecordHeading(*record);
    const QString sessionLine = sessionLineOf(*record);
    const QString summary = sessionRecordSummary(*record);
    const QStringList readLines = readLinesOf(record->reads);
    const bool changed = heading != m_heading || sessionLine != m_sessionLine || summary != m_summary
                         || readLines != m_readLines || rows.isEmpty() != isEmpty();
    m_heading = heading;
    m_sessionLine = sessionLine;
    m_summary = summary;
    m_readLines = readLines;
    setRows(rows);
    if (changed)
        emit recordChanged();
}

} // namespace kestrova
