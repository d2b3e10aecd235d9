/*
 * Checks how a broker's session request is read from JSON, how its names become a display label,
 * and how approval turns it into an ActiveAgentSession that is then changed by copying. Many cases
 * are tables: a _data slot fills the rows, and the slot it is named after runs once per row.
 * Expected requests are built through the constructor by the request helper, so the JSON reader is
 * held against plain arguments. The cases share no mutable state, just a fixed request time, and
 * do not depend on their order.
 */
#include "models/agent_session.h"
#include "services/broker_wire_protocol.h"

#include <QJsonDocument>
#include <QTest>
#include <chrono>

using namespace kestrova;

namespace {

// The 123 milliseconds matter: a reader that dropped fractions of a second would not match this
// value.
const QDateTime requestTime(QDate(2025, 3, 1), QTime(9, 30, 0, 123), Qt::UTC);

// The default mode is the one fromJson gives a message without a mode, so rows that name none can
// leave it out here too.
AgentSessionRequest request(QString sessionId, QString name, QString company, std::optional<QString> deviceId,
                            AgentSessionMode mode = AgentSessionMode::readOnly)
{
    return AgentSessionRequest(std::move(sessionId), std::move(name), std::move(company), std::move(deviceId),
                               mode, requestTime);
}

// Text that is not a JSON object yields an empty object, not an error, so a mistyped row would be
// read as a message with no keys.
QJsonObject parsed(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Whole microseconds since the Unix epoch, the unit in which generated session ids are checked.
qint64 microsecondsNow()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Devices built here differ in their host alone, so a comparison between two of them turns on that
// field.
AgentDevice device(const QString &host)
{
    return AgentDevice(host, QStringLiteral("192.168.77"), requestTime, {QStringLiteral("GivEnergy All-in-one"),
                                                                        QStringLiteral("CH2414G000"), 32769,
                                                                        QStringLiteral("D0.612-A0.612")});
}

} // namespace

// QTest stores table cells by metatype, so these types are declared at namespace scope before
// addColumn and QFETCH use them.
Q_DECLARE_METATYPE(AgentSessionMode)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(AgentSessionRequest)

class AgentSessionTest : public QObject
{
    Q_OBJECT

private slots:
    void modeNames_data();
    void modeNames();
    void fromWireName_data();
    void fromWireName();
    void fromJson_data();
    void fromJson();
    void nonTextModeDropsTheRequest_data();
    void nonTextModeDropsTheRequest();
    void missingIdBecomesMicrosecondTime();
    void missingOrBadRequestTimeBecomesNow_data();
    void missingOrBadRequestTimeBecomesNow();
    void engineerLabel_data();
    void engineerLabel();
    void craftedNamesReachTheSessionAsOneLine_data();
    void craftedNamesReachTheSessionAsOneLine();
    void approvalStartsAnEmptySession();
    void copyWithChangesOnlyWhatItIsGiven();
};

void AgentSessionTest::modeNames_data()
{
    QTest::addColumn<AgentSessionMode>("mode");
    QTest::addColumn<QString>("wireName");
    QTest::addColumn<QString>("label");
    QTest::newRow("read-only") << AgentSessionMode::readOnly << "read_only" << "Read-only diagnostics";
    QTest::newRow("control") << AgentSessionMode::control << "control" << "Control access";
}

void AgentSessionTest::modeNames()
{
    QFETCH(AgentSessionMode, mode);
    QFETCH(QString, wireName);
    QFETCH(QString, label);
    QCOMPARE(agentSessionModeWireName(mode), wireName);
    QCOMPARE(agentSessionModeLabel(mode), label);
    // Reading the name back must give the mode it was written for, or the two ends of a session
    // could disagree about the access granted.
    QCOMPARE(agentSessionModeFromWireName(wireName), mode);
}

void AgentSessionTest::fromWireName_data()
{
    QTest::addColumn<std::optional<QString>>("wireName");
    QTest::addColumn<AgentSessionMode>("mode");
    QTest::newRow("control") << std::optional<QString>(QStringLiteral("control")) << AgentSessionMode::control;
    // Matching is exact, with no trimming or case folding: "Control" and "control " both end as
    // read-only. A name that is not understood gives the lesser access and is not an error.
    for (const char *other : {"CONTROL", "Control", " control", "control ", "read_only", "write", ""})
        QTest::addRow("\"%s\"", other) << std::optional<QString>(QString::fromLatin1(other))
                                       << AgentSessionMode::readOnly;
    QTest::newRow("absent") << std::optional<QString>() << AgentSessionMode::readOnly;
}

void AgentSessionTest::fromWireName()
{
    QFETCH(std::optional<QString>, wireName);
    QFETCH(AgentSessionMode, mode);
    QCOMPARE(agentSessionModeFromWireName(wireName), mode);
}

void AgentSessionTest::fromJson_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<AgentSessionRequest>("expected");

