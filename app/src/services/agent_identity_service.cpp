/*
 * Keeps the agent's Ed25519 key pair in a JSON file and signs the broker's challenges with it. A
 * call to sign goes through loadOrCreate(), which reads the file or, where there is none, makes a
 * new seed and writes it. Both ways end in identityFromSeed(), so the seed is the one source of
 * the keys and the fingerprint. The first success is cached in the service and answers later
 * calls; a failure is not, so the next call tries the disk again. The constructor sets libsodium
 * up before any instance uses it.
 */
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
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

// Shared by the version and the algorithm check in load(), which do not tell the two cases apart.
const QString unsupportedFile = QStringLiteral("Unsupported agent identity file");

// Reads errno, so it has to run before any close() or unlink() that could overwrite the reason.
// The three-argument arg() fills its places in one pass: a "%1" inside the path stays as it is.
QString systemError(const QString &what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

// Owner-only permissions; failures are deliberately ignored, the folder stays usable.
void restrictDirectory(const QString &path)
{
    ::chmod(QFile::encodeName(path).constData(), S_IRWXU);
}

struct KeyPair {
    QByteArray publicKey;
    QByteArray secretKey;
};

// The same seed gives the same pair each time, which is why the file needs to hold only the seed.
// libsodium reads crypto_sign_SEEDBYTES bytes without knowing the array's length, so callers must
// pass exactly that many: load() checks it, create() allocates it.
KeyPair keyPairFromSeed(const QByteArray &seed)
{
    KeyPair pair{QByteArray(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized),
                 QByteArray(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized)};
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(pair.publicKey.data()),
                             reinterpret_cast<unsigned char *>(pair.secretKey.data()),
                             reinterpret_cast<const unsigned char *>(seed.constData()));
    return pair;
}

// A stored id wins over the derived one, so an agent keeps the id in its file. Without one, the id
// is "agent_" and the first 16 of the fingerprint's 43 characters, 22 characters in all, and comes
// out the same at each load because it depends on the key alone.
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

// The signing key is left out because load() derives it again from the seed. The fingerprint is
// written but not read back; it too is computed anew.
QByteArray identityFileContent(const AgentIdentity &identity)
{
    Json json;
    // load() accepts exactly this version and algorithm, so a change to either value must be made
    // there as well.
    json["version"] = 1;
    json["algorithm"] = "ed25519";
    json["agentId"] = toStd(identity.agentId);
    json["publicKey"] = toStd(identity.publicKey);
    json["privateSeed"] = toStd(AgentIdentityService::base64UrlNoPadding(identity.privateSeed));
    json["fingerprint"] = toStd(identity.keyFingerprint);
    json["createdAt"] = toStd(toWireTime(identity.createdAt));
    return QByteArray::fromStdString(json.dump(2));
}

// Gives the complete, flushed file `temporary` the name `path` only while that name is free: a
// file, or a link, that appeared there meanwhile is never replaced. False with errno EEXIST then.
bool nameWithoutReplacing(const QByteArray &temporary, const QByteArray &path)
{
    // link() refuses a name that is taken, even by a dangling link, where a plain rename() would
    // replace it. For a moment the file has both names; dropping the temporary one leaves the
    // content in place.
    if (::link(temporary.constData(), path.constData()) == 0) {
        ::unlink(temporary.constData());
        return true;
    }
    if (errno == EEXIST)
        return false;
    // A file system without hard links may still rename without replacing.
#if defined(RENAME_NOREPLACE)
    return ::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, path.constData(), RENAME_NOREPLACE) == 0;
#elif defined(RENAME_EXCL)
    return ::renamex_np(temporary.constData(), path.constData(), RENAME_EXCL) == 0;
#else
    // errno still holds the reason link() failed, and the caller builds its message from it.
    return false;
#endif
}

} // namespace

// The temporary file lies beside `path` because neither a hard link nor a rename can cross file
// systems. The order matters: content, flush, name, then the directory's own flush. `alreadyThere`
// is kept apart from `failed` so that create() can turn to the file that won.
AgentIdentityService::NewFile AgentIdentityService::writeNewFile(const QString &path, const QByteArray &content)
{
    // The whole content goes to a private temporary file first and is flushed, so the name never
    // stands for part of a file, even after a crash.
    QByteArray temporary = QFile::encodeName(path + QStringLiteral(".XXXXXX"));
    // Created with mode 0600; close-on-exec, as every descriptor of the agent, so that no program
    // it starts holds one.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return {NewFile::failed, systemError(QStringLiteral("Cannot create"), path)};
    qint64 written = 0;
    // write() may take only part of the content: of 400 bytes it may accept 150, and the next turn
    // offers the 250 from offset 150. A signal that interrupts it is no failure. Empty content
    // skips the loop and makes an empty file.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, or the loop could turn for ever without progress.
        if (n <= 0) {
            // The message is built first, while errno is still that of write().
            const QString error = systemError(QStringLiteral("Cannot write"), path);
            ::close(fd);
            ::unlink(temporary.constData());
            return {NewFile::failed, error};
        }
        written += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const QString error = systemError(QStringLiteral("Cannot flush"), path);
        ::unlink(temporary.constData());
        return {NewFile::failed, error};
    }
    if (!nameWithoutReplacing(temporary, QFile::encodeName(path))) {
        // Taken from errno at once, before building the message or removing the temporary file can
        // change it.
        const bool taken = errno == EEXIST;
        const QString error = systemError(QStringLiteral("Cannot create"), path);
        ::unlink(temporary.constData());
        return {taken ? NewFile::alreadyThere : NewFile::failed, error};
    }
    // Make the new name itself durable.
    const int directory = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the file already has its name and its content is flushed, so a directory that
    // cannot be opened or flushed does not turn the result into a failure.
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return {NewFile::written, {}};
}

