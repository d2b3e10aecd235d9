/*
 * Plays an engineer's session against a fake broker, from access code and request through approval
 * or denial to changed write access and cancellation. Each test builds its own harness, so no
 * state passes between them. Where a request is needed, prepare() connects, issues a code and
 * leaves the request pending; the test then calls the client as the customer's choice would. The
 * results are read from the messages that reached the broker, the client's state and its log,
 * whose newest line comes first.
 */
#include "broker_client_harness.h"

using namespace kestrova;

namespace {

QString text(const Json &message, const char *key)
{
    // An absent field reads as an empty string, so a comparison fails with both values printed
    // instead of throwing.
    return textOf(message.value(key, Json())).value_or(QString());
}

// The default request carries no mode and no device id. `extra` replaces or adds fields:
// {"sessionId", "s-2"} takes the place of "s-1", while {"mode", 7} is a new field.
Json sessionRequest(std::initializer_list<std::pair<const char *, Json>> extra = {})
{
    Json request = jsonObject({{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada"},
                               {"companyName", "Kestrova"}});
    for (const auto &[key, value] : extra)
        request[key] = value;
    return request;
}

} // namespace

class EngineerSessionTest : public QObject
{
    Q_OBJECT

private:
    // Connected, authenticated, with an access code and a pending request.
    bool prepare(BrokerClientHarness &harness, const Json &request = sessionRequest())
    {
        if (!harness.connectAndAuthenticate())
            return false;
        harness.broker.sendAccessCode(QStringLiteral("ABCD1234EFGH"));
        // The code needs no wait of its own, since it is sent ahead of the request on the same
        // connection. The pending request is checked as well, so a test never starts from a
        // request that was dropped.
        return harness.deliver(request) && harness.client.pendingRequest().has_value();
    }

private slots:
    void accessCodeWithAndWithoutACode()
    {
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        // The type and fields are spelled with underscores here and in camel case in the second
        // message; the client has to understand both.
        QVERIFY(harness.deliver(jsonObject({{"type", "broker.access_code"}, {"access_code", "WXYZ"},
                                            {"expires_at", "2030-01-01T00:00:00.000Z"}})));
        QCOMPARE(harness.client.accessCode(), std::optional(QStringLiteral("WXYZ")));
        QCOMPARE(harness.client.accessCodeExpiresAt()->toUTC().date().year(), 2030);
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Access code issued: WXYZ"));

        // No code, and an expiry that is not a date: both values must become empty. Keeping "WXYZ"
        // would show the customer a code that the latest message no longer gives.
        QVERIFY(harness.deliver(jsonObject({{"type", "broker.accessCode"}, {"expiresAt", "soon"}})));
        QCOMPARE(harness.client.accessCode(), std::nullopt);
        QCOMPARE(harness.client.accessCodeExpiresAt(), std::nullopt);
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Access code issued"));
    }

    void approvalNamesTheAllowedDevices_data()
    {
        QTest::addColumn<QByteArray>("requestExtra");
        QTest::addColumn<bool>("grantWriteAccess");
        QTest::addColumn<QString>("expectedMode");
        QTest::addColumn<QString>("expectedDeviceIds");

        QTest::newRow("every device, read-only") << QByteArray("{}") << false << "read_only"
                                                 << "[\"192.168.1.20:8899\",\"192.168.1.21:8899\"]";
        // This address is not among the harness's two devices. The approval repeats the id from
        // the request, whereas the other rows list the devices the harness has.
        QTest::newRow("one device, control") << QByteArray(R"({"device_id":"192.168.1.99:8899"})") << true << "control"
                                             << "[\"192.168.1.99:8899\"]";
        QTest::newRow("empty device id means every device")
            << QByteArray(R"({"deviceId":""})") << false << "read_only"
            << "[\"192.168.1.20:8899\",\"192.168.1.21:8899\"]";
    }