    const auto ro = AgentSessionMode::readOnly;
    const auto control = AgentSessionMode::control;
    const QString at = QStringLiteral(R"("requestedAt":"2025-03-01T09:30:00.123Z")");
    // Adds the fixed request time to the row's own keys. Passing both texts to one arg call fills
    // the places in a single pass, so a percent sign inside the keys would not be taken for
    // another place.
    auto row = [&](const char *name, const char *keys, AgentSessionRequest expected) {
        QTest::newRow(name) << QStringLiteral("{\"type\":\"session.request\",%1,%2}").arg(at, QString::fromUtf8(keys))
                            << expected;
    };

    row("camel case keys",
        R"("sessionId":"s-1","engineerName":"Ada","companyName":"Grid Co","deviceId":"192.168.77.20:8899","mode":"control")",
        request("s-1", "Ada", "Grid Co", QStringLiteral("192.168.77.20:8899"), control));
    row("snake case keys",
        R"("session_id":"s-2","engineer_name":"Ada","company_name":"Grid Co","device_id":"192.168.77.20:8899")",
        request("s-2", "Ada", "Grid Co", QStringLiteral("192.168.77.20:8899"), ro));
    // The device keys stand in the opposite order to the others, which shows that the spelling
    // decides and not the position in the message.
    row("camel case wins over snake case",
        R"("sessionId":"camel","session_id":"snake","engineerName":"A","engineer_name":"B","device_id":"x","deviceId":"y")",
        request("camel", "A", "", QStringLiteral("y")));
    // A null counts as absent for the lookup, so it does not hide a usable snake case value.
    row("null camel case falls back to snake case", R"("sessionId":null,"session_id":"s-3","deviceId":null,"device_id":"d")",
        request("s-3", "", "", QStringLiteral("d")));
    row("absent names are empty, absent device is none", R"("sessionId":"s-4")", request("s-4", "", "", std::nullopt));
    // An optional holding an empty string is not equal to std::nullopt, so the reader must not
    // fold the two together as it does for names, where absent becomes empty.
    row("empty device id stays apart from none", R"("sessionId":"s-5","deviceId":"")", request("s-5", "", "", QString("")));
    row("CONTROL is read-only", R"("sessionId":"s-6","mode":"CONTROL")", request("s-6", "", "", std::nullopt, ro));
    // Null is accepted here as no mode, while a mode that is a number, a boolean, an object or an
    // array rejects the whole request.
    row("null mode is read-only", R"("sessionId":"s-7","mode":null)", request("s-7", "", "", std::nullopt, ro));
    row("numeric id as its decimal text", R"("sessionId":42)", request("42", "", "", std::nullopt));

    // These two rows bring their own requestedAt and so bypass the row helper. QDateTime holds
    // milliseconds, so .123456 must come out as .123 and equal the shared time.
    QTest::newRow("request time with microseconds")
        << QStringLiteral(R"({"sessionId":"s-8","requestedAt":"2025-03-01T09:30:00.123456Z"})")
        << request("s-8", "", "", std::nullopt);
    // 10:30 at one hour ahead of UTC is 09:30 UTC. QDateTime compares instants, so the row matches
    // whichever offset the reader keeps.
    QTest::newRow("request time with an offset")
        << QStringLiteral(R"({"sessionId":"s-9","requestedAt":"2025-03-01T10:30:00.123+01:00"})")
        << request("s-9", "", "", std::nullopt);
}

void AgentSessionTest::fromJson()
{
    QFETCH(QString, message);
    QFETCH(AgentSessionRequest, expected);
    const std::optional<AgentSessionRequest> actual = AgentSessionRequest::fromJson(parsed(message));
    // QVERIFY leaves the function on failure, so the optional is not dereferenced when the reader
    // returned none.
    QVERIFY(actual);
    QCOMPARE(actual->sessionId(), expected.sessionId());
    QCOMPARE(actual->engineerName(), expected.engineerName());
    QCOMPARE(actual->companyName(), expected.companyName());
    QCOMPARE(actual->deviceId(), expected.deviceId());
    QCOMPARE(actual->mode(), expected.mode());
    QCOMPARE(actual->requestedAt(), expected.requestedAt());
}

void AgentSessionTest::nonTextModeDropsTheRequest_data()
{
    QTest::addColumn<QString>("mode");
    // Each text is pasted into the message without quotes and so becomes a JSON value of its own
    // type. The array holds a valid mode name, yet must not be unwrapped to find it.
    for (const char *mode : {"1", "true", "{}", "[\"control\"]"})
        QTest::newRow(mode) << QString::fromLatin1(mode);
}

