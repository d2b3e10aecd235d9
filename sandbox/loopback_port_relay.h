#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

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

// A relay to a Unix socket in a new folder of the user's own, on a thread of its own: for a process
// that waits for another without turning its event loop (the outer sandbox process, a test that
// runs its other half in a network namespace).
class LoopbackPortRelayThread
{
public:
    LoopbackPortRelayThread();
    ~LoopbackPortRelayThread();

    bool listen(quint16 port = 0);
    quint16 port() const { return m_port; }
    QString socketPath() const;

private:
    QTemporaryDir m_folder;
    QThread m_thread;
    LoopbackPortRelay *m_relay = nullptr;
    quint16 m_port = 0;
};

} // namespace kestrova
