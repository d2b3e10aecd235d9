/*
 * Exercises the agent's identity store on a real file system: creating the key file, loading it
 * back, refusing unusable files and links, choosing the storage directory and signing challenges.
 * Before a test function or data row runs, init picks and clears its directory; service() then
 * builds a service on that path, and QCoro::waitFor turns its tasks into plain results. A service
 * answers from memory once it has loaded an identity, so a changed file is seen only through a new
 * service.
 */
#include "services/agent_identity_service.h"

#include "agent_signature_check.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace kestrova;

namespace {

// A file that is missing or is not a JSON object yields an empty object here, so a failure shows
// up later as absent keys.
QJsonObject readJson(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Truncates, so a shorter text leaves no tail of the old one. A failed QVERIFY in here marks the
// running test as failed but returns only from this helper; the caller goes on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

int modeOf(const QString &path)
{
    // Zero-initialised so that a failed stat reads as mode 0. stat follows links, so a link
    // reports the mode of its target.
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    // Drops the file type bits: a regular file's 0100600 becomes 0600, which compares directly
    // with the octal literals in the tests.
    return int(info.st_mode & 0777);
}

// Restores an environment variable when the test ends.
class EnvironmentOverride
{
public:
    // An absent value unsets the variable, while an empty one leaves it set to nothing; the
    // storage directory tests need both. The old value is read in the initialiser list, before the
    // body overwrites it.
    EnvironmentOverride(const char *name, std::optional<QByteArray> value)
        : m_name(name), m_old(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
    {
        value ? qputenv(name, *value) : qunsetenv(name);
    }
    // Runs on early returns too, including those made by a failed QVERIFY or QCOMPARE, so one
    // test's environment does not reach the next.
    ~EnvironmentOverride() { m_old ? qputenv(m_name, *m_old) : qunsetenv(m_name); }

private:
    // Only the pointer is kept, and the destructor still uses it, so pass a string literal or
    // something else that outlives this object.
    const char *m_name;
    std::optional<QByteArray> m_old;
};

} // namespace

// Q_OBJECT and the private slots section let Qt Test find the tests by name. A slot ending in
// _data supplies the rows for the slot of the same name without that ending.
class AgentIdentityServiceTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    // Set by init for the current test; services read it through a lambda rather than holding a
    // copy.
    QString m_directory;

    AgentIdentityService service()
    {
        // Each call gives a service with nothing loaded yet. The lambda captures this, so the
        // service must not outlive the test object.
        return AgentIdentityService([this] { return m_directory; });
    }
    QString identityPath() const { return m_directory + QStringLiteral("/agent_identity.json"); }

    // A valid file written by a first service, for the loading cases to alter.
    QJsonObject freshFile()
    {
        AgentIdentityService first = service();
        // Waiting here matters: the file has to be complete before it is read back and altered.
        QCoro::waitFor(first.loadOrCreate());
        return readJson(identityPath());
    }

private slots:
    void init()
    {
        // For agentIdIsStoredOrDerived the path ends in /agentIdIsStoredOrDerived/kestrova-agent.
        // Rows of one data-driven test share a path, so the removal below is what separates them.
        // The directory is not made again here: tests that place a file themselves call mkpath
        // first, the others leave it to the service.
        m_directory = m_root.path() + QStringLiteral("/%1/kestrova-agent").arg(QTest::currentTestFunction());
        QDir(m_directory).removeRecursively();
    }

    void createsOwnerOnlyFileOfTheExpectedShape()
    {
        AgentIdentityService identityService = service();
        const Outcome<AgentIdentity> identity = QCoro::waitFor(identityService.loadOrCreate());
        QVERIFY2(identity.ok(), qPrintable(identity.error()));

        const QJsonObject file = readJson(identityPath());
        QCOMPARE(file.keys().size(), 7);
        QCOMPARE(QJsonDocument(file).toJson().isEmpty(), false);
        // The raw text is needed as well, because QJsonObject sorts its keys and so cannot show
        // the order or the indentation in the file.
        QFile raw(identityPath());
        raw.open(QIODevice::ReadOnly);
        const QByteArray text = raw.readAll();
        // Keys in their fixed order, two-space indentation.
        QVERIFY(text.indexOf("\"version\"") < text.indexOf("\"algorithm\""));
        QVERIFY(text.indexOf("\"fingerprint\"") < text.indexOf("\"createdAt\""));
        QVERIFY(text.startsWith("{\n  \"version\": 1,"));

        QCOMPARE(file["algorithm"].toString(), QStringLiteral("ed25519"));
        // Each holds 32 bytes as base64url without padding: 256 bits at 6 bits a character need
        // 42.67, so 43 characters. Padded text would have 44 and end in '='.
        for (const char *key : {"publicKey", "privateSeed", "fingerprint"}) {
            QCOMPARE(file[key].toString().size(), 43);
            QVERIFY(!file[key].toString().contains(QLatin1Char('=')));
        }
        // The id is the prefix plus the first 16 of the fingerprint's 43 characters, 22 characters
        // in total.
        QCOMPARE(file["agentId"].toString(), QStringLiteral("agent_") + file["fingerprint"].toString().left(16));
        QVERIFY(file["createdAt"].toString().endsWith(QLatin1Char('Z')));
        QCOMPARE(identity.value().agentId, file["agentId"].toString());
        QCOMPARE(identity.value().publicKey, file["publicKey"].toString());

        QCOMPARE(modeOf(identityPath()), 0600);
        QCOMPARE(modeOf(m_directory), 0700);
        // No temporary file is left beside it.
        QCOMPARE(QDir(m_directory).entryList(QDir::Files), QStringList{QStringLiteral("agent_identity.json")});
    }

    void secondCallReturnsTheSameIdentityWithoutTouchingTheFile()
    {
        AgentIdentityService identityService = service();
        const auto first = QCoro::waitFor(identityService.loadOrCreate());
        // With the file gone, a second success can only come from memory, and the last check shows
        // that the file is not written again either.
        QFile::remove(identityPath());
        const auto second = QCoro::waitFor(identityService.loadOrCreate());
        QVERIFY(second.ok());
        QCOMPARE(second.value().agentId, first.value().agentId);
        QVERIFY(!QFileInfo::exists(identityPath()));
    }

    void reloadsTheSameKeyAndTightensPermissions()
    {
        // The loosened modes below are set after the first service has finished, and a second
        // service then loads the file, since the first would answer without looking at the disk.
        const QJsonObject written = freshFile();
        ::chmod(QFile::encodeName(identityPath()).constData(), 0644);
        ::chmod(QFile::encodeName(m_directory).constData(), 0755);
        AgentIdentityService identityService = service();
        const auto loaded = QCoro::waitFor(identityService.loadOrCreate());
        QVERIFY2(loaded.ok(), qPrintable(loaded.error()));
        QCOMPARE(loaded.value().publicKey, written["publicKey"].toString());
        QCOMPARE(loaded.value().keyFingerprint, written["fingerprint"].toString());
        QCOMPARE(modeOf(identityPath()), 0600);
        QCOMPARE(modeOf(m_directory), 0700);
    }

    void loadingCases_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("expectedError");

        // Undefined is the marker for "delete this key". It differs from Null, which stays in the
        // file as a key with a null value; the publicKey rows cover both.
        const QJsonValue removed = QJsonValue(QJsonValue::Undefined);
        QTest::newRow("version 2") << "version" << QJsonValue(2) << "Unsupported agent identity file";
        QTest::newRow("version as text") << "version" << QJsonValue("1") << "Unsupported agent identity file";
        QTest::newRow("no version") << "version" << removed << "Unsupported agent identity file";
        QTest::newRow("algorithm rsa") << "algorithm" << QJsonValue("rsa") << "Unsupported agent identity file";
        QTest::newRow("no private seed") << "privateSeed" << removed << "Missing base64url value";
        QTest::newRow("empty private seed") << "privateSeed" << QJsonValue("") << "Missing base64url value";
        QTest::newRow("private seed of another type") << "privateSeed" << QJsonValue(12) << "privateSeed is not text";
        // Four base64url characters decode cleanly, but to only 3 bytes, so the length check is
        // what refuses them.
        QTest::newRow("short private seed") << "privateSeed" << QJsonValue("AAAA") << "privateSeed must hold 32 bytes";
        // Five characters leave a remainder of 1 modulo 4. That last character carries 6 bits, too
        // few for a byte, so no input encodes to this length and decoding itself fails.
        QTest::newRow("seed of remainder 1") << "privateSeed" << QJsonValue("AAAAA") << "Invalid base64url value";
        QTest::newRow("changed public key") << "publicKey"
                                            << QJsonValue("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
                                            << "Agent identity public key mismatch";
        // The public key can be worked out from the private seed, so a missing or null one still
        // loads and must equal the original. Only a present key that disagrees with the seed is an
        // error.
        QTest::newRow("no public key") << "publicKey" << removed << "";
        QTest::newRow("null public key") << "publicKey" << QJsonValue(QJsonValue::Null) << "";
        QTest::newRow("unparsable createdAt") << "createdAt" << QJsonValue("yesterday") << "";
    }

    void loadingCases()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, expectedError);

