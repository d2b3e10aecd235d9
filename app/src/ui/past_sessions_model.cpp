#include "ui/past_sessions_model.h"

#include "services/session_recorder.h"
#include "ui/screen_formatters.h"
#include "ui/session_record_model.h"

#include <QDir>
#include <QSaveFile>

namespace kestrova {

namespace {

// A session's changes beside it in the list; the rest are in its record.
constexpr int maxChangesShown = 3;

} // namespace

PastSessionsModel::PastSessionsModel(SessionRecorder *recorder, std::shared_ptr<AgentDialogs> dialogs, QObject *parent)
    : RowListModel(parent), m_recorder(recorder), m_dialogs(std::move(dialogs))
{
}

QHash<int, QByteArray> PastSessionsModel::roleNames() const
{
    return {{RecordIdRole, "recordId"}, {DateRole, "date"},   {EngineerRole, "engineer"},
            {DeviceRole, "device"},     {ModeRole, "mode"},   {WritesRole, "writes"},
            {ChangesRole, "changes"}};
}

void PastSessionsModel::open()
{
    if (!m_recorder)
        return;
    setSaveMessage({});
    refresh();
    if (!m_listener)
        m_listener = connect(m_recorder, &SessionRecorder::changed, this, &PastSessionsModel::refresh);
}

void PastSessionsModel::close()
{
    disconnect(m_listener);
    m_listener = {};
}

void PastSessionsModel::refresh()
{
    const bool wasEmpty = isEmpty();
    QList<PastSessionRow> rows;
    rows.reserve(m_recorder->pastSessions().size());
    for (const SessionRecord &record : m_recorder->pastSessions()) {
        const qint64 writes = record.writeCount();
        rows.append({record.recordId, formatDate(record.startedAt) + u' ' + formatTime(record.startedAt),
                     record.engineerLabel, record.device.isEmpty() ? QStringLiteral("No device") : record.device,
                     agentSessionModeLabel(record.mode),
                     writes == 1 ? QStringLiteral("1 write") : QStringLiteral("%1 writes").arg(writes),
                     acceptedChangesText(record, maxChangesShown)});
    }
    setRows(rows);
    if (wasEmpty != isEmpty())
        emit emptyChanged();
    const QString notice = m_recorder->notes().join(u'\n');
    if (notice != m_recordNotice) {
        m_recordNotice = notice;
        emit recordNoticeChanged();
    }
}

QVariant PastSessionsModel::roleValue(const PastSessionRow &row, int role) const
{
    switch (role) {
    case RecordIdRole: return row.recordId;
    case DateRole: return row.date;
    case EngineerRole: return row.engineer;
    case DeviceRole: return row.device;
    case ModeRole: return row.mode;
    case WritesRole: return row.writes;
    case ChangesRole: return row.changes;
    }
    return {};
}

void PastSessionsModel::saveAsText(qint64 recordId)
{
    saveRecord(recordId);
}

QCoro::Task<> PastSessionsModel::saveRecord(qint64 recordId)
{
    const QPointer<PastSessionsModel> self = this;
    const auto find = [self, recordId]() -> std::optional<SessionRecord> {
        if (!self || !self->m_recorder)
            return std::nullopt;
        for (const SessionRecord &record : self->m_recorder->pastSessions()) {
            if (record.recordId == recordId)
                return record;
        }
        return std::nullopt;
    };
    const std::optional<SessionRecord> record = find();
    if (!record)
        co_return;
    const QString suggested = QStringLiteral("kestrova-session-%1.txt")
                                  .arg(record->startedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd-HHmm")));
    const QString path = co_await m_dialogs->chooseSaveFile(QStringLiteral("Save session record"),
                                                            QDir::home().filePath(suggested));
    if (!self || path.isEmpty())
        co_return;
    const QString problem = saveTextFile(path, sessionRecordText(*record));
    self->setSaveMessage(problem.isEmpty() ? QStringLiteral("Saved to ") + QDir::toNativeSeparators(path) : problem);
}

void PastSessionsModel::setSaveMessage(const QString &message)
{
    if (message == m_saveMessage)
        return;
    m_saveMessage = message;
    emit saveMessageChanged();
}

QString saveTextFile(const QString &path, const QString &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        return QStringLiteral("Could not save to %1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
    return {};
}

} // namespace kestrova
