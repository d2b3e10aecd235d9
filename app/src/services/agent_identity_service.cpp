#include "services/agent_identity_service.h"

#include "core/json_text.h"
#include "core/logging_categories.h"
#include "core/storage_directory.h"
#include "core/wire_time.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

const QString unsupportedFile = QStringLiteral("Unsupported agent identity file");

QString systemError(const QString &what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

// Owner-only permissions; failures are deliberately ignored, the file stays usable.
void restrictFile(const QString &path)
{
    ::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IWUSR);
}

void restrictDirectory(const QString &path)
{
    ::chmod(QFile::encodeName(path).constData(), S_IRWXU);
}

void restrictPermissions(const QString &directory, const QString &file)
{
    restrictDirectory(directory);
    restrictFile(file);
}

struct KeyPair {
    QByteArray publicKey;
    QByteArray secretKey;
};

KeyPair keyPairFromSeed(const QByteArray &seed)
{
    KeyPair pair{QByteArray(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized),
                 QByteArray(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized)};
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(pair.publicKey.data()),
                             reinterpret_cast<unsigned char *>(pair.secretKey.data()),
                             reinterpret_cast<const unsigned char *>(seed.constData()));
    return pair;
}

AgentIdentity identityFromSeed(const QByteArray &seed, std::optional<QString> storedAgentId, QDateTime createdAt)
{
    const KeyPair pair = keyPairFromSeed(seed);
    AgentIdentity identity;
    identity.publicKey = AgentIdentityService::base64UrlNoPadding(pair.publicKey);
    identity.keyFingerprint = AgentIdentityService::fingerprint(pair.publicKey);
    identity.agentId = storedAgentId.value_or(QStringLiteral("agent_") + identity.keyFingerprint.left(16));
    identity.privateSeed = seed;
    identity.secretKey = pair.secretKey;
    identity.createdAt = createdAt.toUTC();
    return identity;
}

QByteArray identityFileContent(const AgentIdentity &identity)
{
    Json json;
    json["version"] = 1;
    json["algorithm"] = "ed25519";
    json["agentId"] = toStd(identity.agentId);
    json["publicKey"] = toStd(identity.publicKey);
    json["privateSeed"] = toStd(AgentIdentityService::base64UrlNoPadding(identity.privateSeed));
    json["fingerprint"] = toStd(identity.keyFingerprint);
    json["createdAt"] = toStd(toWireTime(identity.createdAt));
    return QByteArray::fromStdString(json.dump(2));
}

// Writes the whole content to a fresh owner-only file beside `path`, flushes it to disk and renames
// it over `path`, so a crash leaves either the old file or the complete new one, never a part.
std::optional<QString> writeFileAtomically(const QString &path, const QByteArray &content)
{
    QByteArray temporary = QFile::encodeName(path + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(temporary.data()); // created with mode 0600
    if (fd < 0)
        return systemError(QStringLiteral("Cannot create"), path);
    qint64 written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const QString error = systemError(QStringLiteral("Cannot write"), path);
            ::close(fd);
            ::unlink(temporary.constData());
            return error;
        }
        written += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const QString error = systemError(QStringLiteral("Cannot flush"), path);
        ::unlink(temporary.constData());
        return error;
    }
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const QString error = systemError(QStringLiteral("Cannot replace"), path);
        ::unlink(temporary.constData());
        return error;
    }
    // Make the rename itself durable.
    const int directory = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return std::nullopt;
}

} // namespace

AgentIdentityService::AgentIdentityService(DirectoryProvider storageDirectory)
    : m_storageDirectory(std::move(storageDirectory))
{
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
}

QString AgentIdentityService::defaultStorageDirectory()
{
    return agentStorageDirectory(QStringLiteral("kestrova-agent-identity-"));
}

QString AgentIdentityService::fileName()
{
    return QStringLiteral("agent_identity.json");
}

QString AgentIdentityService::identityFile() const
{
    return m_storageDirectory() + QLatin1Char('/') + fileName();
}

QCoro::Task<Outcome<AgentIdentity>> AgentIdentityService::loadOrCreate()
{
    // A copy: QCoro moves from what co_return names, and the cached identity must stay.
    if (m_identity)
        co_return Outcome<AgentIdentity>(*m_identity);
    const QString path = identityFile();
    const bool exists = QFileInfo::exists(path);
    Outcome<AgentIdentity> outcome = exists ? load(path) : create(path);
    if (outcome.ok()) {
        m_identity = outcome.value();
        // The public side only: the agent id and the key's fingerprint name it.
        qCInfo(lcIdentity).noquote() << (exists ? "Loaded" : "Created") << "agent identity" << m_identity->agentId
                                     << "key fingerprint" << m_identity->keyFingerprint << "in" << path;
    } else {
        qCInfo(lcIdentity).noquote() << "Agent identity unusable:" << outcome.error();
    }
    co_return outcome;
}