        QJsonObject file = freshFile();
        // Taken before the change below, which may remove or replace this very key.
        const QString expectedKey = file["publicKey"].toString();
        if (value.isUndefined())
            file.remove(key);
        else
            file.insert(key, value);
        // toJson writes the keys in sorted order, not in the order the service uses, so the rows
        // that load also show that key order does not matter when reading.
        writeFile(identityPath(), QJsonDocument(file).toJson());

        AgentIdentityService identityService = service();
        // An unparsable createdAt is replaced by the time of loading. The second of slack allows
        // for a time cut to whole seconds: loading at 12:00:05.400 gives a bound of 12:00:04.400,
        // which 12:00:05 still passes.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const auto loaded = QCoro::waitFor(identityService.loadOrCreate());
        if (expectedError.isEmpty()) {
            QVERIFY2(loaded.ok(), qPrintable(loaded.error()));
            QCOMPARE(loaded.value().publicKey, expectedKey);
            if (key == QLatin1String("createdAt"))
                QVERIFY(loaded.value().createdAt >= before);
        } else {
            QVERIFY(!loaded.ok());
            QCOMPARE(loaded.error(), expectedError);
        }
    }

    void damagedFilesFailAndAreLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{ not json");
        // Valid JSON, but without an object at the top, so parsing succeeds and the shape is what
        // must be refused.
        QTest::newRow("an array") << QByteArray("[1, 2]");
    }

    void damagedFilesFailAndAreLeftAlone()
    {
        QFETCH(QByteArray, content);
        QDir().mkpath(m_directory);
        writeFile(identityPath(), content);
        AgentIdentityService identityService = service();
        QVERIFY(!QCoro::waitFor(identityService.loadOrCreate()).ok());
        QFile file(identityPath());
        file.open(QIODevice::ReadOnly);
        // The bytes must be unchanged: writing a new identity over a damaged file would destroy a
        // seed that might still be recovered from it.
        QCOMPARE(file.readAll(), content);
    }

    // A link at the identity's name is never taken for the identity, nor replaced by a new one: a
    // link into a drive that is not mounted would otherwise cost the agent its registration.
    void symbolicLinkIsRefusedAndLeftAlone_data()
    {
        QTest::addColumn<bool>("dangling");
        QTest::newRow("dangling") << true;
        QTest::newRow("to a valid identity") << false;
    }
    void symbolicLinkIsRefusedAndLeftAlone()
    {
        QFETCH(bool, dangling);
        // Lies outside m_directory, so the listing at the end should show the link alone. init
        // does not clear this place, and QFile::rename does not overwrite, hence the removal
        // first.
        const QString target = m_root.path() + QStringLiteral("/%1-elsewhere.json").arg(QTest::currentDataTag());
        QFile::remove(target);
        if (!dangling) {
            freshFile();
            // Moving the file away keeps a loadable identity at the target and frees the name for
            // the link. The refusal in this row is therefore due to the link, not to the content.
            QVERIFY(QFile::rename(identityPath(), target));
        }
        // Needed for the dangling row, where no service has run yet to create the directory.
        QDir().mkpath(m_directory);
        QVERIFY(QFile::link(target, identityPath()));

        AgentIdentityService identityService = service();
        const auto loaded = QCoro::waitFor(identityService.loadOrCreate());
        QVERIFY(!loaded.ok());
        QCOMPARE(loaded.error(), QStringLiteral("The agent identity file %1 is a symbolic link; only a regular file is used")
                                     .arg(identityPath()));
        QCOMPARE(QFileInfo(identityPath()).symLinkTarget(), target);
        // In the dangling row this shows that nothing was created through the link; in the other,
        // that the target was not removed.
        QCOMPARE(QFileInfo::exists(target), !dangling);
        // QDir::System is required for a dangling link to be listed at all.
        QCOMPARE(QDir(m_directory).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("agent_identity.json")});
    }

    // A new identity never takes the place of anything already under its name, whatever came
    // there between the look and the write.
    void newFileNeverReplacesWhatIsThere_data()
    {
        QTest::addColumn<QString>("existing");
        QTest::newRow("a file") << "file";
        QTest::newRow("a dangling link") << "dangling link";
        QTest::newRow("nothing") << "";
    }
    void newFileNeverReplacesWhatIsThere()
    {
        QFETCH(QString, existing);
        QDir().mkpath(m_directory);
        // Inside m_directory, unlike in the previous test, so a file created by writing through
        // the link would also appear in the final listing.
        const QString target = m_directory + QStringLiteral("/absent-target.json");
        if (existing == QLatin1String("file"))
            writeFile(identityPath(), "theirs");
        else if (!existing.isEmpty())
            QVERIFY(QFile::link(target, identityPath()));

        // Called directly, without loadOrCreate's own look at the path, so an entry placed above
        // acts like one that appeared just before the write.
        const AgentIdentityService::NewFile outcome = AgentIdentityService::writeNewFile(identityPath(), "ours");
        QCOMPARE(outcome.result, existing.isEmpty() ? AgentIdentityService::NewFile::written
                                                    : AgentIdentityService::NewFile::alreadyThere);
        QFile file(identityPath());
        // Opening this name would follow the link to a target that does not exist, so the link
        // itself is examined instead of its content.
        if (existing == QLatin1String("dangling link")) {
            QVERIFY(QFileInfo(identityPath()).isSymLink());
            QVERIFY(!QFileInfo::exists(target));
        } else {
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), existing.isEmpty() ? QByteArray("ours") : QByteArray("theirs"));
        }
        if (existing.isEmpty())
            QCOMPARE(modeOf(identityPath()), 0600);
        // No temporary file is left beside it.
        QCOMPARE(QDir(m_directory).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("agent_identity.json")});
    }

    void notARegularFileIsRefused()
    {
        QDir().mkpath(m_directory);
        // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
        // type has to be checked without such an open, or this test would hang.
        QVERIFY(::mkfifo(QFile::encodeName(identityPath()).constData(), 0600) == 0);
        AgentIdentityService identityService = service();
        const auto loaded = QCoro::waitFor(identityService.loadOrCreate());
        QVERIFY(!loaded.ok());
        QCOMPARE(loaded.error(), QStringLiteral("The agent identity file %1 is not a regular file").arg(identityPath()));
    }

    void agentIdIsStoredOrDerived()
    {
        QJsonObject file = freshFile();
        const QString derived = file["agentId"].toString();
        // This id does not match the fingerprint, yet it must be kept as stored; only a file
        // without an id gets the derived one.
        file["agentId"] = QStringLiteral("agent_chosen_by_broker");
        writeFile(identityPath(), QJsonDocument(file).toJson());
        AgentIdentityService keeping = service();
        QCOMPARE(QCoro::waitFor(keeping.loadOrCreate()).value().agentId, QStringLiteral("agent_chosen_by_broker"));

        file.remove(QStringLiteral("agentId"));
        writeFile(identityPath(), QJsonDocument(file).toJson());
        AgentIdentityService deriving = service();
        QCOMPARE(QCoro::waitFor(deriving.loadOrCreate()).value().agentId, derived);
    }

    void storageDirectoryFollowsTheEnvironment_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("home");
        QTest::addColumn<std::optional<QByteArray>>("xdgConfigHome");
        QTest::addColumn<QString>("expected");

        using Text = std::optional<QByteArray>;
        // Text() means the variable is unset and Text("") that it is set but empty. The rows
        // expect an empty value to count as missing, for HOME as well as for XDG_CONFIG_HOME.
        QTest::newRow("XDG wins over HOME") << Text("/home/ann") << Text("/cfg") << "/cfg/kestrova-agent";
        QTest::newRow("XDG without HOME") << Text() << Text("/cfg") << "/cfg/kestrova-agent";
        QTest::newRow("HOME alone") << Text("/home/ann") << Text() << "/home/ann/.config/kestrova-agent";
        QTest::newRow("empty XDG falls to HOME") << Text("/home/ann") << Text("") << "/home/ann/.config/kestrova-agent";
        QTest::newRow("neither") << Text("") << Text() << "";
    }

    void storageDirectoryFollowsTheEnvironment()
    {
        QFETCH(std::optional<QByteArray>, home);
        QFETCH(std::optional<QByteArray>, xdgConfigHome);
        QFETCH(QString, expected);
        // Both variables are set or unset in every row, so the result does not depend on the
        // environment the tests were started in.
        EnvironmentOverride homeOverride("HOME", home);
        EnvironmentOverride xdgOverride("XDG_CONFIG_HOME", xdgConfigHome);

        const QString directory = AgentIdentityService::defaultStorageDirectory();
        if (!expected.isEmpty()) {
            QCOMPARE(directory, expected);
            return;
        }
        // Without either variable a fresh temporary directory is made each time.
        QVERIFY(QFileInfo(directory).fileName().startsWith(QStringLiteral("kestrova-agent-identity-")));
        QVERIFY(QFileInfo(directory).isDir());
        QVERIFY(AgentIdentityService::defaultStorageDirectory() != directory);
        // This directory is made outside m_root, so the automatic clean-up of m_root does not
        // reach it.
        QDir(directory).removeRecursively();
    }

    void xdgConfigHomeHoldsTheFile()
    {
        const QString config = m_root.path() + QStringLiteral("/xdg");
        EnvironmentOverride homeOverride("HOME", std::nullopt);
        EnvironmentOverride xdgOverride("XDG_CONFIG_HOME", config.toLocal8Bit());
        // Built without a directory function, so it falls back on the environment; the overrides
        // must be in place before this line. HOME is unset to leave XDG_CONFIG_HOME as the only
        // source.
        AgentIdentityService identityService;
        QVERIFY(QCoro::waitFor(identityService.loadOrCreate()).ok());
        QVERIFY(QFileInfo::exists(config + QStringLiteral("/kestrova-agent/agent_identity.json")));
    }

    void canonicalTextIsFiveLines()
    {
        // The arguments come in another order than the lines: the id, the challenge, the time,
        // then the public key, which lands on the third line. "C 1" keeps its space unescaped, and
        // no newline follows the last line. Changing any of this changes the signed bytes.
        QCOMPARE(AgentIdentityService::canonicalChallengeMessage(QStringLiteral("agent_A"), QStringLiteral("C 1"),
                                                                 QStringLiteral("T"), QStringLiteral("P")),
                 QStringLiteral("Kestrova Agent Auth v1\nagentId:agent_A\npublicKey:P\nchallenge:C 1\nissuedAt:T"));
    }

    void signatureVerifiesOverTheCanonicalBytes()
    {
        AgentIdentityService identityService = service();
        const AgentIdentity identity = QCoro::waitFor(identityService.loadOrCreate()).value();
        // Characters beyond ASCII make the encoding count: the second one does not exist in
        // Latin-1, so signer and checker agree only if both turn the text into the same bytes.
        const QString challenge = QStringLiteral("nonce-\u00e9\u4e2d");
        const QString issuedAt = QStringLiteral("2025-03-01T09:30:00.123Z");
        const Outcome<QString> signature = QCoro::waitFor(identityService.signChallenge(challenge, issuedAt));
        QVERIFY(signature.ok());
        // An Ed25519 signature has 64 bytes: 512 bits at 6 bits a character give 85.33, so 86
        // characters without padding.
        QCOMPARE(signature.value().size(), 86);

        // The text is rebuilt by the separate checker, not by the service, so a mistake in the
        // service's own layout cannot confirm itself. Its arguments follow the order of the lines,
        // with the public key second.
        const QByteArray canonical = AgentSignatureCheck::canonicalText(identity.agentId, identity.publicKey, challenge, issuedAt);
        QVERIFY(AgentSignatureCheck::verifySignature(identity.publicKey, canonical, signature.value()));
        // One added byte must break the signature, which also shows that the checker does not
        // accept whatever it is given.
        QVERIFY(!AgentSignatureCheck::verifySignature(identity.publicKey, canonical + "x", signature.value()));
    }

    void signingFailsWhenTheIdentityCannotBeLoaded()
    {
        QDir().mkpath(m_directory);
        writeFile(identityPath(), "{\"version\": 2, \"algorithm\": \"ed25519\"}");
        AgentIdentityService identityService = service();
        // No loadOrCreate call comes first: signChallenge loads the identity itself and hands on
        // the loading error unchanged.
        const auto signature = QCoro::waitFor(identityService.signChallenge(QStringLiteral("c"), QStringLiteral("t")));
        QVERIFY(!signature.ok());
        QCOMPARE(signature.error(), QStringLiteral("Unsupported agent identity file"));
    }
};

// Supplies main with a QCoreApplication, which QCoro::waitFor needs for its event loop, and no
// GUI. The .moc include after it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(AgentIdentityServiceTest)
#include "agent_identity_service_test.moc"
