#pragma once

#include "ui/agent_dialogs.h"
#include "ui/row_list_model.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>

namespace kestrova {

class SessionRecorder;

struct PastSessionRow {
    qint64 recordId = 0;
    QString date;
    QString engineer;
    QString device;
    QString mode;
    QString writes;
    // The changes the device took, a line each ("" for none).
    QString changes;
    QString duration;

    // Device, mode, changes and duration (when known), and the line they make.
    QStringList detailParts() const;
    bool operator==(const PastSessionRow &) const = default;
};

// The finished sessions, newest first, for the past-sessions dialog, which follows the recorder
// while it is open, with what went wrong with the record's file; and the saving of one session's
// record as a text file the customer chooses.
class PastSessionsModel : public RowListModel<PastSessionRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the past sessions")
    Q_PROPERTY(bool empty READ isEmpty NOTIFY emptyChanged)
    Q_PROPERTY(QString saveMessage READ saveMessage NOTIFY saveMessageChanged)
    Q_PROPERTY(QString recordNotice READ recordNotice NOTIFY recordNoticeChanged)

public:
    enum Role { RecordIdRole = Qt::UserRole + 1, DateRole, EngineerRole, DeviceRole, ModeRole, WritesRole, ChangesRole,
                DurationRole, DetailPartsRole, DetailsRole };

    PastSessionsModel(SessionRecorder *recorder, std::shared_ptr<AgentDialogs> dialogs, QObject *parent = nullptr);

    QHash<int, QByteArray> roleNames() const override;
    bool isEmpty() const { return rows().isEmpty(); }
    // The outcome of the last save: "Saved to …" or what went wrong ("" before any).
    QString saveMessage() const { return m_saveMessage; }
    // What the recorder noted of its file (lines skipped as damaged, a file it cannot read or
    // write), a line each; "" when all is well. A record that is not kept, or not whole, is told
    // to the customer, not only to the diagnostics.
    QString recordNotice() const { return m_recordNotice; }

    Q_INVOKABLE void open();
    Q_INVOKABLE void close();
    // Asks where to save the record of `recordId`, then writes it there as UTF-8 text.
    Q_INVOKABLE void saveAsText(qint64 recordId);
    QCoro::Task<> saveRecord(qint64 recordId);

signals:
    void emptyChanged();
    void saveMessageChanged();
    void recordNoticeChanged();

protected:
    QVariant roleValue(const PastSessionRow &row, int role) const override;

private:
    void refresh();
    void setSaveMessage(const QString &message);

    QPointer<SessionRecorder> m_recorder;
    std::shared_ptr<AgentDialogs> m_dialogs;
    QMetaObject::Connection m_listener;
    QString m_saveMessage;
    QString m_recordNotice;
};

struct SessionRecord;

// What became of the engineer's changes, each outcome told apart: "1 change blocked",
// "2 changes made, 1 change refused by the inverter", or "No changes".
QString pastSessionChangesText(const SessionRecord &record);
// How long a session ran: "under a minute", "12 min", "1 h 5 min"; "" while it has not ended.
QString sessionDurationText(const QDateTime &startedAt, const std::optional<QDateTime> &endedAt);

// Writes `text` to `path` as UTF-8, whole or not at all; answers what went wrong ("" when written).
QString saveTextFile(const QString &path, const QString &text);

} // namespace kestrova