    void approvalNamesTheAllowedDevices()
    {
        QFETCH(QByteArray, requestExtra);
        QFETCH(bool, grantWriteAccess);
        QFETCH(QString, expectedMode);
        QFETCH(QString, expectedDeviceIds);

        BrokerClientHarness harness;
        harness.devices = {sampleInverter(QStringLiteral("192.168.1.20")), sampleInverter(QStringLiteral("192.168.1.21"))};
        Json request = sessionRequest();
        // Merges the row's fields over the default request; "{}" leaves it as it was.
        request.update(Json::parse(requestExtra.toStdString()));
        QVERIFY(prepare(harness, request));
        harness.client.approvePending(grantWriteAccess);

        QVERIFY(harness.broker.waitForMessage(QStringLiteral("session.approved")));
        const Json approved = harness.broker.receivedOfType(QStringLiteral("session.approved")).first();
        // The list is compared in order, so an added, missing or moved field fails here.
        QCOMPARE(keysOf(approved), (QStringList{"type", "agentId", "sessionId", "mode", "allowedDeviceIds"}));
        QCOMPARE(text(approved, "sessionId"), QStringLiteral("s-1"));
        QCOMPARE(text(approved, "mode"), expectedMode);
        QCOMPARE(dumped(approved["allowedDeviceIds"]), expectedDeviceIds);
        QVERIFY(harness.client.activeSession().has_value());
        QCOMPARE(harness.client.pendingRequest(), std::nullopt);
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Approved Ada (Kestrova) via Kestrova"));
    }

