#include "single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QWindow>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrova {

namespace {

// A local socket's path must fit in sockaddr_un's sun_path, its final zero included.
bool fitsSocketAddress(const QString &path)
{
    return QFile::encodeName(path).size() < qsizetype(sizeof(sockaddr_un{}.sun_path));
}

// $XDG_RUNTIME_DIR when it is a folder that only this user can enter (as the session manager makes
// it); otherwise none, rather than a folder where another user could make the socket first.
QString privateRuntimeDirectory()
{
    const QString directory = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat entry {};
    if (!QDir::isAbsolutePath(directory) || ::stat(QFile::encodeName(directory).constData(), &entry) != 0)
        return {};
    if (!S_ISDIR(entry.st_mode) || entry.st_uid != ::geteuid() || (entry.st_mode & 0777) != S_IRWXU)
        return {};
    return QDir::cleanPath(directory);
}

} // namespace

SingleInstance::SingleInstance(QString storageDirectory, std::chrono::milliseconds reachLimit, QObject *parent)
    : QObject(parent),
      m_storageDirectory(std::move(storageDirectory)),
      m_reachLimit(reachLimit)
{
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptActivations);
}

// Closing the descriptor lets the lock go; the file stays, free for the next start.
SingleInstance::~SingleInstance()
{
    if (m_lockDescriptor >= 0)
        ::close(m_lockDescriptor);
}

// The runtime folder is shared by every program of the user, and agents of other storage folders
// (another identity) may run beside this one: the name there is made from the storage folder.
QString SingleInstance::socketPath(const QString &storageDirectory)
{
    QStringList candidates;
    if (const QString runtime = privateRuntimeDirectory(); !runtime.isEmpty()) {
        const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(storageDirectory), QCryptographicHash::Sha256);
        candidates.append(QStringLiteral("%1/kestrova-agent-%2.socket").arg(runtime, QString::fromLatin1(digest.toHex().left(32))));
    }
    candidates.append(storageDirectory + QStringLiteral("/agent.socket"));
    for (const QString &candidate : std::as_const(candidates))
        if (fitsSocketAddress(candidate))
            return candidate;
    return {};
}

SingleInstance::Claim SingleInstance::claim()
{
    if (!QFileInfo::exists(m_storageDirectory) && QDir().mkpath(m_storageDirectory))
        QFile::setPermissions(m_storageDirectory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    switch (takeLock()) {
    case Lock::taken:
        listen();
        return Claim::thisAgent;
    case Lock::unavailable:
        qWarning("Could not take the lock in %s; running without it", qPrintable(m_storageDirectory));
        return Claim::thisAgent;
    case Lock::heldElsewhere:
        break;
    }
    if (askRunningAgent())
        return Claim::runningAgentRaised;
    qWarning("Another Kestrova Agent runs but could not be reached");
    return Claim::runningAgentUnreachable;
}

// An advisory lock belongs to the open file and goes with the process, however it ends: a lock
// file that no running agent holds is free, whatever it contains or whoever wrote it. Read access
// is enough for the lock, and the content is never read.
SingleInstance::Lock SingleInstance::takeLock()
{
    const QByteArray path = QFile::encodeName(m_storageDirectory + QStringLiteral("/agent.lock"));
    const int descriptor = ::open(path.constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor < 0)
        return Lock::unavailable;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        m_lockDescriptor = descriptor;
        return Lock::taken;
    }
    const bool heldElsewhere = errno == EWOULDBLOCK;
    ::close(descriptor);
    return heldElsewhere ? Lock::heldElsewhere : Lock::unavailable;
}

void SingleInstance::listen()
{
    const QString path = socketPath(m_storageDirectory);
    if (path.isEmpty()) {
        qWarning("A later start cannot reach this agent: no folder for its socket has a path short enough");
        return;
    }
    // Holding the lock, this agent is the only one: a socket left there is a crashed agent's.
    QLocalServer::removeServer(path);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(path))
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
    const QString path = socketPath(m_storageDirectory);
    if (path.isEmpty())
        return false;
    const QDeadlineTimer deadline(m_reachLimit);
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(path);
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
