#include "ui/single_instance.h"

#include "services/agent_identity_service.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QWindow>

namespace kestrova {

namespace {

// A local socket's path must fit in sockaddr_un's 108 bytes, its final zero included.
constexpr qsizetype longestSocketPath = 100;
// How long a later start keeps trying to reach the running agent, which may hold the lock but not
// listen yet when both start at the same moment.
constexpr int reachAttemptsMs = 3000;

} // namespace

SingleInstance::SingleInstance(QString storageDirectory, QObject *parent)
    : QObject(parent),
      m_storageDirectory(std::move(storageDirectory)),
      m_lock(m_storageDirectory + QStringLiteral("/agent.lock"))
{
    // The lock is held for as long as the agent runs; only a lock whose process is gone is stale.
    m_lock.setStaleLockTime(0);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptActivations);
}

QString SingleInstance::defaultStorageDirectory()
{
    return AgentIdentityService::defaultStorageDirectory();
}

QString SingleInstance::serverName(const QString &storageDirectory)
{
    const QString inFolder = storageDirectory + QStringLiteral("/agent.socket");
    if (QFile::encodeName(inFolder).size() <= longestSocketPath)
        return inFolder;
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(storageDirectory), QCryptographicHash::Sha256);
    return QStringLiteral("kestrova-agent-") + QString::fromLatin1(digest.toHex().left(32));
}

bool SingleInstance::claim()
{
    if (!QFileInfo::exists(m_storageDirectory) && QDir().mkpath(m_storageDirectory))
        QFile::setPermissions(m_storageDirectory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (m_lock.tryLock(0)) {
        listen();
        return true;
    }
    if (m_lock.error() != QLockFile::LockFailedError) {
        qWarning("Could not take the lock in %s; running without it", qPrintable(m_storageDirectory));
        return true;
    }
    if (!askRunningAgent())
        qWarning("Another Kestrova Agent runs but could not be reached");
    return false;
}

void SingleInstance::listen()
{
    const QString name = serverName(m_storageDirectory);
    // Holding the lock, this agent is the only one: a socket left there is a crashed agent's.
    QLocalServer::removeServer(name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(name))
        qWarning("A later start cannot reach this agent: %s", qPrintable(m_server.errorString()));
}

// A connection is the whole request: nothing is read from it, so nothing sent can do more than
// bring the window to the front.
void SingleInstance::acceptActivations()
{
    while (QLocalSocket *connection = m_server.nextPendingConnection()) {
        connection->disconnectFromServer();
        connection->deleteLater();
        emit activationRequested();
    }
}

// Runs before the application's window exists, so waiting here holds nothing up.
bool SingleInstance::askRunningAgent() const
{
    const QString name = serverName(m_storageDirectory);
    const QDeadlineTimer deadline(reachAttemptsMs);
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime())))) {
            socket.disconnectFromServer();
            return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

void SingleInstance::raiseOnActivation(QWindow *window)
{
    connect(this, &SingleInstance::activationRequested, window, [window] {
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->requestActivate();
    });
}

} // namespace kestrova
