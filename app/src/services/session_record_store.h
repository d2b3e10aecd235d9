#pragma once

#include "services/session_record_format.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kestrova {

// The session records on disk: one file of JSON lines (SessionRecordFormat) in the agent's data
// folder (owner-only file in an owner-only folder), each line one event, appended as it happens
// with a single write, so that a crash can cut only the last line. Loading skips a damaged line,
// and notes it, instead of losing the file; trimming rewrites the file whole (a new file renamed
// over the old one).
class SessionRecordStore
{
public:
    explicit SessionRecordStore(QString path);
    ~SessionRecordStore();
    SessionRecordStore(const SessionRecordStore &) = delete;
    SessionRecordStore &operator=(const SessionRecordStore &) = delete;

    const QString &path() const { return m_path; }
    // The file's records, oldest first; notes say what could not be read.
    struct Loaded {
        QList<SessionRecord> sessions;
        QStringList notes;
    };
    Loaded load();
    // Appends one event line; false when the file cannot be written (the record then lives on in
    // memory only), and problem() says why.
    bool append(const Json &line);
    const QString &problem() const { return m_problem; }
    // Replaces the file with these records, whole or not at all.
    bool rewrite(const QList<SessionRecord> &sessions);
    // The file's size as last written or read.
    qint64 size() const { return m_size; }
    // Everything written to the file since this store was made, appended or rewritten.
    qint64 bytesWritten() const { return m_bytesWritten; }

private:
    bool openForAppending();
    void closeFile();

    QString m_path;
    int m_fd = -1;
    qint64 m_size = 0;
    qint64 m_bytesWritten = 0;
    QString m_problem;
    // Set when the path is not a regular file of ours: nothing is written there.
    bool m_refused = false;
};

} // namespace kestrova
