// The diagnostics that support turns on with QT_LOGGING_RULES: with every kestrova category on, a
// whole session through the fake broker leaves lines in each of them, and none of those lines holds
// a secret of the session in any of the forms it travels in.
#include "broker_client_harness.h"
#include "inverter_simulator.h"
#include "services/givenergy_identity_probe.h"

#include <QLoggingCategory>

using namespace kestrova;

namespace {

// Filled by capture() in logging order. It lives outside the test class because a Qt message
// handler is a plain function and cannot reach a member.
QStringList captured;

void capture(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    // The category goes in front so that one search can pin both where a line came from and how it
    // begins, as in "kestrova.tunnel: Tunnel".
    captured.append(QStringLiteral("%1: %2").arg(QLatin1String(context.category), message));
}

QString text(const Json &message, const char *key)
{
    return textOf(message.value(key, Json())).value_or(QString());
}

// Every form a secret of bytes takes on the wire, in files or in a careless log line.
QStringList formsOf(const QByteArray &bytes)
{
    // For the bytes FB FF the five forms are "+/8=", "-_8", "fbff", "fb ff" and "FBFF". The search
    // is case-sensitive, hence both hex spellings.
    return {QString::fromLatin1(bytes.toBase64()),
            QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
            QString::fromLatin1(bytes.toHex()), QString::fromLatin1(bytes.toHex(' ')),
            QString::fromLatin1(bytes.toHex().toUpper())};
}

} // namespace

class DiagnosticLogTest : public QObject
{
    Q_OBJECT

private:
    InverterSimulator m_simulator;
    QtMessageHandler m_previousHandler = nullptr;

private slots:
    void initTestCase()
    {
        QVERIFY(m_simulator.listen());
        QLoggingCategory::setFilterRules(QStringLiteral("kestrova.*=true"));
        m_previousHandler = qInstallMessageHandler(capture);
    }

    void cleanupTestCase()
    {
        qInstallMessageHandler(m_previousHandler);
        QLoggingCategory::setFilterRules(QString());
    }

    void aWholeSessionLogsNoSecret()
    {
        const QString setupCode = QStringLiteral("SETUP-7429-XQ");
        const QString accessCode = QStringLiteral("K7P2M9QX");
        BrokerClientHarness harness;
        harness.devices = {sampleInverter(QStringLiteral("127.0.0.1"))};
        harness.devicePort = m_simulator.serverPort();
        // Cleared after the harness is built, so the lines looked for below must come from the
        // session itself.
        captured.clear();

        QVERIFY(harness.connectAndAuthenticate(setupCode));
        harness.broker.sendAccessCode(accessCode);
        // Waits until the client holds the access code, so the error text below repeats a value it
        // already knows.
        QVERIFY(harness.waitForClient([&] { return harness.client.accessCode() == accessCode; }));
        // A broker that quotes the codes back, as an error text may.
        QVERIFY(harness.deliver(jsonObject({{"type", "broker.error"},
                                            {"message", toStd(QStringLiteral("Code %1 / %2 noted").arg(accessCode, setupCode))}})));
        QVERIFY(harness.deliver(jsonObject({{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada"}})));
        harness.client.approvePending(true);
        QVERIFY(harness.client.activeSession().has_value());

        harness.broker.send(jsonObject({{"type", "tunnel.open"}, {"tunnelId", "t-1"}, {"deviceId", "127.0.0.1:8899"}}));
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.opened")));
        const QByteArray request = GivEnergyIdentityProbe::buildTransparentRequest();
        harness.broker.send(jsonObject({{"type", "tunnel.data"}, {"tunnelId", "t-1"}, {"data", request.toBase64().toStdString()}}));
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("tunnel.data")));
        // Decoded from the base64 of the message, so that formsOf() can look for the inverter's
        // answer in the other encodings too.
        const QByteArray answer = QByteArray::fromBase64(
            text(harness.broker.receivedOfType(QStringLiteral("tunnel.data")).first(), "data").toLatin1());
        QVERIFY(!answer.isEmpty());
        QCoro::waitFor(harness.client.endSession());
        // The log is joined only after the agent has gone, which lets the lines of the closing
        // session be searched as well.
        QVERIFY(harness.broker.waitForAgentDisconnected());

        // Each category that the session passes through has spoken.
        const QString log = captured.join(QLatin1Char('\n'));
        // Guards the search for secrets: with logging switched off or a category renamed, an empty
        // log would hold no secret and prove nothing.
        for (const char *category : {"kestrova.broker: Broker authenticated", "kestrova.tunnel: Tunnel",
                                     "kestrova.identity: Created agent identity"})
            QVERIFY2(log.contains(QLatin1String(category)), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(category, log)));

        const QString signature = text(harness.broker.receivedOfType(QStringLiteral("agent.authenticate")).first(), "signature");
        // Loaded after `log` was joined, so whatever this call logs is not part of the search.
        const Outcome<AgentIdentity> identity = QCoro::waitFor(harness.identityService->loadOrCreate());
        QVERIFY(identity.ok());
        // An empty string is contained in every log, so a missing signature would show up below as
        // a leak. This check names the real cause.
        QVERIFY(!signature.isEmpty());
        QStringList secrets{setupCode, accessCode, signature};
        // The three texts are searched as they stand and the four byte arrays in five forms each,
        // 23 strings in all.
        secrets << formsOf(identity.value().privateSeed) << formsOf(identity.value().secretKey)
                << formsOf(request) << formsOf(answer);
        for (const QString &secret : secrets)
            QVERIFY2(!log.contains(secret), qPrintable(QStringLiteral("\"%1\" is in the log:\n%2").arg(secret, log)));
    }
};

QTEST_GUILESS_MAIN(DiagnosticLogTest)
#include "diagnostic_log_test.moc"