AgentIdentityService::AgentIdentityService(DirectoryProvider storageDirectory)
    : m_storageDirectory(std::move(storageDirectory))
{
    // sodium_init() answers 1 when the library is already set up, so a second service passes; only
    // a negative answer ends the program.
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

// Nothing in here is awaited, so the check of the cache and the filling of it run without a break,
// and two calls on one thread cannot both create an identity.
QCoro::Task<Outcome<AgentIdentity>> AgentIdentityService::loadOrCreate()
{
    // A copy: QCoro moves from what co_return names, and the cached identity must stay.
    if (m_identity)
        co_return Outcome<AgentIdentity>(*m_identity);
    const QString path = identityFile();
    struct stat entry {};
    // Only ENOENT means there is no identity yet. With any other error, such as EACCES on the
    // folder, the file may well exist, so load() is left to report it and no new key is made.
    const bool missing = ::lstat(QFile::encodeName(path).constData(), &entry) != 0 && errno == ENOENT;
    Outcome<AgentIdentity> outcome = missing ? create(path) : load(path);
    if (outcome.ok()) {
        m_identity = outcome.value();
        // The public side only: the agent id and the key's fingerprint name it.
        qCInfo(lcIdentity).noquote() << (missing ? "Created" : "Loaded") << "agent identity" << m_identity->agentId
                                     << "key fingerprint" << m_identity->keyFingerprint << "in" << path;
    } else {
        qCInfo(lcIdentity).noquote() << "Agent identity unusable:" << outcome.error();
    }
    co_return outcome;
}

// Only a regular file of that name is the identity, never what a link there points to: a link into
// a drive that is not mounted would otherwise stand for a missing identity and be replaced by a
// new one, and the agent would lose its registration with the broker.
Outcome<AgentIdentity> AgentIdentityService::load(const QString &path) const
{
    restrictDirectory(QFileInfo(path).absolutePath());
    // O_NONBLOCK: a pipe of that name must not hold the agent until something writes to it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
        return Outcome<AgentIdentity>::failure(
            QStringLiteral("The agent identity file %1 is a symbolic link; only a regular file is used").arg(path));
    if (fd < 0)
        return Outcome<AgentIdentity>::failure(systemError(QStringLiteral("Cannot read"), path));
    struct stat entry {};
    // Asks the open descriptor, not the name, so what is checked is what gets read even if the
    // name is given to another file meanwhile. A directory opens for reading without error and is
    // turned away here.
    if (::fstat(fd, &entry) != 0 || !S_ISREG(entry.st_mode)) {
        ::close(fd);
        return Outcome<AgentIdentity>::failure(QStringLiteral("The agent identity file %1 is not a regular file").arg(path));
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR); // owner only; a failure leaves the file usable
    QFile file;
    // From here on `file` owns the descriptor and closes it on each return below; only when this
    // open fails is it still ours to close.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Outcome<AgentIdentity>::failure(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    // With exceptions off, broken JSON comes back as a discarded value instead of throwing.
    const Json json = Json::parse(file.readAll().toStdString(), nullptr, false);
    if (json.is_discarded())
        return Outcome<AgentIdentity>::failure(QStringLiteral("Invalid JSON in %1").arg(path));
    if (!json.is_object())
        return Outcome<AgentIdentity>::failure(QStringLiteral("Agent identity file is not a JSON object"));

    const auto version = json.find("version");
    const auto algorithm = json.find("algorithm");
    // The type is asked before get(), which throws on a value such as text. Both "1" and 1.0 are
    // refused: only the integer 1 passes.
    if (version == json.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1
        || algorithm == json.end() || *algorithm != "ed25519")
        return Outcome<AgentIdentity>::failure(unsupportedFile);

    std::optional<QString> seedText;
    // A null seed counts as an absent one: seedText stays empty and decodeBase64Url() reports the
    // value as missing.
    if (const auto seed = json.find("privateSeed"); seed != json.end() && !seed->is_null()) {
        if (!seed->is_string())
            return Outcome<AgentIdentity>::failure(QStringLiteral("privateSeed is not text"));
        seedText = fromStd(seed->get<std::string>());
    }
    const Outcome<QByteArray> seed = decodeBase64Url(seedText);
    if (!seed.ok())
        return Outcome<AgentIdentity>::failure(seed.error());
    // Must come before identityFromSeed(), which hands the bytes to libsodium without their
    // length. The 32 bytes needed are 43 characters of base64url in the file.
    if (seed.value().size() != crypto_sign_SEEDBYTES)
        return Outcome<AgentIdentity>::failure(QStringLiteral("privateSeed must hold %1 bytes").arg(crypto_sign_SEEDBYTES));

    std::optional<QString> storedAgentId;
    if (const auto agentId = json.find("agentId"); agentId != json.end())
        storedAgentId = textOf(*agentId);
    std::optional<QDateTime> createdAt;
    if (const auto created = json.find("createdAt"); created != json.end() && created->is_string())
        createdAt = parseWireTime(fromStd(created->get<std::string>()));

    // A file without a creation time gets the present one. It is not written back, so the next
    // start takes a later time.
    AgentIdentity identity = identityFromSeed(seed.value(), storedAgentId,
                                              createdAt.value_or(QDateTime::currentDateTimeUtc()));
    if (const auto publicKey = json.find("publicKey"); publicKey != json.end() && !publicKey->is_null()) {
        // The stored key is only a cross-check on the seed: if they differ, one of them was
        // changed and the identity is refused. A file without a public key is accepted, since the
        // derived one is used in any case.
        if (textOf(*publicKey) != identity.publicKey)
            return Outcome<AgentIdentity>::failure(QStringLiteral("Agent identity public key mismatch"));
    }
    return identity;
}

// The new identity is returned only once its file is written. One that could not be stored would
// be lost at the next start, and the agent would then appear under another key.
Outcome<AgentIdentity> AgentIdentityService::create(const QString &path) const
{
    QByteArray seed(crypto_sign_SEEDBYTES, Qt::Uninitialized);
    randombytes_buf(seed.data(), size_t(seed.size()));
    const AgentIdentity identity = identityFromSeed(seed, std::nullopt, QDateTime::currentDateTimeUtc());

    const QString directory = QFileInfo(path).absolutePath();
    // mkpath() also succeeds when the directory is already there.
    if (!QDir().mkpath(directory))
        return Outcome<AgentIdentity>::failure(QStringLiteral("Cannot create directory %1").arg(directory));
    restrictDirectory(directory);
    const auto [result, error] = writeNewFile(path, identityFileContent(identity));
    // Another agent started at the same moment made its identity first: that one is the identity.
    if (result == NewFile::alreadyThere)
        return load(path);
    if (result == NewFile::failed)
        return Outcome<AgentIdentity>::failure(error);
    return identity;
}

// Takes its texts by value: a coroutine may outlive the caller's own strings.
QCoro::Task<Outcome<QString>> AgentIdentityService::signChallenge(QString challenge, QString issuedAt)
{
    const Outcome<AgentIdentity> identity = co_await loadOrCreate();
    if (!identity.ok())
        co_return Outcome<QString>::failure(identity.error());
    const QByteArray message = canonicalChallengeMessage(identity.value().agentId, challenge, issuedAt,
                                                         identity.value().publicKey).toUtf8();
    // A signature has the fixed length of 64 bytes, hence no length is asked for below; it goes
    // out as 86 characters.
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()),
                         reinterpret_cast<const unsigned char *>(identity.value().secretKey.constData()));
    co_return base64UrlNoPadding(signature);
}

// The signature covers these exact bytes, so the labels, their order and the single newlines
// between them, with none at the end, must match what the broker checks. The parameters come in
// another order than the lines: publicKey is last here but third in the text, and as all four are
// strings the compiler will not notice a swap.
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
    // Restores the padding that the decoder counts on: "QQ" has 2 characters and gets 2 signs, 43
    // characters get 1, and a length that is a multiple of 4 gets none, so text that is already
    // padded passes unchanged.
    padded.append(QByteArray((4 - padded.size() % 4) % 4, '='));
    // Without the abort flag Qt would skip characters outside the alphabet and give back bytes for
    // damaged text.
    const auto decoded = QByteArray::fromBase64Encoding(
        padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return Outcome<QByteArray>::failure(QStringLiteral("Invalid base64url value"));
    return *decoded;
}

// Hashes the raw key bytes, not their base64url text; a hash of the text would be a different
// fingerprint.
QString AgentIdentityService::fingerprint(const QByteArray &publicKey)
{
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(digest.data()),
                       reinterpret_cast<const unsigned char *>(publicKey.constData()), size_t(publicKey.size()));
    return base64UrlNoPadding(digest);
}

} // namespace kestrova
