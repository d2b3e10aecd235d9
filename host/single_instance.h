#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <chrono>

class QWindow;

namespace kestrova {

// One agent per user. Two agents would both connect with the one identity (or, started together,
// each make its own), so the first start holds a lock in the storage folder for as long as it runs
// and listens on a local socket in a folder only this user can enter; a later start finds the lock
// taken, asks the running agent through the socket to come to the front, and ends.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Claim {
        // This is the one agent: it holds the lock and listens for later starts (also when the
        // folder cannot hold a lock at all: then nothing can be shared through it either).
        thisAgent,
        // Another agent runs and has been asked to come to the front.
        runningAgentRaised,
        // Another agent holds the lock but did not answer: the customer must be told, or the start
        // would end with nothing shown.
        runningAgentUnreachable,
    };

    // `reachLimit`: how long a later start keeps trying to reach the running agent, which may hold
    // the lock but not listen yet when both start at the same moment.
    explicit SingleInstance(QString storageDirectory, std::chrono::milliseconds reachLimit = std::chrono::seconds(3),
                            QObject *parent = nullptr);
    ~SingleInstance() override;

    Claim claim();

    // From now on, a later start brings `window` to the front.
    void raiseOnActivation(QWindow *window);

    // The full path of the local socket of the agent whose files are in `storageDirectory`: in
    // $XDG_RUNTIME_DIR when that is a folder only this user can enter, else in the storage folder.
    // Empty when neither path fits in a socket's address.
    static QString socketPath(const QString &storageDirectory);

signals:
    // A later start asked this agent to show its window.
    void activationRequested();

private:
    enum class Lock { taken, heldElsewhere, unavailable };

    Lock takeLock();
    void listen();
    void acceptActivations();
    bool askRunningAgent() const;

    QString m_storageDirectory;
    std::chrono::milliseconds m_reachLimit;
    int m_lockDescriptor = -1;
    QLocalServer m_server;
};

} // namespace kestrova
