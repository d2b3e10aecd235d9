/*
 * Lists a recorder's past sessions as preformatted text rows and saves a chosen one as a text
 * file. open fills the rows and follows the recorder's changed signal until close; refresh
 * rebuilds both the rows and the notice from the recorder. Saving is a coroutine that waits for
 * the file dialog, then writes through saveTextFile and puts the outcome in the save message. The
 * free functions word the counts and the duration that a row shows.
 */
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

QStringList PastSessionRow::detailParts() const
{
    QStringList parts{device, mode, writes};
    // sessionDurationText answers "" for a session without a known end; leaving it out keeps a
    // stray separator off the end of the details line.
    if (!duration.isEmpty())
        parts.append(duration);
    return parts;
}

PastSessionsModel::PastSessionsModel(SessionRecorder *recorder, std::shared_ptr<AgentDialogs> dialogs, QObject *parent)
    : RowListModel(parent), m_recorder(recorder), m_dialogs(std::move(dialogs))
{
}

QHash<int, QByteArray> PastSessionsModel::roleNames() const
{
    return {{RecordIdRole, "recordId"}, {DateRole, "date"}, {EngineerRole, "engineer"}, {DeviceRole, "device"},
            {ModeRole, "mode"},         {WritesRole, "writes"}, {ChangesRole, "changes"}, {DurationRole, "duration"},
            {DetailPartsRole, "detailParts"}, {DetailsRole, "details"}};
}

void PastSessionsModel::open()
{
    if (!m_recorder)
        return;
    setSaveMessage({});
    refresh();
    // Connected once, however often open is called before close.
    if (!m_listener)
        m_listener = connect(m_recorder, &SessionRecorder::changed, this, &PastSessionsModel::refresh);
}

void PastSessionsModel::close()
{
    disconnect(m_listener);
    m_listener = {};
}

// Relies on m_recorder being set: open checks it first, and after that only the recorder's own
// signal leads here.
void PastSessionsModel::refresh()
{
    const bool wasEmpty = isEmpty();
    QList<PastSessionRow> rows;
    rows.reserve(m_recorder->pastSessions().size());
    for (const SessionRecord &record : m_recorder->pastSessions()) {
        // The values must follow the field order of PastSessionRow; nearly all are strings, so a
        // swapped pair would still compile and show up under the wrong role.
        rows.append({record.recordId, formatDate(record.startedAt) + u' ' + formatTime(record.startedAt),
                     record.engineerLabel, record.device.isEmpty() ? QStringLiteral("No device") : record.device,
                     agentSessionModeLabel(record.mode), pastSessionChangesText(record),
                     acceptedChangesText(record, maxChangesShown),
                     sessionDurationText(record.startedAt, record.endedAt)});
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
    case DurationRole: return row.duration;
    case DetailPartsRole: return row.detailParts();
    case DetailsRole: return row.detailParts().join(QStringLiteral(" \u00B7 "));
    }
    return {};
}

void PastSessionsModel::saveAsText(qint64 recordId)
{
    // The task is not awaited: a QCoro task starts at once and carries on after its handle is
    // dropped, so QML gets a plain call that returns while the dialog is still open.
    saveRecord(recordId);
}

