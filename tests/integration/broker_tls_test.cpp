// The broker connection as it runs for real: WebSocket over TLS to a broker on 127.0.0.1 whose
// certificate comes from the test authority, which only this connection is told to trust.

#include "broker_test_authority.h"
#include "simulator_tunnel.h"

using namespace kestrova;

using Leaf = BrokerTestAuthority::Leaf;

class BrokerTlsTest : public QObject
{
    Q_OBJECT

private:
    static AgentSettings trustingTestAuthority()
    {
        AgentSettings settings = BrokerClientHarness::fastSettings();
        settings.brokerCaCertificates = BrokerTestAuthority::authority();
        return settings;
    }

private slots:
    void trustedCertificateAuthenticatesAndOpensATunnel()
    {
        InverterSimulator inverter;
        QVERIFY(inverter.listen());
        BrokerClientHarness harness(trustingTestAuthority(), Leaf::trusted);
        QVERIFY(harness.broker.url().toString().startsWith(QLatin1String("wss://127.0.0.1:")));
        QVERIFY(openTunnelToSimulator(harness, inverter, false));
        QVERIFY(harness.broker.lastSignatureValid().value_or(false));
        QVERIFY(harness.client.isAuthenticated());
        // What the setup step's "Secure connection" stands on.
        QVERIFY(harness.client.isTlsVerified());
    }

    // Each refusal ends with no connection, not a byte of the agent's at the broker, and words
    // that the customer can read out to support.
    void untrustworthyCertificatesAreRefused_data()
    {
        QTest::addColumn<Leaf>("leaf");
        QTest::addColumn<QString>("error");

        QTest::newRow("unknown authority")
            << Leaf::unknownAuthority
            << "Secure connection refused: the broker's certificate is not from an authority this computer trusts.";
        QTest::newRow("wrong host name")
            << Leaf::wrongHost << "Secure connection refused: the broker's certificate is not made out for 127.0.0.1.";
        QTest::newRow("expired") << Leaf::expired << "Secure connection refused: the broker's certificate has expired.";
    }

    void untrustworthyCertificatesAreRefused()
    {
        QFETCH(Leaf, leaf);
        QFETCH(QString, error);

        BrokerClientHarness harness(trustingTestAuthority(), leaf);
        harness.client.connectToBroker(harness.broker.url().toString(), QString());
        QVERIFY(harness.waitForClient([&] { return harness.client.lastError().has_value(); }, 5000));

        QCOMPARE(harness.client.lastError().value(), error);
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::disconnected);
        QVERIFY(!harness.client.isAuthenticated());
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Broker connection failed: ") + error);
        QTest::qWait(100); // anything on its way would arrive now
        QCOMPARE(harness.broker.connectionCount(), 0);
        QVERIFY(harness.broker.received().isEmpty());
    }

    // Without the seam the shipped agent trusts only the system's authorities: the test authority
    // is no exception.
    void theTestAuthorityIsNotTrustedByDefault()
    {
        BrokerClientHarness harness(BrokerClientHarness::fastSettings(), Leaf::trusted);
        harness.client.connectToBroker(harness.broker.url().toString(), QString());
        QVERIFY(harness.waitForClient([&] { return harness.client.lastError().has_value(); }, 5000));
        QCOMPARE(harness.client.lastError().value(),
                 QStringLiteral("Secure connection refused: the broker's certificate is not from an authority "
                                "this computer trusts."));
        QVERIFY(harness.broker.received().isEmpty());
    }
};

QTEST_GUILESS_MAIN(BrokerTlsTest)
#include "broker_tls_test.moc"
