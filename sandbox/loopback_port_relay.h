#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

namespace kestrova {

// A TCP port on 127.0.0.1 whose every connection continues, byte for byte, on a new connection to
// a Unix socket. The sandbox runs in a network namespace of its own, whose 127.0.0.1 a tool in the
// user's shell cannot reach; a Unix socket in the file system is reachable from both sides, so
// the sandbox's outer process listens here for the user and relays to the tunnel port inside.
class LoopbackPortRelay : public QObject
{
    Q_OBJECT

public:
    explicit LoopbackPortRelay(QString socketPath, QObject *parent = nullptr);

    // On 127.0.0.1 only; 0 picks a free port.
    bool listen(quint16 port = 0);
    quint16 port() const { return m_server.serverPort(); }

private:
    void accept();
    void relay(QTcpSocket *client);

    QString m_socketPath;
    QTcpServer m_server{this};
};

} // namespace kestrova
