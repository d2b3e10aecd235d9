/*
 * Decides whether a newer agent build is on offer and, for automatic checks, whether it is time to
 * ask. A check runs from the spacing test through the fetch to evaluate(), which parses the
 * manifest, picks the platform's entry and compares versions. The parsing helpers answer an empty
 * optional for input they cannot use, so bad manifest data turns into a result rather than an
 * exception. Automatic checks share one record file: automaticCheckDue() reads the time that
 * recordAutomaticCheck() wrote after an earlier answer.
 */
#include "services/update_service.h"

#include "core/http_text_fetcher.h"
#include "core/logging_categories.h"
#include "core/storage_directory.h"
#include "core/wire_time.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <chrono>
#include <cmath>
#include <limits>

namespace kestrova {

namespace {

// Held in milliseconds so that its count() compares directly with what msecsTo() returns.
constexpr std::chrono::milliseconds automaticCheckSpacing = std::chrono::hours(24);

// A text of nothing but white space counts as missing, so callers need no separate test for blank
// fields.
std::optional<QString> trimmedText(const Json &object, const char *key)
{
    const std::optional<QString> text = aliasedText(object, key);
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text->trimmed();
}

// The system's URL handler opens this address, so the manifest may name only a web download on
// a named host: never a local file, a script or another program's scheme.
std::optional<QUrl> usableDownloadUrl(const QString &text)
{
    // Strict mode rejects a malformed address, where the default mode would try to repair it.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || url.host().isEmpty())
        return std::nullopt;
    return url;
}

// The date is optional: a missing or unreadable one leaves the offer standing without it.
std::optional<QDateTime> publishedAt(const Json &manifest)
{
    const Json *value = aliasedValue(manifest, "publishedAt");
    if (!value || !value->is_string())
        return std::nullopt;
    const std::optional<QDateTime> time = parseWireTime(fromStd(value->get<std::string>()));
    if (!time)
        return std::nullopt;
    return time->toLocalTime();
}

// A byte count: a JSON number cut to an integer. A negative one, or one beyond a 64-bit count,
// is no size at all.
std::optional<qint64> sizeOf(const Json &entry)
{
    const Json *value = aliasedValue(entry, "size");
    if (!value || !value->is_number())
        return std::nullopt;
    // This test must come before the signed one: the JSON library also reports unsigned numbers as
    // integers, and a value above the 64-bit signed maximum would turn negative there instead of
    // being refused.
    if (value->is_number_unsigned()) {
        const auto size = value->get<std::uint64_t>();
        if (size > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(size);
    }
    if (value->is_number_integer()) {
        const auto size = value->get<std::int64_t>();
        return size < 0 ? std::nullopt : std::optional<qint64>(size);
    }
    // Cut towards zero, so 1536.9 becomes 1536. The range is tested before the cast, because
    // converting a double that does not fit is undefined; the negated form also refuses a NaN.
    const double size = std::trunc(value->get<double>());
    if (!(size >= 0.0 && size < 9223372036854775808.0)) // 2^63: the first value a qint64 cannot hold
        return std::nullopt;
    return qint64(size);
}

} // namespace

AgentUpdateService::AgentUpdateService(const AgentSettings &settings, Fetcher fetcher, Clock clock,
                                       DirectoryProvider storageDirectory, QObject *parent)
    : QObject(parent),
      m_manifestUri(settings.updateManifestUrl),
      m_platform(settings.platform),
      m_fetcher(fetcher ? std::move(fetcher) : defaultFetcher(settings.httpTimeout, settings.httpDeadline)),
      m_clock(std::move(clock)),
      m_storageDirectory(std::move(storageDirectory))
{
}

// The version is taken by value because the coroutine suspends during the fetch, when a reference
// to the caller's string could dangle.
QCoro::Task<AgentUpdateCheckResult> AgentUpdateService::checkForUpdate(QString currentVersion, bool manual)
{
    if (!manual && !automaticCheckDue())
        co_return AgentUpdateCheckResult::skipped();

    // The copy keeps the fetcher, with whatever it owns, alive until this check ends, even when
    // the service goes first.
    const Fetcher fetcher = m_fetcher;
    QPointer<AgentUpdateService> guard(this);
    const Outcome<QString> body = co_await fetcher(m_manifestUri);
    // The service may have been destroyed during the wait; everything below uses its members, so
    // nothing may touch them before this test.
    if (!guard)
        co_return AgentUpdateCheckResult::failed();
    if (!body.ok()) {
        qCInfo(lcUpdate).noquote() << "Update check failed:" << body.error();
        co_return AgentUpdateCheckResult::failed();
    }

    // Only what the update service answered counts as a check; a failure is tried again at the
    // next start.
    const AgentUpdateCheckResult result = evaluate(body.value(), currentVersion);
    qCInfo(lcUpdate).noquote() << "Update check:"
                               << (result.info() ? QStringLiteral("version %1 offered").arg(result.info()->latestVersion)
                                                 : result.message().value_or(QStringLiteral("up to date")));
    if (result.status() == AgentUpdateCheckStatus::failed)
        co_return result;
    // An "unavailable" answer is recorded too and starts a new wait. If the time cannot be
    // written, the automatic check ends as failed, even when it found an update.
    if (!manual && !recordAutomaticCheck())
        co_return AgentUpdateCheckResult::failed();
    co_return result;
}

AgentUpdateCheckResult AgentUpdateService::evaluate(const QString &body, const QString &currentVersion) const
{
    // With exceptions switched off, broken JSON comes back as a discarded value.
    const Json manifest = Json::parse(toStd(body), nullptr, false);
    if (manifest.is_discarded())
        return AgentUpdateCheckResult::failed();
    // Valid JSON of the wrong shape is still an answer from the service, so it is "unavailable"
    // and not "failed", and an automatic check records it.
    if (!manifest.is_object())
        return AgentUpdateCheckResult::unavailable(QStringLiteral("The update service returned an unexpected response."));
    const std::optional<AgentUpdateInfo> info = parseLatest(manifest, currentVersion);
    if (!info)
        return AgentUpdateCheckResult::unavailable(QStringLiteral("No agent download is available for this platform yet."));
    if (compareVersions(info->latestVersion, currentVersion) > 0)
        return AgentUpdateCheckResult::available(*info);
    return AgentUpdateCheckResult::upToDate();
}

// Version, address and file name are required, and lacking one means no offer; the date and the
// size may stay empty.
std::optional<AgentUpdateInfo> AgentUpdateService::parseLatest(const Json &manifest, const QString &currentVersion) const
{
    const std::optional<QString> version = trimmedText(manifest, "version");
    const Json *files = aliasedValue(manifest, "files");
    if (!version || !files || !files->is_object())
        return std::nullopt;
    const Json *entry = aliasedValue(*files, toStd(m_platform).c_str());
    if (!entry || !entry->is_object())
        return std::nullopt;
    const std::optional<QString> url = trimmedText(*entry, "url");
    const std::optional<QString> name = trimmedText(*entry, "name");
    if (!url || !name)
        return std::nullopt;
    const std::optional<QUrl> downloadUrl = usableDownloadUrl(*url);
    if (!downloadUrl)
        return std::nullopt;
    return AgentUpdateInfo{normaliseVersion(currentVersion), normaliseVersion(*version), *downloadUrl, *name,
                           publishedAt(manifest), sizeOf(*entry)};
}

// The prefix goes before the cut at the hyphen, or "agent-v1.4.2" would shrink to "agent". For
// example, "agent-v1.4.2-beta+7" loses its prefix, then "+7", then "-beta", leaving "1.4.2"; a
// pre-release therefore compares equal to its release.
QString AgentUpdateService::normaliseVersion(const QString &version)
{
    QString text = version.trimmed();
    if (text.startsWith(QLatin1String("agent-v")))
        text.remove(0, 7);
    if (text.startsWith(QLatin1Char('v')))
        text.remove(0, 1);
    text = text.section(QLatin1Char('+'), 0, 0);
    return text.section(QLatin1Char('-'), 0, 0);
}

QList<qint64> AgentUpdateService::versionParts(const QString &version)
{
    QList<qint64> parts;
    for (const QString &part : normaliseVersion(version).split(QLatin1Char('.'))) {
        bool ok = false;
        const qint64 number = part.toLongLong(&ok);
        // A part that is not a number, or is too large for 64 bits, counts as 0: "1.x.3" gives 1,
        // 0, 3. An empty version gives a single 0.
        parts.append(ok ? number : 0);
    }
    return parts;
}

// Parts are compared as numbers from the left and the first difference decides, so "1.10" is newer
// than "1.9" because 10 exceeds 9.
int AgentUpdateService::compareVersions(const QString &a, const QString &b)
{
    const QList<qint64> left = versionParts(a);
    const QList<qint64> right = versionParts(b);
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        // The shorter version is padded with zeros, which makes "1.4" equal to "1.4.0".
        const qint64 l = left.value(i, 0);
        const qint64 r = right.value(i, 0);
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

// A record that cannot be read is no record: the check is due.
bool AgentUpdateService::automaticCheckDue() const
{
    QFile file(lastCheckFile());
    if (!file.open(QIODevice::ReadOnly))
        return true;
    const std::optional<QDateTime> recorded = parseWireTime(QString::fromUtf8(file.readAll()).trimmed());
    if (!recorded)
        return true;
    // A check is due from exactly 24 hours after the recorded time.
    return recorded->msecsTo(m_clock()) >= automaticCheckSpacing.count();
}

// Written whole or not at all, so a crash never leaves half a time stamp behind.
bool AgentUpdateService::recordAutomaticCheck() const
{
    const QString path = lastCheckFile();
    // QSaveFile does not create missing folders, so the path must exist before it opens the file.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(toWireTime(m_clock()).toUtf8());
    // QSaveFile remembers a failed write and then refuses to commit, so this result covers the
    // write above as well.
    return file.commit();
}

QString AgentUpdateService::lastCheckFile() const
{
    return m_storageDirectory() + QLatin1Char('/') + recordFileName();
}

AgentUpdateService::Fetcher AgentUpdateService::defaultFetcher(Milliseconds timeout, Milliseconds deadline,
                                                               std::optional<QSslConfiguration> tls)
{
    // Shared because std::function needs a copyable callable: copies of the returned function use
    // the same fetcher, and the last one to go frees it.
    auto fetcher = std::make_shared<HttpTextFetcher>(timeout, deadline, HttpTextFetcher::defaultMaxBodyBytes,
                                                     std::move(tls));
    return [fetcher](QUrl url) { return fetcher->fetch(std::move(url)); };
}

QString AgentUpdateService::defaultStorageDirectory()
{
    return agentStorageDirectory(QStringLiteral("kestrova-agent-updates-"));
}

QDateTime AgentUpdateService::systemClock()
{
    return QDateTime::currentDateTime();
}

QString AgentUpdateService::recordFileName()
{
    return QStringLiteral("update_check.txt");
}

} // namespace kestrova
