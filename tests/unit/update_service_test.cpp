/*
 * Drives AgentUpdateService through its public calls with a fetcher, a clock and a storage
 * directory that the tests control, so no test needs the network. Before each test function or
 * data row, init() builds a new service over an empty directory. The parsing tests call the
 * service directly, while the tests of whole checks go through check(), which runs the coroutine
 * to its end. They then compare three things: the result, the fetches counted by ManifestStub and
 * the record file read back from disk. The service's callbacks read the members when called, so a
 * test can move the clock or change the answer after the service exists.
 */
#include "core/one_shot.h"
#include "core/wire_time.h"
#include "services/update_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;
using namespace std::chrono_literals;
using Status = AgentUpdateCheckStatus;

// QTest::addColumn and QFETCH identify a column's type through Qt's meta-type system, which these
// lines make the types known to. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(AgentUpdateCheckStatus)
Q_DECLARE_METATYPE(Outcome<QString>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// A qint64, so products such as 7 * 24 * hourMs (604800000 ms) are worked out in 64 bits.
constexpr qint64 hourMs = 3600 * 1000;

// Local time of 2025-03-01T09:30:00.123Z: what the clock says in the tests.
const QDateTime now = QDateTime(QDate(2025, 3, 1), QTime(9, 30, 0, 123), Qt::UTC).toLocalTime();

// The version is pasted in without JSON escaping, so it must not hold a quote or a backslash. The
// one entry is "linux", which has to match the platform set in init().
QString linuxManifest(const QString &version)
{
    return QString::fromUtf8("{\"version\":\"%1\",\"files\":{\"linux\":{\"url\":\"https://downloads.kestrova.example/a.tar.gz\","
                          "\"name\":\"a.tar.gz\"}}}")
        .arg(version);
}

Json parsed(const char *text)
{
    return Json::parse(text);
}

// An update server in memory: answers every fetch with `answer` and counts the fetches.
struct ManifestStub {
    // The same version that the schedule tests pass as the current one, so a check that does fetch
    // ends as upToDate without further set-up.
    Outcome<QString> answer = linuxManifest(QStringLiteral("1.0.0"));
    QList<QUrl> fetched;

    // The closure keeps a pointer to this stub, so the stub must stay at its address for as long
    // as the service may fetch. That is why init() assigns a new value to m_stub instead of making
    // another object.
    AgentUpdateService::Fetcher fetcher()
    {
        return [this](QUrl url) -> QCoro::Task<Outcome<QString>> {
            fetched.append(url);
            // `answer` has to survive the fetch: failedAutomaticCheckLeavesTheRecord() sets it
            // once, fetches twice and expects the same failure both times.
            Outcome<QString> copy = answer; // QCoro moves from what co_return names
            co_return copy;
        };
    }
};

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for its
// namesake, which then runs once per row; init() is run before every one of those runs. The
// helpers stand under a plain `private:` so that they are not taken for tests.
class UpdateServiceTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // A failed check here makes Qt Test leave out the test function that would follow.
        QVERIFY(m_storage.isValid());
        // A directory that does not exist yet: recording creates it with its parents.
        m_directory = m_storage.path() + QStringLiteral("/config/kestrova-agent");
        // m_storage lasts as long as the test object, so a record left by the previous row would
        // still be there and make the next check skip. On the first run there is nothing to
        // remove.
        QDir(m_directory).removeRecursively();
        m_now = now;
        m_stub = ManifestStub{};
        AgentSettings settings;
        settings.updateManifestUrl = QStringLiteral("https://downloads.kestrova.example/agent/latest.json");
        // Fixed rather than taken from the machine, so the manifests' "linux" entry is chosen
        // wherever the tests run.
        settings.platform = QStringLiteral("linux");
        // Both lambdas read the members at each call. Assigning m_now later therefore moves the
        // service's clock, as the manual check test does with 60 seconds.
        m_service = std::make_unique<AgentUpdateService>(
            settings, m_stub.fetcher(), [this] { return m_now; }, [this] { return m_directory; });
    }

    // The prefix has to go before the suffix is cut: "agent-v1.4.2+15" cut at its first minus
    // would leave "agent". The suffix starts at whichever of plus and minus comes first, so
    // "1.0+build-7" and "1.0-rc.1+7" both give "1.0".
    void normaliseVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("normalised");
        QTest::newRow("tag with build") << "agent-v1.4.2+15" << "1.4.2";
        QTest::newRow("v and pre-release") << "v2.0.0-beta.1" << "2.0.0";
        QTest::newRow("spaces") << "  1.2.3 \n" << "1.2.3";
        QTest::newRow("agent-v then v") << "agent-vv1.0" << "1.0";
        QTest::newRow("plus before minus") << "1.0+build-7" << "1.0";
        QTest::newRow("minus before plus") << "1.0-rc.1+7" << "1.0";
        QTest::newRow("capital V stays") << "V1.0" << "V1.0";
        QTest::newRow("empty") << "" << "";
    }
    void normaliseVersion()
    {
        QFETCH(QString, version);
        QFETCH(QString, normalised);
        QCOMPARE(AgentUpdateService::normaliseVersion(version), normalised);
    }

    // A part that is not a number counts as 0 and keeps its place, so "1..2" gives 1, 0, 2 and
    // later parts do not shift. Empty text gives a single 0, not an empty list.
    void versionParts_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QList<qint64>>("parts");
        QTest::newRow("plain") << "1.2.3" << QList<qint64>{1, 2, 3};
        QTest::newRow("empty") << "" << QList<qint64>{0};
        QTest::newRow("empty part") << "1..2" << QList<qint64>{1, 0, 2};
        QTest::newRow("word part") << "v1.x.3" << QList<qint64>{1, 0, 3};
        // 4294967296 is 2 to the power of 32, which a 32-bit part could not hold.
        QTest::newRow("beyond 32 bits") << "4294967296.1" << QList<qint64>{4294967296, 1};
    }
    void versionParts()
    {
        QFETCH(QString, version);
        QFETCH(QList<qint64>, parts);
        QCOMPARE(AgentUpdateService::versionParts(version), parts);
    }

    void compareVersions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::newRow("missing part is 0") << "1.2" << "1.2.0" << 0;
        QTest::newRow("numeric, not text") << "1.10" << "1.9" << 1;
        QTest::newRow("pre-release equals release") << "1.0.0-beta" << "1.0.0" << 0;
        QTest::newRow("tag against build") << "agent-v1.5.0" << "1.4.9+42" << 1;
        QTest::newRow("older") << "1.3.9" << "1.4" << -1;
        QTest::newRow("longer and newer") << "1.4.0.1" << "1.4" << 1;
        QTest::newRow("fallback version") << "0.0.1" << "0.0.0" << 1;
        QTest::newRow("words count as 0") << "1.x" << "1.0" << 0;
    }
    void compareVersions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        QCOMPARE(AgentUpdateService::compareVersions(a, b), order);
        // Each row also runs with its sides swapped, so "1.3.9" against "1.4" gives -1 and then 1.
        // This catches a comparison that fills up only one side with zeros.
        QCOMPARE(AgentUpdateService::compareVersions(b, a), -order);
    }

    // Manifests that offer nothing this agent may use or open.
    void parseLatestRefuses_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        // Everything but the address is in order in these manifests, so a refusal can only come
        // from the url.
        const auto entry = [](const char *url) {
            return QByteArray("{\"version\":\"2.0\",\"files\":{\"linux\":{\"name\":\"a.tar.gz\",\"url\":\"") + url
                + "\"}}}";
        };
        QTest::newRow("no platform entry") << QByteArray("{\"version\":\"2.0\",\"files\":{\"macos\":{\"url\":\"https://h/a\",\"name\":\"a\"}}}");
        QTest::newRow("entry not an object") << QByteArray("{\"version\":\"2.0\",\"files\":{\"linux\":\"https://h/a\"}}");
        QTest::newRow("files not an object") << QByteArray("{\"version\":\"2.0\",\"files\":[]}");
        QTest::newRow("no version") << QByteArray("{\"files\":{\"linux\":{\"url\":\"https://h/a\",\"name\":\"a\"}}}");
        QTest::newRow("blank version") << QByteArray("{\"version\":\"  \",\"files\":{\"linux\":{\"url\":\"https://h/a\",\"name\":\"a\"}}}");
        QTest::newRow("null version") << QByteArray("{\"version\":null,\"files\":{\"linux\":{\"url\":\"https://h/a\",\"name\":\"a\"}}}");
        QTest::newRow("no name") << QByteArray("{\"version\":\"2.0\",\"files\":{\"linux\":{\"url\":\"https://h/a\"}}}");
        QTest::newRow("blank url") << entry(" ");
        // The next three have no scheme. They are refused as they stand and are not resolved
        // against the manifest's own address.
        QTest::newRow("relative path") << entry("downloads/a.tar.gz");
        QTest::newRow("absolute path") << entry("/agent/a.tar.gz");
        QTest::newRow("no scheme, host only") << entry("//downloads.kestrova.example/a.tar.gz");
        QTest::newRow("http") << entry("http://downloads.kestrova.example/a.tar.gz");
        QTest::newRow("local file") << entry("file:///etc/passwd");
        QTest::newRow("script") << entry("javascript:alert(1)");
        QTest::newRow("other program") << entry("ms-settings:network");
        // The scheme alone is not enough: this one is https, yet what follows is a path and no
        // host.
        QTest::newRow("https without host") << entry("https:a.tar.gz");
        QTest::newRow("unparsable") << entry("https://exa mple.com/a");
    }
    void parseLatestRefuses()
    {
        QFETCH(QByteArray, manifest);
        // The current version is below the 2.0 that the complete manifests offer, so no row is
        // refused for being old.
        QCOMPARE(m_service->parseLatest(Json::parse(manifest.toStdString()), QStringLiteral("1.0")), std::nullopt);
    }

    // Spaces around the version, url and name are dropped, the version loses its prefix and the
    // scheme is matched whatever its case. Both versions in the result are in normalised form, so
    // "1.4.9+42" comes back as "1.4.9".
    void parseLatestReadsTheEntry()
    {
        const auto info = m_service->parseLatest(
            parsed("{\"version\":\" agent-v1.5.0 \",\"publishedAt\":\"2025-03-05T10:00:00Z\",\"sha256\":\"ab\","
"                       \"files\":{\"linux\":{\"url\":\" HTTPS://downloads.kestrova.example/a.tar.gz \","
"                                         \"name\":\" a.tar.gz \",\"size\":2048.0}}}"),
            QStringLiteral("1.4.9+42"));
        // QVERIFY returns from the test when the result is empty, so the lines below may
        // dereference it.
        QVERIFY(info);
        QCOMPARE(info->currentVersion, QStringLiteral("1.4.9"));
        QCOMPARE(info->latestVersion, QStringLiteral("1.5.0"));
        QCOMPARE(info->downloadUrl, QUrl(QStringLiteral("https://downloads.kestrova.example/a.tar.gz")));
        QCOMPARE(info->fileName, QStringLiteral("a.tar.gz"));
        QCOMPARE(info->size, 2048);
        QCOMPARE(info->publishedAt, QDateTime(QDate(2025, 3, 5), QTime(10, 0), Qt::UTC));
        // QDateTime compares instants, so the line above would pass for a UTC value as well; the
        // conversion to local time needs its own check.
        QCOMPARE(info->publishedAt->timeSpec(), Qt::LocalTime);
    }

    // An unusable size only leaves the size empty; the update itself is still offered, as
    // QVERIFY(info) in the test demands.
    void parseLatestSize_data()
    {
        QTest::addColumn<QByteArray>("size");
        QTest::addColumn<std::optional<qint64>>("expected");
        QTest::newRow("integer") << QByteArray("1536") << std::optional<qint64>(1536);
        QTest::newRow("real number") << QByteArray("2048.0") << std::optional<qint64>(2048);
        QTest::newRow("fraction cut") << QByteArray("2048.9") << std::optional<qint64>(2048);
        QTest::newRow("digits as text") << QByteArray("\"2048\"") << std::optional<qint64>();
        QTest::newRow("null") << QByteArray("null") << std::optional<qint64>();
        QTest::newRow("negative") << QByteArray("-1") << std::optional<qint64>();
        // Converting a floating-point number that does not fit the integer type is undefined in
        // C++, so the range has to be tested before the conversion.
        QTest::newRow("beyond 64 bits") << QByteArray("1e300") << std::optional<qint64>();
        // This is 2 to the power of 64 less 1, which would turn into -1 if it were forced into a
        // qint64.
        QTest::newRow("beyond signed 64 bits") << QByteArray("18446744073709551615") << std::optional<qint64>();
    }
    void parseLatestSize()
    {
        QFETCH(QByteArray, size);
        QFETCH(std::optional<qint64>, expected);
        // The size goes in as raw JSON, so each row picks its own type; the "digits as text" row
        // brings its quotes along.
        const auto info = m_service->parseLatest(
            Json::parse("{\"version\":\"2.0\",\"files\":{\"linux\":{\"url\":\"https://h/a\",\"name\":\"a\",\"size\":" + size.toStdString()
                        + "}}}"),
            QStringLiteral("1.0"));
        QVERIFY(info);
        QCOMPARE(info->size, expected);
    }

    void parseLatestPublishedAt_data()
    {
        QTest::addColumn<QByteArray>("publishedAt");
        QTest::addColumn<bool>("present");
        QTest::newRow("UTC") << QByteArray("\"2025-03-05T10:00:00.123456Z\"") << true;
        // 11:00 at one hour ahead of UTC is 10:00 UTC, the same second as the row above, so one
        // expected text serves both.
        QTest::newRow("offset") << QByteArray("\"2025-03-05T11:00:00+01:00\"") << true;
        // As with the size, a date that cannot be read leaves only this field empty.
        QTest::newRow("not a date") << QByteArray("\"soon\"") << false;
        QTest::newRow("impossible date") << QByteArray("\"2025-02-30T10:00:00Z\"") << false;
        QTest::newRow("number") << QByteArray("1741168800") << false;
    }
    void parseLatestPublishedAt()
    {
        QFETCH(QByteArray, publishedAt);
        QFETCH(bool, present);
        const auto info = m_service->parseLatest(
            Json::parse("{\"version\":\"2.0\",\"publishedAt\":" + publishedAt.toStdString()
                        + ",\"files\":{\"linux\":{\"url\":\"https://h/a\",\"name\":\"a\"}}}"),
            QStringLiteral("1.0"));
        QVERIFY(info);
        QCOMPARE(info->publishedAt.has_value(), present);
        // Qt::ISODate writes whole seconds, so the fraction in the "UTC" row does not show in the
        // text.
        if (present)
            QCOMPARE(info->publishedAt->toUTC().toString(Qt::ISODate), QStringLiteral("2025-03-05T10:00:00Z"));
    }

    // What an automatic check that is due answers, and whether it is recorded.
    void outcomes_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<Outcome<QString>>("answer");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("message");
        const QString noDownload = QStringLiteral("No agent download is available for this platform yet.");
        const QString unexpected = QStringLiteral("The update service returned an unexpected response.");
        // Taken from the class itself, so the wording of the failure can change without touching
        // the table.
        const QString failed = AgentUpdateCheckResult::failed().message().value();
        QTest::newRow("newer") << "1.4.9+42" << Outcome<QString>(linuxManifest("agent-v1.5.0")) << Status::updateAvailable << "";
        QTest::newRow("same") << "1.4.0" << Outcome<QString>(linuxManifest("1.4")) << Status::upToDate << "";
        QTest::newRow("older") << "1.5.0" << Outcome<QString>(linuxManifest("1.4.9")) << Status::upToDate << "";
        QTest::newRow("unknown current version") << "0.0.0" << Outcome<QString>(linuxManifest("0.0.1")) << Status::updateAvailable << "";
        QTest::newRow("no entry for the platform")
            << "1.0" << Outcome<QString>(QString::fromUtf8("{\"version\":\"2.0\",\"files\":{\"macos\":{\"url\":\"https://h/a\",\"name\":\"a\"}}}"))
            << Status::unavailable << noDownload;
        // Valid JSON that is not an object counts as an answer from the service and gives
        // unavailable. Text that does not parse, as in the two rows after the next, gives failed.
        QTest::newRow("array") << "1.0" << Outcome<QString>(QStringLiteral("[1]")) << Status::unavailable << unexpected;
        QTest::newRow("text") << "1.0" << Outcome<QString>(QStringLiteral("\"1.2\"")) << Status::unavailable << unexpected;
        QTest::newRow("not JSON") << "1.0" << Outcome<QString>(QStringLiteral("<html>")) << Status::failed << failed;
        QTest::newRow("JSON cut short") << "1.0" << Outcome<QString>(QStringLiteral("{\"version\":")) << Status::failed << failed;
        // The fetcher's own reason, "404", does not reach the result; the general failure message
        // stands in its place.
        QTest::newRow("fetch failed") << "1.0" << Outcome<QString>::failure(QStringLiteral("404")) << Status::failed << failed;
    }
    void outcomes()
    {
        QFETCH(QString, current);
        QFETCH(Outcome<QString>, answer);
        QFETCH(Status, status);
        QFETCH(QString, message);
        // init() left no record, so the automatic check below is due in every row.
        m_stub.answer = answer;
        const AgentUpdateCheckResult result = check(current);
        QCOMPARE(result.status(), status);
        QCOMPARE(result.message().value_or(QString()), message);
        QCOMPARE(result.info().has_value(), status == Status::updateAvailable);
        QCOMPARE(m_stub.fetched, QList<QUrl>{m_service->manifestUri()});
        // Every answer of the service is recorded; a failure is not, so the next start tries again.
        QCOMPARE(record(), status == Status::failed ? std::nullopt : std::optional<QString>("2025-03-01T09:30:00.123Z"));
    }

    void updateInfoOfTheCheck()
    {
        m_stub.answer = linuxManifest(QStringLiteral("agent-v1.5.0"));
        const AgentUpdateCheckResult result = check(QStringLiteral("1.4.9+42"));
        QCOMPARE(result.info()->latestVersion, QStringLiteral("1.5.0"));
        QCOMPARE(result.info()->currentVersion, QStringLiteral("1.4.9"));
    }

    // When the last automatic check was, and whether the next one is due.
    void schedule_data()
    {
        QTest::addColumn<std::optional<QString>>("recorded");
        QTest::addColumn<bool>("due");
        // A negative argument gives a time ahead of the clock, as before(-hourMs) does.
        const auto before = [](qint64 ms) { return std::optional<QString>(toWireTime(now.addMSecs(-ms))); };
        QTest::newRow("no record") << std::optional<QString>() << true;
        QTest::newRow("23 hours ago") << before(23 * hourMs) << false;
        // The limit is 86400000 ms: at 86399999 ms the check is not yet due, and at exactly
        // 86400000 it is.
        QTest::newRow("just under 24 hours ago") << before(24 * hourMs - 1) << false;
        QTest::newRow("24 hours ago") << before(24 * hourMs) << true;
        QTest::newRow("a week ago") << before(7 * 24 * hourMs) << true;
        QTest::newRow("an hour ahead") << before(-hourMs) << false;
        QTest::newRow("a line break after it") << std::optional<QString>(*before(hourMs) + "\n") << false;
        // Digits beyond milliseconds must not count. Cut to .123 the record is exactly 24 hours
        // old and due; with .123456 it would fall 0.456 ms short.
        QTest::newRow("microseconds") << std::optional<QString>("2025-02-28T09:30:00.123456Z") << true;
        QTest::newRow("offset form") << std::optional<QString>("2025-03-01T10:30:00+01:00") << false;
        // A record that cannot be read as a time counts as no record, so it cannot hold up checks
        // for good.
        QTest::newRow("garbage") << std::optional<QString>("yesterday") << true;
        QTest::newRow("empty") << std::optional<QString>("") << true;
    }
    void schedule()
    {
        QFETCH(std::optional<QString>, recorded);
        QFETCH(bool, due);
        if (recorded)
            writeRecord(*recorded);
        const AgentUpdateCheckResult result = check(QStringLiteral("1.0.0"));
        QCOMPARE(result.status(), due ? Status::upToDate : Status::skipped);
        QCOMPARE(m_stub.fetched.size(), due ? 1 : 0);
        // A check that ran puts the clock's time in place of the old record. A skipped one leaves
        // the text as it was, down to the trailing line break of that row.
        QCOMPARE(record(), due ? std::optional<QString>("2025-03-01T09:30:00.123Z") : recorded);
    }

    void manualCheckAfterAnAutomaticOneFetchesAndLeavesTheRecord()
    {
        QCOMPARE(check(QStringLiteral("1.0.0")).status(), Status::upToDate);
        // One minute on, a manual check that wrote the record would leave 09:31 in it instead of
        // 09:30.
        m_now = now.addSecs(60);
        QCOMPARE(check(QStringLiteral("1.0.0"), true).status(), Status::upToDate);
        QCOMPARE(check(QStringLiteral("1.0.0"), true).status(), Status::upToDate);
        QCOMPARE(m_stub.fetched.size(), 3);
        QCOMPARE(record(), QStringLiteral("2025-03-01T09:30:00.123Z"));
        // Only 60 seconds have passed since the automatic check, and the manual ones in between
        // have not changed that.
        QCOMPARE(check(QStringLiteral("1.0.0")).status(), Status::skipped);
    }

    void failedAutomaticCheckLeavesTheRecord()
    {
        // 25 hours is past the limit of 24, so the check is due. Had the failure been recorded,
        // the second check would be skipped and the fetch count would stay at 1.
        const QString dayAndHourAgo = toWireTime(now.addSecs(-25 * 3600));
        writeRecord(dayAndHourAgo);
        m_stub.answer = Outcome<QString>::failure(QStringLiteral("Update service returned an error"));
        QCOMPARE(check(QStringLiteral("1.0.0")).status(), Status::failed);
        QCOMPARE(record(), dayAndHourAgo);
        QCOMPARE(check(QStringLiteral("1.0.0")).status(), Status::failed); // still due
        QCOMPARE(m_stub.fetched.size(), 2);
    }

    // A record in place that can neither be read nor replaced: the check is due, and the failed
    // write makes it a failure rather than a silent success that would check again at every start.
    void recordThatCannotBeWrittenFails()
    {
        // A directory under the record's name cannot be opened as a file, whatever rights the user
        // running the tests has.
        QVERIFY(QDir().mkpath(m_directory + QLatin1Char('/') + AgentUpdateService::recordFileName()));
        QCOMPARE(check(QStringLiteral("1.0.0")).status(), Status::failed);
        QCOMPARE(m_stub.fetched.size(), 1);
        // A manual check leaves the record alone, so the blocked file does not affect it.
        QCOMPARE(check(QStringLiteral("1.0.0"), true).status(), Status::upToDate);
    }

    // The check may outlive the service: it ends as a failure and writes nothing.
    void serviceDestroyedDuringTheFetch()
    {
        // The fetcher holds a copy of the gate, and resolving the test's copy lets the waiting
        // fetch go on.
        OneShot<bool> gate;
        auto service = std::make_unique<AgentUpdateService>(
            AgentSettings{}, [gate](QUrl) -> QCoro::Task<Outcome<QString>> {
                co_await gate;
                co_return linuxManifest(QStringLiteral("9.0"));
            },
            [this] { return m_now; }, [this] { return m_directory; });
        QCoro::Task<AgentUpdateCheckResult> pending = service->checkForUpdate(QStringLiteral("1.0"));
        // The order matters: the check is already waiting in the fetch when its service goes, and
        // the answer arrives only afterwards.
        service.reset();
        gate.resolve(true);
        QCOMPARE(QCoro::waitFor(std::move(pending)).status(), Status::failed);
        QCOMPARE(record(), std::nullopt);
    }

    void recordFileInTheStorageDirectory()
    {
        QCOMPARE(m_service->lastCheckFile(), m_directory + QStringLiteral("/update_check.txt"));
#ifndef Q_OS_MACOS
        // The environment belongs to the whole process, so the old value is kept to be put back
        // for later tests.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_storage.path().toUtf8());
        // Built without a clock or a directory, so the service falls back on its own default
        // location, which this variable decides.
        QCOMPARE(AgentUpdateService(AgentSettings{}, m_stub.fetcher()).lastCheckFile(),
                 m_storage.path() + QStringLiteral("/kestrova-agent/update_check.txt"));
        qputenv("XDG_CONFIG_HOME", saved);
#endif
    }

