/*
 * Runs HttpTextFetcher, and near the end the update service with its default fetcher, against an
 * HTTPS server inside the test process. A test first tells the server how to behave and what to
 * answer, then waits for the request to end, and last checks the Outcome and often what the server
 * saw. Server and fetcher are made anew for every data row, so request counts start from zero. Two
 * time limits are kept apart: one for a single wait, one for the whole exchange.
 */
#include "core/http_text_fetcher.h"
#include "local_https_server.h"
#include "services/update_service.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;
using namespace std::chrono_literals;
using Behaviour = LocalHttpsServer::Behaviour;

namespace {
// Long enough for a loaded machine to finish a local exchange, short enough for the time-outs.
constexpr Milliseconds timeout = 1000ms;
// Far beyond any exchange here, except where a test sets its own.
constexpr Milliseconds deadline = 20s;
const QString manifestPath = QStringLiteral("/agent/latest.json");

// The fetch tests treat this as plain text, but the service test at the end reads it:
// "agent-v1.5.0" must come out as 1.5.0 and 2048.0 as the integer 2048. Changing either value here
// means changing that test.
const QByteArray manifest = "{\"version\":\"agent-v1.5.0\",\"publishedAt\":\"2025-03-05T10:00:00Z\","
"  \"files\":{\"linux\":{\"url\":\"https://downloads.kestrova.example/agent/kestrova-agent-1.5.0.tar.gz\","
"  \"name\":\"kestrova-agent-1.5.0.tar.gz\",\"size\":2048.0}}}";

Outcome<QString> fetch(HttpTextFetcher &fetcher, const QUrl &url)
{
    // waitFor runs an event loop until the coroutine finishes, so network events are still
    // delivered while this call blocks.
    return QCoro::waitFor(fetcher.fetch(url));
}
} // namespace

class UpdateFetcherTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_server = std::make_unique<LocalHttpsServer>();
        QVERIFY(m_server->listen());
        // The trusting configuration is needed because the test server's certificate does not pass
        // the default checks, as certificateOfAnUnknownAuthorityFails shows.
        m_fetcher = std::make_unique<HttpTextFetcher>(timeout, deadline, HttpTextFetcher::defaultMaxBodyBytes,
                                                      LocalHttpsServer::trustingClientConfiguration());
    }
    void cleanup()
    {
        // The fetcher goes before the server it talks to. Some tests have already reset one of the
        // two, and resetting an empty pointer does nothing.
        m_fetcher.reset();
        m_server.reset();
    }

    void fetchesTheBody_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("declareLength");
        QTest::newRow("manifest") << manifest << true;
        // The limit is inclusive: this size passes, and one byte more fails in failures().
        QTest::newRow("exactly the limit") << QByteArray(HttpTextFetcher::defaultMaxBodyBytes, 'a') << true;
        // With no length declared, the limit can only be applied by counting the bytes as they
        // arrive.
        QTest::newRow("limit, length undeclared") << QByteArray(HttpTextFetcher::defaultMaxBodyBytes, 'a') << false;
        // The text has 20 characters in 25 bytes, so a byte-for-character decoding would give a
        // longer string and fail the comparison.
        QTest::newRow("multi-byte text") << QByteArray("\"Veröffentlicht – ✓\"") << true;
    }
    void fetchesTheBody()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, declareLength);
        m_server->setAnswer(200, body, declareLength);
        const Outcome<QString> text = fetch(*m_fetcher, m_server->url(manifestPath));
        QVERIFY2(text.ok(), qPrintable(text.error()));
        QCOMPARE(text.value(), QString::fromUtf8(body));
        QVERIFY(m_server->lastRequestHead().startsWith("GET /agent/latest.json HTTP/1.1\r\n"));
    }

    void failures_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("declareLength");
        const QByteArray oversize(HttpTextFetcher::defaultMaxBodyBytes + 1, 'a');
        QTest::newRow("404") << Behaviour::answer << 404 << manifest << true;
        QTest::newRow("500") << Behaviour::answer << 500 << manifest << true;
        // 199 and 300 lie just outside the 2xx range. The body is a good manifest, so the status
        // alone has to cause the failure.
        QTest::newRow("199") << Behaviour::answer << 199 << manifest << true;
        QTest::newRow("300") << Behaviour::answer << 300 << manifest << true;
        // The byte 0xff cannot occur in UTF-8, so the answer must fail as a whole instead of
        // arriving with a replacement character.
        QTest::newRow("not UTF-8") << Behaviour::answer << 200 << QByteArray("{\"version\":\"1.\xff\"}") << true;
        QTest::newRow("over the limit, declared") << Behaviour::answer << 200 << oversize << true;
        QTest::newRow("over the limit, undeclared") << Behaviour::answer << 200 << oversize << false;
        QTest::newRow("head never comes") << Behaviour::silent << 200 << manifest << true;
        QTest::newRow("body stops part-way") << Behaviour::stallBody << 200 << manifest << true;
    }
    void failures()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, declareLength);
        m_server->setBehaviour(behaviour);
        m_server->setAnswer(status, body, declareLength);
        const Outcome<QString> text = fetch(*m_fetcher, m_server->url(manifestPath));
        QVERIFY(!text.ok());
        QVERIFY(!text.error().isEmpty());
        // Exactly one request shows that the failure came after the server was reached, and that
        // the fetcher did not retry.
        QCOMPARE(m_server->requestCount(), 1);
    }

    // Each wait is bounded, not the whole exchange: a body that keeps coming, however slowly, is
    // read to its end.
    void slowButSteadyBodyIsRead()
    {
        m_server->setBehaviour(Behaviour::trickle);
        // This is 400 ms, well under the 1000 ms allowed for one wait. The multiplication has to
        // come first, since 2 / 5 alone is zero in integers.
        m_server->setPieceInterval(timeout * 2 / 5);
        m_server->setAnswer(200, manifest);
        QElapsedTimer elapsed;
        elapsed.start();
        const Outcome<QString> text = fetch(*m_fetcher, m_server->url(manifestPath));
        QVERIFY2(text.ok(), qPrintable(text.error()));
        QCOMPARE(text.value(), QString::fromUtf8(manifest));
        QVERIFY(elapsed.elapsed() > timeout.count()); // the premise: longer than any one wait
    }

    // ...but the whole exchange is: a server that sends a little now and then, each time just
    // before the wait runs out, cannot keep a check pending (and a manual one blocked) for weeks.
    void steadyTrickleEndsAtTheDeadline()
    {
        m_server->setBehaviour(Behaviour::trickle);
        m_server->setPieceInterval(timeout * 2 / 5);
        m_server->setAnswer(200, manifest);
        // The deadline is 1200 ms. No 400 ms gap reaches the 1000 ms wait limit, so only the
        // deadline can end this exchange.
        HttpTextFetcher bounded(timeout, timeout * 6 / 5, HttpTextFetcher::defaultMaxBodyBytes,
                                LocalHttpsServer::trustingClientConfiguration());
        const Outcome<QString> text = fetch(bounded, m_server->url(manifestPath));
        QVERIFY(!text.ok());
        // The exact text tells the deadline apart from other failures, so rewording the message in
        // the fetcher means changing it here too.
        QCOMPARE(text.error(), QStringLiteral("The server did not finish its answer in time"));
    }

    // A redirect may lead to another https server, never away from https.
    void redirects_data()
    {
        QTest::addColumn<bool>("toHttps");
        QTest::newRow("to another https server") << true;
        QTest::newRow("to plain http") << false;
    }
    void redirects()
    {
        QFETCH(bool, toHttps);
        LocalHttpsServer secure;
        QVERIFY(secure.listen());
        secure.setAnswer(200, manifest);
        QTcpServer plain;
        // The system picks the port during listen(), so this must come before serverPort() is read
        // for the redirect address.
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        m_server->setRedirect(toHttps ? secure.url(manifestPath)
                                      : QUrl(QStringLiteral("http://127.0.0.1:%1/agent/latest.json").arg(plain.serverPort())));
        const Outcome<QString> text = fetch(*m_fetcher, m_server->url(manifestPath));
        QCOMPARE(text.ok(), toHttps);
        QCOMPARE(secure.requestCount(), toHttps ? 1 : 0);
        // Nothing here takes connections from this server, so one that arrived would still be
        // pending. The redirect must be refused before a connection is opened.
        QVERIFY(!plain.hasPendingConnections());
    }

    // Certificate checks are never relaxed: by default only the system's authorities count.
    void certificateOfAnUnknownAuthorityFails()
    {
        m_server->setAnswer(200, manifest);
        HttpTextFetcher systemTrustOnly(timeout, deadline);
        QVERIFY(!fetch(systemTrustOnly, m_server->url(manifestPath)).ok());
        // Zero requests means the handshake failed before any HTTP was sent.
        QCOMPARE(m_server->requestCount(), 0);
    }

    void handshakeNeverDoneTimesOut()
    {
        QTcpServer silent; // accepts the connection and never speaks TLS
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const Outcome<QString> text =
            fetch(*m_fetcher, QUrl(QStringLiteral("https://127.0.0.1:%1/agent/latest.json").arg(silent.serverPort())));
        QVERIFY(!text.ok());
    }

    void refusedConnectionFails()
    {
        // The address holds the server's port, so it must be read before the server is destroyed.
        // After that nothing listens there.
        const QUrl url = m_server->url(manifestPath);
        m_server.reset();
        QVERIFY(!fetch(*m_fetcher, url).ok());
    }

    // The fetcher may go while its request is out; the waiting check still ends.
    void fetcherDestroyedMidRequestEnds()
    {
        m_server->setBehaviour(Behaviour::silent);
        QCoro::Task<Outcome<QString>> pending = m_fetcher->fetch(m_server->url(manifestPath));
        QSignalSpy requested(m_server.get(), &LocalHttpsServer::requestReceived);
        // Waiting for this signal ensures that the request is really out before the fetcher is
        // destroyed.
        QVERIFY(requested.wait());
        m_fetcher.reset();
        // The task owns the coroutine, which therefore outlives the fetcher and must still end
        // with a failed Outcome.
        QVERIFY(!QCoro::waitFor(std::move(pending)).ok());
    }

    void strictUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ASCII") << QByteArray("{\"a\":1}") << true;
        QTest::newRow("two, three and four bytes") << QByteArray("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80") << true;
        // Empty input is valid: the result holds an empty string, which differs from holding no
        // value.
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("stray byte") << QByteArray("ab\xff") << false;
        // The byte 0xe2 opens a three-byte character, but only two bytes are there. A decoder that
        // waits for more input would not report this.
        QTest::newRow("cut in a character") << QByteArray("ab\xe2\x82") << false;
        // Two bytes are used for a character that fits in one, which UTF-8 forbids.
        QTest::newRow("overlong") << QByteArray("\xc0\xaf") << false;
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << false;
        QTest::newRow("Latin-1") << QByteArray("caf\xe9") << false;
    }
    void strictUtf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(HttpTextFetcher::strictUtf8(bytes).has_value(), valid);
    }

    // The service's own fetcher, end to end: the manifest over HTTPS becomes an update.
    void serviceFindsAnUpdateOverHttps()
    {
        m_server->setAnswer(200, manifest);
        AgentSettings settings;
        settings.updateManifestUrl = m_server->url(manifestPath).toString();
        settings.platform = QStringLiteral("linux");
        // The service's callback refers to this directory, so it is declared first and is
        // destroyed after the service.
        QTemporaryDir storage;
        AgentUpdateService service(settings,
                                   AgentUpdateService::defaultFetcher(timeout, deadline, LocalHttpsServer::trustingClientConfiguration()),
                                   AgentUpdateService::systemClock, [&storage] { return storage.path(); });
        const AgentUpdateCheckResult result = QCoro::waitFor(service.checkForUpdate(QStringLiteral("1.4.9"), true));
        QCOMPARE(result.status(), AgentUpdateCheckStatus::updateAvailable);
        QCOMPARE(result.info()->latestVersion, QStringLiteral("1.5.0"));
        QCOMPARE(result.info()->size, 2048);
    }

private:
    std::unique_ptr<LocalHttpsServer> m_server;
    std::unique_ptr<HttpTextFetcher> m_fetcher;
};

// The class is defined in a .cpp file, so the moc output has to be included below for its
// meta-object to be built.
QTEST_MAIN(UpdateFetcherTest)
#include "update_fetcher_test.moc"