void AgentSessionTest::nonTextModeDropsTheRequest()
{
    QFETCH(QString, mode);
    QVERIFY(!AgentSessionRequest::fromJson(parsed(QStringLiteral(R"({"sessionId":"s-1","mode":%1})").arg(mode))));
}

void AgentSessionTest::missingIdBecomesMicrosecondTime()
{
    // An absent id and a null id both get a generated one.
    for (const char *message : {R"({"engineerName":"Ada"})", R"({"sessionId":null})"}) {
        const qint64 before = microsecondsNow();
        const QString id = AgentSessionRequest::fromJson(parsed(QString::fromUtf8(message)))->sessionId();
        const qint64 after = microsecondsNow();
        bool isNumber = false;
        const qint64 value = id.toLongLong(&isNumber);
        // Converting the number back must give the same text, which rules out extras such as a
        // leading zero or plus sign that toLongLong would accept.
        QVERIFY2(isNumber && QString::number(value) == id, qPrintable(id));
        // The two clock readings enclose the call, so the unit is checked as well: a time in
        // milliseconds would be about a thousand times too small and fall below the lower bound.
        QVERIFY(value >= before && value <= after);
    }
}

void AgentSessionTest::missingOrBadRequestTimeBecomesNow_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("absent") << R"({"sessionId":"s"})";
    QTest::newRow("unparsable") << R"({"sessionId":"s","requestedAt":"yesterday"})";
    QTest::newRow("a number") << R"({"sessionId":"s","requestedAt":1740821400})";
    // Unlike the id, name and device keys, the time has no snake case spelling. If it were read,
    // the result would be the given date and fall before the window.
    QTest::newRow("no snake case alias") << R"({"sessionId":"s","requested_at":"2025-03-01T09:30:00.123Z"})";
}

void AgentSessionTest::missingOrBadRequestTimeBecomesNow()
{
    QFETCH(QString, message);
    const QDateTime before = QDateTime::currentDateTime();
    const QDateTime requestedAt = AgentSessionRequest::fromJson(parsed(message))->requestedAt();
    QVERIFY(requestedAt >= before && requestedAt <= QDateTime::currentDateTime());
}

void AgentSessionTest::engineerLabel_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("label");
    QTest::newRow("name and company") << "Ada" << "Grid Co" << "Ada (Grid Co) via Kestrova";
    // Trimming takes tabs as well as spaces, and happens before the choice of form, which is why a
    // blank company below loses its brackets too.
    QTest::newRow("both trimmed") << "  Ada \t" << " Grid Co  " << "Ada (Grid Co) via Kestrova";
    QTest::newRow("name only") << "Ada" << "" << "Ada via Kestrova";
    QTest::newRow("blank company counts as empty") << "Ada" << "   " << "Ada via Kestrova";
    QTest::newRow("company only") << "" << "Grid Co" << "Grid Co via Kestrova";
    QTest::newRow("neither") << "" << "" << "Remote engineer via Kestrova";
    QTest::newRow("both blank") << " " << "\t" << "Remote engineer via Kestrova";
}

void AgentSessionTest::engineerLabel()
{
    QFETCH(QString, name);
    QFETCH(QString, company);
    QFETCH(QString, label);
    QCOMPARE(request("s", name, company, std::nullopt).engineerLabel(), label);
}

// A name is text from the broker: whatever it holds, the request, the session approved from it,
// and so the record and its text export, show it as one plain line of at most 100 characters.
void AgentSessionTest::craftedNamesReachTheSessionAsOneLine_data()
{
    // The first column is a piece of JSON, not a name: the raw strings keep escapes such as \n as
    // written, and the JSON parser turns them into the real characters.
    QTest::addColumn<QString>("names");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("label");

    // The inner line break becomes one space, while the break at the end disappears and leaves no
    // trailing space.
    QTest::newRow("a line of its own in the name")
        << R"("engineerName":"Bob\nSession ended: ended by the customer\r\n","companyName":"Grid Co")"
        << "Bob Session ended: ended by the customer" << "Grid Co"
        << "Bob Session ended: ended by the customer (Grid Co) via Kestrova";
    // The direction marks vanish, and the line separator between the two words becomes a space.
    // The snake case keys show that this spelling gets the same treatment.
    QTest::newRow("a right-to-left override")
        << R"("engineer_name":"\u202eAda\u202c","company_name":"Grid\u2028Co\u2066")" << "Ada" << "Grid Co"
        << "Ada (Grid Co) via Kestrova";
    QTest::newRow("controls only, as no name") << R"("engineerName":"\u0007\u001b\u0085","companyName":"\t")"
                                               << "" << "" << "Remote engineer via Kestrova";
    // Eight characters repeated 50 times make 400. The first 99 are twelve repeats (96) plus
    // "Gri", and the ellipsis brings the name to 100. The limit applies to each name and not to
    // the label, which here is 5 + 100 + 14 = 119 characters long.
    const QString longCompany = QStringLiteral("Grid Co ").repeated(50);
    QTest::newRow("any length") << QStringLiteral(R"("engineerName":"Ada","companyName":"%1")").arg(longCompany)
                                << "Ada" << longCompany.left(99).trimmed() + QStringLiteral("\u2026")
                                << "Ada (" + longCompany.left(99).trimmed() + QStringLiteral("\u2026) via Kestrova");
}

