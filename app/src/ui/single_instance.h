#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

class QWindow;

namespace kestrova {

// One agent per user. Two agents would both connect with the one identity (or, started together,
// each make its own), so the first start holds a lock in the storage folder and listens on a local
// socket named after that folder; a later start finds the lock taken, asks the running agent
// through the socket to come to the front, and ends.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(QString storageDirectory, QObject *parent = nullptr);

    // True when this is the one agent: it holds the lock and listens for later starts (also when
    // the folder cannot hold a lock at all: then nothing can be shared through it either). False
    // when another agent runs; it has been asked to come to the front if it could be reached.
    bool claim();

    // From now on, a later start brings `window` to the front.
    void raiseOnActivation(QWindow *window);

    // The local socket of the agent whose files are in `storageDirectory`: a file in that folder,
    // or, where its path is too long for a socket's name, a name in the temporary folder made from
    // it.
    static QString serverName(const QString &storageDirectory);
    // The folder of the agent's identity: one identity, one agent.
    static QString defaultStorageDirectory();

signals:
    // A later start asked this agent to show its window.
    void activationRequested();

private:
    void listen();
    void acceptActivations();
    bool askRunningAgent() const;

    QString m_storageDirectory;
    QLockFile m_lock;
    QLocalServer m_server;
};

} // namespace kestrova
