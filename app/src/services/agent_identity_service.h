#pragma once

#include "core/outcome.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

namespace kestrova {

// The agent's long-lived Ed25519 identity.
struct AgentIdentity {
    QString agentId;
    QString publicKey;        // base64url without padding
    QByteArray privateSeed;   // 32 bytes
    QByteArray secretKey;     // libsodium's 64-byte signing key derived from the seed
    QString keyFingerprint;   // SHA-256 of the public key, base64url without padding
    QDateTime createdAt;      // UTC
};

// Loads or creates the identity file and signs broker challenges with its key.
class AgentIdentityService
{
public:
    using DirectoryProvider = std::function<QString()>;

    // `storageDirectory` is asked for the directory each time the file's path is needed.
    explicit AgentIdentityService(DirectoryProvider storageDirectory = defaultStorageDirectory);

    QCoro::Task<Outcome<AgentIdentity>> loadOrCreate();
    // The agent's data folder, where the identity is kept.
    QString storageDirectory() const { return m_storageDirectory(); }
    QCoro::Task<Outcome<QString>> signChallenge(QString challenge, QString issuedAt);

    static QString canonicalChallengeMessage(const QString &agentId, const QString &challenge,
                                             const QString &issuedAt, const QString &publicKey);
    static QString defaultStorageDirectory();
    static QString fileName();

    // Writes `content` as a new owner-only file named `path`, whole or not at all, and never in
    // place of anything already there under that name (a file, a link, even a dangling one).
    struct NewFile {
        enum Result { written, alreadyThere, failed } result;
        QString error;
    };
    static NewFile writeNewFile(const QString &path, const QByteArray &content);

    // base64url helpers shared with tests.
    static QString base64UrlNoPadding(const QByteArray &bytes);
    static Outcome<QByteArray> decodeBase64Url(const std::optional<QString> &text);
    static QString fingerprint(const QByteArray &publicKey);

private:
    QString identityFile() const;
    Outcome<AgentIdentity> load(const QString &path) const;
    Outcome<AgentIdentity> create(const QString &path) const;

    DirectoryProvider m_storageDirectory;
    std::optional<AgentIdentity> m_identity;
};

} // namespace kestrova
