/*
 * Mirrors the broker client's log entries into list rows while a dialog is open, and can copy them
 * as text. open refills the rows and connects to the client's changed signal, each signal runs
 * refresh again, and close drops the connection. Copying reads the client's list directly, so it
 * does not depend on the model being open.
 */
#include "ui/event_log_model.h"

#include "services/broker_agent_client.h"
#include "ui/screen_formatters.h"

#include <QClipboard>
#include <QGuiApplication>

namespace kestrova {

EventLogModel::EventLogModel(BrokerAgentClient *broker, QObject *parent, ClipboardWriter clipboard)
    : RowListModel(parent),
      m_broker(broker),
      m_clipboard(clipboard ? std::move(clipboard) : ClipboardWriter([](const QString &text) {
          if (qGuiApp)
              QGuiApplication::clipboard()->setText(text);
      }))
{
}

QString EventLogModel::shownMessage(const QString &message, int repeats)
{
    // arg fills in the suffix alone, so a "%1" inside the message itself stays as it is.
    return repeats > 1 ? message + QStringLiteral(" (\u00D7%1)").arg(repeats) : message;
}

QHash<int, QByteArray> EventLogModel::roleNames() const
{
    return {{TimeRole, "time"}, {MessageRole, "message"}};
}

void EventLogModel::open()
{
    if (!m_broker)
        return;
    // Each opening starts from the client's list as it is now, scrolled to the newest.
    refresh(true);
    if (!m_copyMessage.isEmpty()) {
        m_copyMessage.clear();
        emit copyMessageChanged();
    }
    // Opening again without a close refills the rows but must not connect twice, or each change
    // would run refresh twice.
    if (!m_listener)
        m_listener = connect(m_broker, &BrokerAgentClient::changed, this, [this] { refresh(false); });
}

void EventLogModel::close()
{
    disconnect(m_listener);
    m_listener = {};
}

void EventLogModel::refresh(bool restart)
{
    if (!m_broker)
        return;
    // Taken before a restart clears the rows, so going from three rows through none to three again
    // emits no emptyChanged.
    const bool wasEmpty = isEmpty();
    if (restart)
        setRows({});
    QList<EventLogRow> rows;
    rows.reserve(m_broker->logs().size());
    for (const AgentLogEntry &entry : m_broker->logs())
        rows.append({entry.timestamp, entry.message, entry.repeats});
    setRows(rows);
    if (wasEmpty != isEmpty())
        emit emptyChanged();
}

QVariant EventLogModel::roleValue(const EventLogRow &row, int role) const
{
    switch (role) {
    case TimeRole:
        return formatTime(row.timestamp);
    case MessageRole:
        return shownMessage(row.message, row.repeats);
    }
    return {};
}

// Read back to front: the client keeps the newest first, a log file reads oldest first.
QString EventLogModel::plainText() const
{
    if (!m_broker)
        return {};
    QString text;
    const QList<AgentLogEntry> &logs = m_broker->logs();
    for (auto entry = logs.crbegin(); entry != logs.crend(); ++entry) {
        text += entry->timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral("  ")
                + shownMessage(entry->message, entry->repeats) + u'\n';
    }
    return text;
}

void EventLogModel::copyAll()
{
    m_clipboard(plainText());
    m_copyMessage = QStringLiteral("Copied to the clipboard");
    emit copyMessageChanged();
}

} // namespace kestrova
