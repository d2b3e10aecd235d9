#pragma once

#include "models/session_record.h"
#include "ui/published_properties.h"
#include "ui/row_list_model.h"

#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

class SessionRecorder;

// A row of the timeline: a write, or what the customer agreed to and the tunnels did (`event`,
// without an outcome).
struct SessionWriteRow {
    QString time;
    QString target;
    QString outcome;
    bool blocked = false;
    bool accepted = false;
    bool event = false;

    bool operator==(const SessionWriteRow &) const = default;
};

// One session's record for the session-record dialog: its timeline newest first as rows (the
// approval, grants and revokes of write access, tunnels opened and closed, the writes with the
// newest of those not listed, and the end), and who, which device, the summary, the reads by range and what was
// only counted as properties. It shows the live session or a
// finished one; while the dialog is open it follows the recorder, so a live record grows on screen.
// Each property has its own change signal, emitted when the record shown changes it.
class SessionRecordModel : public RowListModel<SessionWriteRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the session record")
    Q_PROPERTY(QString heading READ heading NOTIFY headingChanged)
    Q_PROPERTY(QString sessionLine READ sessionLine NOTIFY sessionLineChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY summaryChanged)
    Q_PROPERTY(QStringList readLines READ readLines NOTIFY readLinesChanged)
    Q_PROPERTY(bool empty READ isEmpty NOTIFY emptyChanged)

public:
    enum Role { TimeRole = Qt::UserRole + 1, TargetRole, OutcomeRole, BlockedRole, AcceptedRole, EventRole };

    explicit SessionRecordModel(SessionRecorder *recorder, QObject *parent = nullptr);

    QHash<int, QByteArray> roleNames() const override;
    QString heading() const { return m_heading; }
    QString sessionLine() const { return m_sessionLine; }
    QString summary() const { return m_summary; }
    QStringList readLines() const { return m_readLines; }
    // No write in the record (its timeline still has the approval).
    bool isEmpty() const { return m_noWrites; }
    bool isOpen() const { return bool(m_listener); }

    // Picks the record to show and asks the window for the dialog: the live session's, or the
    // finished session `recordId`.
    Q_INVOKABLE void showLive();
    Q_INVOKABLE void showPast(qint64 recordId);
    // The dialog opened (fills the model and follows the recorder) or closed (stops following).
    Q_INVOKABLE void open();
    Q_INVOKABLE void close();

signals:
    void headingChanged();
    void sessionLineChanged();
    void summaryChanged();
    void readLinesChanged();
    void emptyChanged();
    void openRequested();

protected:
    QVariant roleValue(const SessionWriteRow &row, int role) const override;

private:
    const SessionRecord *shownRecord() const;
    void refresh();
    void followRows(const SessionRecord &record);
    void buildRows(const SessionRecord &record);
    void forgetRows();
    SessionWriteRow rowOf(const SessionRecord &record, const RecordedWrite &write) const;
    // Where a row counted from the oldest is now.
    qsizetype rowAt(qsizetype fromOldest) const { return rows().size() - 1 - fromOldest; }

    QPointer<SessionRecorder> m_recorder;
    // The finished session shown; none: the live one.
    std::optional<qint64> m_recordId;
    QMetaObject::Connection m_listener;
    QString m_heading;
    QString m_sessionLine;
    QString m_summary;
    QStringList m_readLines;
    bool m_noWrites = true;
    // What the rows show: whose record, whether they name devices, how many events, each listed
    // write's outcome and row counted from the oldest (oldest write first), and the newest write
    // not listed's row. A new write or answer is followed by inserting and updating rows; only a
    // new event, which comes a few times a session, builds the list again.
    std::optional<qint64> m_rowsRecordId;
    bool m_rowsNameDevices = false;
    qsizetype m_rowsEvents = 0;
    QList<WriteOutcome> m_rowOutcomes;
    QList<qsizetype> m_writeRows;
    std::optional<qsizetype> m_unlistedRow;
    PublishedProperties m_published{this};
};

// "Ada Lovelace · Hybrid Gen 3 SA1234 (192.168.1.20:8899)": the engineer, and the device once a
// tunnel reached one.
QString sessionRecordHeading(const SessionRecord &record);

} // namespace kestrova
