#include "services/session_record_store.h"

#include "core/logging_categories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

// Far beyond what the agent ever writes: a larger file is not read past this.
constexpr qint64 maxReadBytes = 64 * 1024 * 1024;

// Owner-only; a folder we cannot restrict stays usable.
void restrictDirectory(const QString &path)
{
    ::chmod(QFile::encodeName(path).constData(), S_IRWXU);
}

// What the last failed call said, as the system words it ("No space left on device").
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool writeWhole(int fd, QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        const ssize_t written = ::write(fd, bytes.data(), size_t(bytes.size()));
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = ENOSPC;
        if (written <= 0)
            return false;
        bytes = bytes.sliced(written);
    }
    return true;
}

} // namespace

SessionRecordStore::SessionRecordStore(QString path) : m_path(std::move(path)) {}

SessionRecordStore::~SessionRecordStore()
{
    closeFile();
}

void SessionRecordStore::closeFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

SessionRecordStore::Loaded SessionRecordStore::load()
{
    Loaded loaded;
    closeFile();
    m_size = 0;
    // Only a regular file of this name is ours; O_NONBLOCK keeps a pipe there from holding us.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            m_refused = errno == ELOOP;
            loaded.notes.append(QStringLiteral("The session record file %1 could not be read: %2")
                                    .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
        }
        return loaded;
    }
    struct stat entry {};
    if (::fstat(fd, &entry) != 0 || !S_ISREG(entry.st_mode)) {
        ::close(fd);
        m_refused = true;
        loaded.notes.append(QStringLiteral("The session record file %1 is not a regular file; no record is kept").arg(m_path));
        return loaded;
    }
    QFile file;
    file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    const QByteArray content = file.read(maxReadBytes);
    m_size = content.size();

    const SessionRecordFormat::Read read = SessionRecordFormat::read(content);
    loaded.sessions = read.sessions;
    if (read.damagedLines > 0) {
        loaded.notes.append(
            QStringLiteral("Skipped %1 damaged line(s) of the session record file").arg(read.damagedLines));
        qCWarning(lcTunnel).noquote() << loaded.notes.constLast() << m_path;
    }
    return loaded;
}

bool SessionRecordStore::openForAppending()
{
    if (m_fd >= 0)
        return true;
    if (m_refused) {
        m_problem = QStringLiteral("it is not a regular file");
        return false;
    }
    const QString directory = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(directory)) {
        m_problem = QStringLiteral("its folder cannot be made");
        return false;
    }
    restrictDirectory(directory);
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
    struct stat entry {};
    if (m_fd < 0 || ::fstat(m_fd, &entry) != 0 || !S_ISREG(entry.st_mode)) {
        const bool notAFile = errno == ELOOP || errno == EISDIR || (m_fd >= 0 && !S_ISREG(entry.st_mode));
        m_problem = notAFile ? QStringLiteral("it is not a regular file") : systemError();
        closeFile();
        m_refused = true;
        return false;
    }
    ::fchmod(m_fd, S_IRUSR | S_IWUSR);
    m_size = entry.st_size;
    // A line cut short by a crash is ended here, so that it alone is lost, not the next one too.
    char last = '\n';
    if (m_size > 0 && ::pread(m_fd, &last, 1, m_size - 1) == 1 && last != '\n') {
        if (!writeWhole(m_fd, "\n")) {
            m_problem = systemError();
            closeFile();
            return false;
        }
        ++m_size;
    }
    return true;
}

bool SessionRecordStore::append(const Json &line)
{
    if (!openForAppending())
        return false;
    const QByteArray bytes = SessionRecordFormat::lineBytes(line);
    if (!writeWhole(m_fd, bytes)) {
        m_problem = systemError();
        // Part of the line may be in the file: opening it again ends that part first, so that the
        // next line is not glued to it.
        closeFile();
        return false;
    }
    m_size += bytes.size();
    m_bytesWritten += bytes.size();
    return true;
}

bool SessionRecordStore::rewrite(const QList<SessionRecord> &sessions)
{
    if (m_refused)
        return false;
    closeFile();
    const QString directory = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(directory))
        return false;
    restrictDirectory(directory);
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    ::fchmod(file.handle(), S_IRUSR | S_IWUSR);
    qint64 size = 0;
    for (const SessionRecord &record : sessions) {
        for (const Json &line : SessionRecordFormat::linesOf(record)) {
            const QByteArray bytes = SessionRecordFormat::lineBytes(line);
            file.write(bytes);
            size += bytes.size();
        }
    }
    if (!file.commit())
        return false;
    m_size = size;
    m_bytesWritten += size;
    return true;
}

} // namespace kestrova