Outcome<AgentIdentity> AgentIdentityService::load(const QString &path) const
{
    restrictPermissions(QFileInfo(path).absolutePath(), path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Outcome<AgentIdentity>::failure(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    const Json json = Json::parse(file.readAll().toStdString(), nullptr, false);
    if (json.is_discarded())
        return Outcome<AgentIdentity>::failure(QStringLiteral("Invalid JSON in %1").arg(path));
    if (!json.is_object())
        return Outcome<AgentIdentity>::failure(QStringLiteral("Agent identity file is not a JSON object"));

    const auto version = json.find("version");
    const auto algorithm = json.find("algorithm");
    if (version == json.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1
        || algorithm == json.end() || *algorithm != "ed25519")
        return Outcome<AgentIdentity>::failure(unsupportedFile);

    std::optional<QString> seedText;
    if (const auto seed = json.find("privateSeed"); seed != json.end() && !seed->is_null()) {
        if (!seed->is_string())
            return Outcome<AgentIdentity>::failure(QStringLiteral("privateSeed is not text"));
        seedText = fromStd(seed->get<std::string>());
    }
    const Outcome<QByteArray> seed = decodeBase64Url(seedText);
    if (!seed.ok())
        return Outcome<AgentIdentity>::failure(seed.error());
    if (seed.value().size() != crypto_sign_SEEDBYTES)
        return Outcome<AgentIdentity>::failure(QStringLiteral("privateSeed must hold %1 bytes").arg(crypto_sign_SEEDBYTES));

    std::optional<QString> storedAgentId;
    if (const auto agentId = json.find("agentId"); agentId != json.end())
        storedAgentId = textOf(*agentId);
    std::optional<QDateTime> createdAt;
    if (const auto created = json.find("createdAt"); created != json.end() && created->is_string())
        createdAt = parseWireTime(fromStd(created->get<std::string>()));

    AgentIdentity identity = identityFromSeed(seed.value(), storedAgentId,
                                              createdAt.value_or(QDateTime::currentDateTimeUtc()));
    if (const auto publicKey = json.find("publicKey"); publicKey != json.end() && !publicKey->is_null()) {
        if (textOf(*publicKey) != identity.publicKey)
            return Outcome<AgentIdentity>::failure(QStringLiteral("Agent identity public key mismatch"));
    }
    return identity;
}

Outcome<AgentIdentity> AgentIdentityService::create(const QString &path) const
{
    QByteArray seed(crypto_sign_SEEDBYTES, Qt::Uninitialized);
    randombytes_buf(seed.data(), size_t(seed.size()));
    const AgentIdentity identity = identityFromSeed(seed, std::nullopt, QDateTime::currentDateTimeUtc());

    const QString directory = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(directory))
        return Outcome<AgentIdentity>::failure(QStringLiteral("Cannot create directory %1").arg(directory));
    restrictDirectory(directory);
    if (const auto error = writeFileAtomically(path, identityFileContent(identity)))
        return Outcome<AgentIdentity>::failure(*error);
    restrictFile(path);
    return identity;
}

QCoro::Task<Outcome<QString>> AgentIdentityService::signChallenge(QString challenge, QString issuedAt)
{
    const Outcome<AgentIdentity> identity = co_await loadOrCreate();
    if (!identity.ok())
        co_return Outcome<QString>::failure(identity.error());
    const QByteArray message = canonicalChallengeMessage(identity.value().agentId, challenge, issuedAt,
                                                         identity.value().publicKey).toUtf8();
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()),
                         reinterpret_cast<const unsigned char *>(identity.value().secretKey.constData()));
    co_return base64UrlNoPadding(signature);
}

QString AgentIdentityService::canonicalChallengeMessage(const QString &agentId, const QString &challenge,
                                                        const QString &issuedAt, const QString &publicKey)
{
    return QStringList{QStringLiteral("Kestrova Agent Auth v1"), QStringLiteral("agentId:") + agentId,
                       QStringLiteral("publicKey:") + publicKey, QStringLiteral("challenge:") + challenge,
                       QStringLiteral("issuedAt:") + issuedAt}
        .join(QLatin1Char('\n'));
}

QString AgentIdentityService::base64UrlNoPadding(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

Outcome<QByteArray> AgentIdentityService::decodeBase64Url(const std::optional<QString> &text)
{
    if (!text || text->isEmpty())
        return Outcome<QByteArray>::failure(QStringLiteral("Missing base64url value"));
    QByteArray padded = text->toLatin1();
    padded.append(QByteArray((4 - padded.size() % 4) % 4, '='));
    const auto decoded = QByteArray::fromBase64Encoding(
        padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return Outcome<QByteArray>::failure(QStringLiteral("Invalid base64url value"));
    return *decoded;
}

QString AgentIdentityService::fingerprint(const QByteArray &publicKey)
{
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(digest.data()),
                       reinterpret_cast<const unsigned char *>(publicKey.constData()), size_t(publicKey.size()));
    return base64UrlNoPadding(digest);
}

} // namespace kestrova
