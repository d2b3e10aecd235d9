#include "ui/event_log_model.h"

#include "services/broker_agent_client.h"
#include "ui/screen_formatters.h"

namespace kestrova {

EventLogModel::EventLogModel(BrokerAgentClient *broker, QObject *parent) : RowListModel(parent), m_broker(broker) {}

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
    const bool wasEmpty = isEmpty();
    if (restart)
        setRows({});
    QList<EventLogRow> rows;
    rows.reserve(m_broker->logs().size());
    for (const AgentLogEntry &entry : m_broker->logs())
        rows.append({entry.timestamp, entry.message});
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
        return row.message;
    }
    return {};
}

} // namespace kestrova