QCoro::Task<> PastSessionsModel::saveRecord(qint64 recordId)
{
    // The model can be destroyed while the dialog is open, so after the co_await only this pointer
    // tells whether members may still be touched.
    const QPointer<PastSessionsModel> self = this;
    // Answers a copy, so the text saved is the record as it stood when the save was asked for,
    // whatever happens to the recorder's list meanwhile.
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
    // An id that is not in the list ends the save without a dialog or a message.
    if (!record)
        co_return;
    // Named by the local start time down to the minute, without the colon that Windows file names
    // do not allow.
    const QString suggested = QStringLiteral("kestrova-session-%1.txt")
                                  .arg(record->startedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd-HHmm")));
    const QString path = co_await m_dialogs->chooseSaveFile(QStringLiteral("Save session record"),
                                                            QDir::home().filePath(suggested));
    // For an empty path nothing is written, and the message of an earlier save stays.
    if (!self || path.isEmpty())
        co_return;
    const QString problem = saveTextFile(path, sessionRecordText(*record));
    self->setSaveMessage(problem.isEmpty() ? QStringLiteral("Saved to ") + QDir::toNativeSeparators(path) : problem);
}

void PastSessionsModel::setSaveMessage(const QString &message)
{
    // Two successful saves to the same path give the same text, so the second emits no signal.
    if (message == m_saveMessage)
        return;
    m_saveMessage = message;
    emit saveMessageChanged();
}

namespace {

QString changesText(qint64 count, const char *what)
{
    return QStringLiteral("%1 %2 %3").arg(count).arg(count == 1 ? QStringLiteral("change") : QStringLiteral("changes")).arg(QLatin1StringView(what));
}

} // namespace

// "Write" reads as if something was written; each outcome is named for what it did to the inverter.
QString pastSessionChangesText(const SessionRecord &record)
{
    qint64 made = 0, refused = 0, unanswered = 0, adapter = 0;
    const auto count = [&](const RecordedWrite &write) {
        // With no default case, a compiler that checks enum switches can point out an outcome
        // added later.
        switch (write.outcome) {
        case WriteOutcome::accepted: ++made; break;
        case WriteOutcome::rejected: ++refused; break;
        // A finished session's write still awaited was never answered.
        case WriteOutcome::pending:
        case WriteOutcome::unanswered: ++unanswered; break;
        case WriteOutcome::sent: ++adapter; break;
        // Not counted here, because the number of blocked writes comes from blockedWriteCount
        // below.
        case WriteOutcome::blocked: break;
        }
    };
    for (const RecordedWrite &write : record.writes)
        count(write);
    const qint64 blocked = record.blockedWriteCount();
    // Of the writes past the listed ones only the blocked are counted apart.
    const qint64 unlistedSent = record.writesNotListed - record.blockedNotListed;
    QStringList parts;
    const auto add = [&parts](qint64 n, const char *what) {
        // Outcomes that did not occur are left out; if none did, parts stays empty and the answer
        // is "No changes".
        if (n > 0)
            parts.append(changesText(n, what));
    };
    add(blocked, "blocked");
    add(made, "made");
    add(refused, "refused by the inverter");
    add(unanswered, "not answered");
    // With 10 writes not listed, 4 of them blocked, this adds "6 changes sent, outcome not kept".
    add(unlistedSent, "sent, outcome not kept");
    // Worded apart from the others because these are called commands, not changes: "1 command to
    // the data adapter".
    if (adapter > 0)
        parts.append(QStringLiteral("%1 %2 to the data adapter").arg(adapter).arg(adapter == 1 ? QStringLiteral("command") : QStringLiteral("commands")));
    return parts.isEmpty() ? QStringLiteral("No changes") : parts.join(QStringLiteral(", "));
}

QString sessionDurationText(const QDateTime &startedAt, const std::optional<QDateTime> &endedAt)
{
    if (!endedAt || !startedAt.isValid() || !endedAt->isValid())
        return {};
    // An end before the start, as after the clock was set back, counts as zero. Part minutes are
    // dropped: 119 seconds is 1 minute.
    const qint64 minutes = std::max<qint64>(0, startedAt.secsTo(*endedAt)) / 60;
    if (minutes == 0)
        return QStringLiteral("under a minute");
    if (minutes < 60)
        return QStringLiteral("%1 min").arg(minutes);
    // 120 minutes gives "2 h", 125 gives "2 h 5 min".
    return minutes % 60 == 0 ? QStringLiteral("%1 h").arg(minutes / 60)
                             : QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
}

QString saveTextFile(const QString &path, const QString &text)
{
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failure
    // leaves an existing file as it was. The chain stops at the first step that fails, and
    // errorString then describes that step.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        return QStringLiteral("Could not save to %1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
    return {};
}

} // namespace kestrova
