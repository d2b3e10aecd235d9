#pragma once

#include "core/agent_settings.h"
#include "core/json_text.h"
#include "core/outcome.h"
#include "models/agent_update_check.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace kestrova {

// Tells whether a newer agent can be downloaded: fetches the manifest, picks this platform's
// entry and compares its version with the running one. Automatic checks are spaced 24 hours
// apart by a record file; manual checks are never skipped and never recorded. It downloads and
// installs nothing itself.
class AgentUpdateService : public QObject
{
    Q_OBJECT

public:
    // The body of the manifest as text, or why it could not be fetched.
    using Fetcher = std::function<QCoro::Task<Outcome<QString>>(QUrl)>;
    using Clock = std::function<QDateTime()>;
    using DirectoryProvider = std::function<QString()>;

    // Without a fetcher, the manifest comes over HTTPS with the settings' time-out and deadline.
    // The storage directory is asked for anew each time the record file is needed.
    explicit AgentUpdateService(const AgentSettings &settings = {}, Fetcher fetcher = {}, Clock clock = systemClock,
                                DirectoryProvider storageDirectory = defaultStorageDirectory,
                                QObject *parent = nullptr);

    const QUrl &manifestUri() const { return m_manifestUri; }
    const QString &platform() const { return m_platform; }

    // Never fails: every failure of the fetch, the manifest or the record is a `failed` result.
    QCoro::Task<AgentUpdateCheckResult> checkForUpdate(QString currentVersion, bool manual = false);

    static QString normaliseVersion(const QString &version);
    // -1, 0 or 1 as `a` is older than, equal to or newer than `b`.
    static int compareVersions(const QString &a, const QString &b);
    static QList<qint64> versionParts(const QString &version);

    // This platform's entry of a decoded manifest; none when it offers nothing usable.
    std::optional<AgentUpdateInfo> parseLatest(const Json &manifest, const QString &currentVersion) const;

    QString lastCheckFile() const;

    // A fetcher with its own long-lived network manager, made at its first fetch: each wait on the
    // server is bounded by `timeout`, the whole exchange by `deadline`. `tls` is what certificates
    // are checked against: the system's authorities unless a test adds its own.
    static Fetcher defaultFetcher(Milliseconds timeout, Milliseconds deadline,
                                  std::optional<QSslConfiguration> tls = std::nullopt);
    static QString defaultStorageDirectory();
    static QDateTime systemClock();
    static QString recordFileName();

private:
    AgentUpdateCheckResult evaluate(const QString &body, const QString &currentVersion) const;
    bool automaticCheckDue() const;
    bool recordAutomaticCheck() const;

    QUrl m_manifestUri;
    QString m_platform;
    Fetcher m_fetcher;
    Clock m_clock;
    DirectoryProvider m_storageDirectory;
};

} // namespace kestrova