    void requestWithoutIdIsApprovedUnderItsTimeId()
    {
        BrokerClientHarness harness;
        Json request = sessionRequest();
        request.erase("sessionId");
        QVERIFY(prepare(harness, request));
        // Read before the approval, because approving empties the pending request.
        const QString id = harness.client.pendingRequest()->sessionId();
        bool numeric = false;
        // The bound is a hundred times the current milliseconds: at 1,700,000,000,000 ms the id
        // must exceed 170,000,000,000,000, so a plain millisecond time is too small. The
        // conversion sets `numeric` before the right side of && reads it.
        QVERIFY(id.toLongLong(&numeric) > QDateTime::currentMSecsSinceEpoch() * 100 && numeric);
        harness.client.approvePending(false);
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("session.approved")));
        QCOMPARE(text(harness.broker.receivedOfType(QStringLiteral("session.approved")).first(), "sessionId"), id);
    }

    void numericIdsKeepEveryDigit()
    {
        BrokerClientHarness harness;
        // This is 2^53 + 1, the first whole number a double cannot hold. An id that passed through
        // one would come out as 9007199254740992.
        QVERIFY(prepare(harness, sessionRequest({{"sessionId", 9007199254740993LL}})));
        QCOMPARE(harness.client.pendingRequest()->sessionId(), QStringLiteral("9007199254740993"));
    }

    void laterRequestReplacesThePendingOne()
    {
        BrokerClientHarness harness;
        QVERIFY(prepare(harness));
        // A blank name becomes "Remote engineer", and an empty company leaves out the brackets
        // that "Ada (Kestrova)" has.
        QVERIFY(harness.deliver(sessionRequest({{"sessionId", "s-2"}, {"engineerName", " "}, {"companyName", ""}})));
        QCOMPARE(harness.client.pendingRequest()->sessionId(), QStringLiteral("s-2"));
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Session requested by Remote engineer via Kestrova"));
        // The request that was replaced gets no denial; the broker is not told about it.
        QVERIFY(harness.broker.receivedOfType(QStringLiteral("session.denied")).isEmpty());
    }

    void requestWithANonTextModeIsDropped()
    {
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        // Created after the connection is up, so changes made while connecting are not counted.
        QSignalSpy changed(&harness.client, &ChangeNotifier::changed);
        harness.broker.send(sessionRequest({{"mode", 7}}));
        // Messages are handled in order, so once the marker has caused its change the request
        // before it has been dealt with. This proves that nothing happened without waiting for a
        // time-out.
        harness.broker.send(jsonObject({{"type", "marker"}}));
        QVERIFY(changed.wait(3000));
        QCOMPARE(changed.count(), 1); // only the marker's
        QCOMPARE(harness.client.pendingRequest(), std::nullopt);
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Ignored broker message type \"marker\""));
    }

    void requestDuringASessionIsDeniedAutomatically()
    {
        BrokerClientHarness harness;
        QVERIFY(prepare(harness));
        harness.client.approvePending(true);
        Json second = sessionRequest();
        // Without an id the denial must carry null. An id made up from the time, as a pending
        // request gets, would mean nothing to the broker.
        second.erase("sessionId");
        QVERIFY(harness.deliver(second));

        QVERIFY(harness.broker.waitForMessage(QStringLiteral("session.denied")));
        const Json denied = harness.broker.receivedOfType(QStringLiteral("session.denied")).first();
        // The agentId is taken from the reply itself, so this pins the other values and the field
        // order but not the id.
        QCOMPARE(dumped(denied), QStringLiteral("{\"type\":\"session.denied\",\"agentId\":\"%1\",\"sessionId\":null,"
                                                "\"reason\":\"session_already_active\"}")
                                     .arg(text(denied, "agentId")));
        // The running session keeps both its id and the control mode granted to it.
        QCOMPARE(harness.client.activeSession()->sessionId(), QStringLiteral("s-1"));
        QCOMPARE(harness.client.activeSession()->mode(), AgentSessionMode::control);
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Denied new session because one is already active"));
    }

    void denyPendingAnswersAndKeepsTheConnection()
    {
        BrokerClientHarness harness;
        QVERIFY(prepare(harness));
        harness.client.denyPending();
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("session.denied")));
        // A denial by the customer carries no reason field, unlike the automatic one, which says
        // "session_already_active".
        QCOMPARE(keysOf(harness.broker.receivedOfType(QStringLiteral("session.denied")).first()),
                 (QStringList{"type", "agentId", "sessionId"}));
        QCOMPARE(harness.client.pendingRequest(), std::nullopt);
        // Only the request is gone: the same access code and connection can serve the next
        // engineer.
        QVERIFY(harness.client.accessCode().has_value());
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::connected);
        QCOMPARE(harness.logMessages().first(), QStringLiteral("Denied Ada (Kestrova) via Kestrova"));
    }

    void writeAccessChangesOnlyOnce()
    {
        BrokerClientHarness harness;
        QVERIFY(prepare(harness));
        harness.client.approvePending(false);
        QSignalSpy changed(&harness.client, &ChangeNotifier::changed);
        harness.client.setWriteAccess(true);
        // Repeats the mode already set, so it must send nothing and signal no change. Three calls
        // therefore give two updates, control and then read_only; a message for the repeat would
        // put a second control at updates[1].
        harness.client.setWriteAccess(true);
        harness.client.setWriteAccess(false);
        QVERIFY(harness.broker.waitForMessage(QStringLiteral("session.updated"), 2));
        const auto updates = harness.broker.receivedOfType(QStringLiteral("session.updated"));
        QCOMPARE(updates.size(), 2);
        QCOMPARE(keysOf(updates[0]), (QStringList{"type", "agentId", "sessionId", "mode"}));
        QCOMPARE(text(updates[0], "mode"), QStringLiteral("control"));
        QCOMPARE(text(updates[1], "mode"), QStringLiteral("read_only"));
        QCOMPARE(changed.count(), 2);
        // Newest first, so the revocation stands before the grant.
        QCOMPARE(harness.logMessages().mid(0, 2), (QStringList{"Write access revoked", "Write access granted"}));
    }

    void operationsInTheWrongStateDoNothing()
    {
        BrokerClientHarness harness;
        QVERIFY(harness.connectAndAuthenticate());
        QSignalSpy changed(&harness.client, &ChangeNotifier::changed);
        // With neither a pending request nor a session, these four calls must leave no trace.
        // endSession() in particular must not close the connection, as it does when a session is
        // running.
        harness.client.approvePending(true);
        harness.client.denyPending();
        harness.client.setWriteAccess(true);
        QCoro::waitFor(harness.client.endSession());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(harness.client.status(), BrokerConnectionStatus::connected);
    }

    void brokerCancellingAPendingRequestEndsTheConnection()
    {
        BrokerClientHarness harness;
        QVERIFY(prepare(harness));
        // The id differs from the pending "s-1", and the cancellation still counts: while a
        // request is pending, the client does not insist on a match.
        harness.broker.send(jsonObject({{"type", "session.cancelled"}, {"sessionId", "other"}}));
        QVERIFY(harness.broker.waitForAgentDisconnected());
        // The broker may see the socket close before the client has updated its own status, so
        // this retries.
        QTRY_COMPARE(harness.client.status(), BrokerConnectionStatus::disconnected);
        QCOMPARE(harness.client.pendingRequest(), std::nullopt);
        QCOMPARE(harness.client.accessCode(), std::nullopt);
        // Nothing was approved, so there is no session to report as ended, neither in the log nor
        // to the broker. The agent also leaves without announcing it, since the broker began the
        // ending.
        QVERIFY(!harness.logMessages().join('\n').contains(QStringLiteral("Ended session for")));
        QVERIFY(harness.broker.receivedOfType(QStringLiteral("agent.disconnecting")).isEmpty());
        QVERIFY(harness.broker.receivedOfType(QStringLiteral("session.ended")).isEmpty());
    }
};

// Needs an event loop for sockets and timers but no GUI, so it also runs on a machine without a
// display.
QTEST_GUILESS_MAIN(EngineerSessionTest)
#include "engineer_session_test.moc"