private:
    // waitFor() runs an event loop until the coroutine has finished, so the tests can read as
    // plain sequential code. Without the second argument the check is an automatic one, bound to
    // the schedule.
    AgentUpdateCheckResult check(const QString &current, bool manual = false)
    {
        return QCoro::waitFor(m_service->checkForUpdate(current, manual));
    }

    // A file that cannot be opened gives nullopt, while an empty one gives "". The path is spelled
    // out instead of asked from the service, so a change of the file's name or place shows up as a
    // failure.
    std::optional<QString> record() const
    {
        QFile file(m_directory + QStringLiteral("/update_check.txt"));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return QString::fromUtf8(file.readAll());
    }

    // init() removed the directory, so it has to be made first. The QFile closes on return, which
    // puts the text on disk before the check reads it.
    void writeRecord(const QString &text)
    {
        QVERIFY(QDir().mkpath(m_directory));
        QFile file(m_directory + QStringLiteral("/update_check.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

    QTemporaryDir m_storage;
    QString m_directory;
    QDateTime m_now;
    ManifestStub m_stub;
    // Declared last and so destroyed first, while the stub, clock and directory that its callbacks
    // use still exist.
    std::unique_ptr<AgentUpdateService> m_service;
};

// Creates the application object whose event dispatcher waitFor() relies on. The .moc file is
// included because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(UpdateServiceTest)
#include "update_service_test.moc"
