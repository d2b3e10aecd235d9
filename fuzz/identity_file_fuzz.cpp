// Any content in the identity file: loading gives a clear error or an identity whose seed, key pair,
// public key and fingerprint agree, and never changes, replaces or adds a file.

#include "fuzz_support.h"
#include "services/agent_identity_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sodium.h>
#include <sys/stat.h>

using namespace kestrova;
using kestrova::fuzz::require;

namespace {

// In memory where the system has it: the target writes one file per input.
QString scratchDirectory()
{
    static QTemporaryDir directory(QDir(QStringLiteral("/dev/shm")).exists()
                                       ? QStringLiteral("/dev/shm/kestrova-identity-fuzz-XXXXXX")
                                       : QDir::tempPath() + QStringLiteral("/kestrova-identity-fuzz-XXXXXX"));
    require(directory.isValid(), "a scratch directory can be made");
    return directory.path();
}

// A file replaced by another (written beside it and renamed over it) has a new inode.
ino_t inodeOf(const QString &path)
{
    struct stat status {};
    require(::stat(QFile::encodeName(path).constData(), &status) == 0, "the identity file is still there");
    return status.st_ino;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    require(file.open(QIODevice::ReadOnly), "the identity file is still readable");
    return file.readAll();
}

// libsodium's signing key is the seed followed by the public key the loader derived from it.
void checkIdentity(const AgentIdentity &identity)
{
    require(identity.privateSeed.size() == crypto_sign_SEEDBYTES, "the seed has 32 bytes");
    require(identity.secretKey.size() == crypto_sign_SECRETKEYBYTES
                && identity.secretKey.first(crypto_sign_SEEDBYTES) == identity.privateSeed,
            "the signing key comes from the seed");
    const QByteArray publicKey = identity.secretKey.sliced(crypto_sign_SEEDBYTES);
    require(identity.publicKey == AgentIdentityService::base64UrlNoPadding(publicKey), "the public key text is the key's");
    require(identity.keyFingerprint == AgentIdentityService::fingerprint(publicKey), "the fingerprint is the key's");
    require(identity.createdAt.isValid() && identity.createdAt.timeSpec() == Qt::UTC, "createdAt is a UTC time");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureCoreApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString directory = scratchDirectory();
    const QString path = directory + QLatin1Char('/') + AgentIdentityService::fileName();
    const QByteArray content(reinterpret_cast<const char *>(data), qsizetype(size));
    {
        QFile file(path);
        require(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size(),
                "the input can be written");
    }
    const ino_t inode = inodeOf(path);

    AgentIdentityService service([directory] { return directory; });
    const Outcome<AgentIdentity> loaded = QCoro::waitFor(service.loadOrCreate());
    require(inodeOf(path) == inode && readAll(path) == content, "loading never rewrites or replaces the file");
    require(QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                == QStringList{AgentIdentityService::fileName()},
            "loading leaves no other file");
    if (!loaded.ok()) {
        require(!loaded.error().trimmed().isEmpty(), "a failure says why");
        return 0;
    }
    checkIdentity(loaded.value());
    return 0;
}
