#pragma once

#include "ui/row_list_model.h"

#include <QDateTime>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace kestrova {

class BrokerAgentClient;

struct EventLogRow {
    QDateTime timestamp;
    QString message;
    int repeats = 1;

    bool operator==(const EventLogRow &) const = default;
};

// The broker client's event log, newest first, for the event-log dialog. It follows the client
// only while the dialog is open: `open` fills it and starts listening, `close` stops.
class EventLogModel : public RowListModel<EventLogRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the event log")
    Q_PROPERTY(bool empty READ isEmpty NOTIFY emptyChanged)
    Q_PROPERTY(QString copyMessage READ copyMessage NOTIFY copyMessageChanged)

public:
    enum Role { TimeRole = Qt::UserRole + 1, MessageRole };

    using ClipboardWriter = std::function<void(const QString &text)>;

    // `clipboard` takes what "Copy all" copies; empty: the system clipboard.
    explicit EventLogModel(BrokerAgentClient *broker, QObject *parent = nullptr, ClipboardWriter clipboard = {});
    // A message with how often it came back to back: "text (×12)".
    static QString shownMessage(const QString &message, int repeats);

    QHash<int, QByteArray> roleNames() const override;
    bool isEmpty() const { return rows().isEmpty(); }
    bool isOpen() const { return bool(m_listener); }

    Q_INVOKABLE void open();
    Q_INVOKABLE void close();
    // The whole log as plain text, oldest first, each line with its date and time.
    QString plainText() const;
    Q_INVOKABLE void copyAll();
    // What the last "Copy all" did, "" since the dialog opened.
    const QString &copyMessage() const { return m_copyMessage; }

signals:
    void emptyChanged();
    void copyMessageChanged();

protected:
    QVariant roleValue(const EventLogRow &row, int role) const override;

private:
    void refresh(bool restart);

    QPointer<BrokerAgentClient> m_broker;
    ClipboardWriter m_clipboard;
    QString m_copyMessage;
    QMetaObject::Connection m_listener;
};

} // namespace kestrova