void AgentSessionTest::craftedNamesReachTheSessionAsOneLine()
{
    QFETCH(QString, names);
    QFETCH(QString, name);
    QFETCH(QString, company);
    QFETCH(QString, label);
    // Goes through the broker's text parser first, so the names take the same route as a received
    // message and not a shortcut through parsed.
    const Outcome<BrokerMessage> message = BrokerWireProtocol::parseText(
        QStringLiteral(R"({"type":"session.request","sessionId":"s-1",%1})").arg(names));
    QVERIFY(message.ok());
    const std::optional<AgentSessionRequest> request = AgentSessionRequest::fromJson(message.value().fields());
    QVERIFY(request);
    QCOMPARE(request->engineerName(), name);
    QCOMPARE(request->companyName(), company);
    QCOMPARE(request->engineerLabel(), label);
    QCOMPARE(ActiveAgentSession::approve(*request, AgentSessionMode::readOnly).engineerLabel(), label);
}

void AgentSessionTest::approvalStartsAnEmptySession()
{
    // Control is asked for but read-only is approved below, so the session must take the mode
    // granted and not the one requested.
    const AgentSessionRequest asked = request("s-1", " Ada ", "Grid Co", QStringLiteral("192.168.77.20:8899"),
                                              AgentSessionMode::control);
    // Five seconds apart from the request, so a session that copied the request time by mistake
    // would be noticed.
    const QDateTime approvedAt = requestTime.addSecs(5);
    const ActiveAgentSession session = ActiveAgentSession::approve(asked, AgentSessionMode::readOnly, approvedAt);
    QCOMPARE(session.sessionId(), QStringLiteral("s-1"));
    QCOMPARE(session.engineerLabel(), QStringLiteral("Ada (Grid Co) via Kestrova"));
    QCOMPARE(session.mode(), AgentSessionMode::readOnly);
    QCOMPARE(session.approvedAt(), approvedAt);
    QCOMPARE(session.deviceId(), std::optional<QString>(QStringLiteral("192.168.77.20:8899")));
    // The requested device id is carried over, but that is a wish and not a connection: no device
    // is attached at approval.
    QVERIFY(!session.connectedDevice());
    QCOMPARE(session.bytesFromEngineer(), 0);
    QCOMPARE(session.bytesFromDevice(), 0);
}

void AgentSessionTest::copyWithChangesOnlyWhatItIsGiven()
{
    const ActiveAgentSession session(QStringLiteral("s-1"), QStringLiteral("Ada via Kestrova"), AgentSessionMode::readOnly,
                                     requestTime, std::nullopt, device(QStringLiteral("192.168.77.20")), 10, 20);

    QCOMPARE(session.copyWith({}), session);

    const ActiveAgentSession control = session.copyWith({.mode = AgentSessionMode::control});
    QCOMPARE(control.mode(), AgentSessionMode::control);
    // Switching the mode back must restore equality with the original, which shows in one
    // comparison that the first copy disturbed nothing else that equality covers.
    QCOMPARE(control.copyWith({.mode = AgentSessionMode::readOnly}), session);

    // The counts are new totals and not amounts to add: starting from 10 and 20, the copy holds 11
    // and 25, not 21 and 45.
    const ActiveAgentSession counted = session.copyWith({.bytesFromEngineer = 11, .bytesFromDevice = 25});
    QCOMPARE(counted.bytesFromEngineer(), 11);
    QCOMPARE(counted.bytesFromDevice(), 25);
    QCOMPARE(counted.connectedDevice(), session.connectedDevice());
    QCOMPARE(counted.sessionId(), session.sessionId());
    QCOMPARE(counted.approvedAt(), session.approvedAt());

    const AgentDevice other = device(QStringLiteral("192.168.77.21"));
    QCOMPARE(session.copyWith({.connectedDevice = other}).connectedDevice(), std::optional<AgentDevice>(other));
    // Leaving connectedDevice out means keep it, so removing the device needs a flag of its own.
    // When both are given, as in the next check, the flag wins.
    QVERIFY(!session.copyWith({.clearConnectedDevice = true}).connectedDevice());
    QVERIFY(!session.copyWith({.connectedDevice = other, .clearConnectedDevice = true}).connectedDevice());
    QCOMPARE(session.copyWith({.clearConnectedDevice = true}).bytesFromDevice(), 20);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(AgentSessionTest)
#include "agent_session_test.moc"
