// Broker texts in and out, without a socket: what a frame parses to, how fields are read, and the
// exact texts the agent writes.

#include "services/agent_identity_service.h"
#include "services/broker_wire_protocol.h"

#include <QJsonDocument>
#include <QTest>

using namespace kestrova;
namespace Wire = BrokerWireProtocol;

// Lets the enum travel as a test column: addColumn and QFETCH move values by their metatype. The
// macro specialises a Qt template, so it stands at global scope, ahead of the unnamed namespace.
Q_DECLARE_METATYPE(BrokerMessageType)

namespace {

// For rows whose text has to parse. QVERIFY leaves a function with a plain return, which one that
// returns a value cannot do, so a text that fails ends the whole test process through qFatal
// instead of failing a single row.
BrokerMessage parsed(const char *text)
{
    const Outcome<BrokerMessage> message = Wire::parseText(QString::fromUtf8(text));
    if (!message.ok())
        qFatal("not a message: %s", text);
    return message.value();
}

// The three values turn up again, letter for letter, in the hello texts of outgoingTexts_data;
// change both together.
AgentIdentity sampleIdentity()
{
    AgentIdentity identity;
    identity.agentId = QStringLiteral("agent-1");
    identity.publicKey = QStringLiteral("pk");
    identity.keyFingerprint = QStringLiteral("fp");
    return identity;
}

// Turns outgoing JSON into one compact line for comparison as a string. Because strings are
// compared, the order of the keys and the missing blanks are part of what the tests hold fixed,
// not just the values.
QString dumped(const Json &json)
{
    return QString::fromStdString(json.dump());
}

} // namespace

// Qt Test runs each slot once per row that the slot of the same name ending in _data has made. A
// failed check returns from the slot, so the checks after it are skipped for that row and the next
// row still runs.
class BrokerWireProtocolTest : public QObject
{
    Q_OBJECT

private slots:
    void messageTypes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<BrokerMessageType>("type");
        QTest::addColumn<QString>("typeText");
        // The texts are turned into QString here because a streamed value has to match the type of
        // its column.
        const auto row = [](const char *name, const char *text, BrokerMessageType type, const char *typeText) {
            QTest::newRow(name) << QString::fromUtf8(text) << type << QString::fromUtf8(typeText);
        };
        row("challenge", R"({"type":"broker.challenge"})", BrokerMessageType::challenge, "broker.challenge");
        row("access code", R"({"type":"broker.accessCode"})", BrokerMessageType::accessCode, "broker.accessCode");
        // Both spellings lead to one type, while typeText keeps the spelling that came in. The
        // same holds for the two session endings below, which share sessionFinished and differ in
        // their text alone.
        row("access code, snake case", R"({"type":"broker.access_code"})", BrokerMessageType::accessCode,
            "broker.access_code");
        row("cancelled", R"({"type":"session.cancelled"})", BrokerMessageType::sessionFinished, "session.cancelled");
        row("ended", R"({"type":"session.ended"})", BrokerMessageType::sessionFinished, "session.ended");
        row("tunnel data", R"({"type":"tunnel.data"})", BrokerMessageType::tunnelData, "tunnel.data");
        // A missing or unfamiliar type is no parse error: the message is still ok, its type is
        // unknown, and typeText gives what stood there, empty for none and "42" for the number 42.
        row("no type", R"({"data":1})", BrokerMessageType::unknown, "");
        row("a number as type", R"({"type":42})", BrokerMessageType::unknown, "42");
        row("letter case counts", R"({"type":"Broker.Error"})", BrokerMessageType::unknown, "Broker.Error");
    }
    void messageTypes()
    {
        QFETCH(QString, text);
        QFETCH(BrokerMessageType, type);
        QFETCH(QString, typeText);
        const Outcome<BrokerMessage> message = Wire::parseText(text);
        QVERIFY(message.ok());
        QCOMPARE(message.value().type(), type);
        QCOMPARE(message.value().typeText(), typeText);
    }

    // The error texts are compared word for word, offsets included. The unfinished object is eight
    // bytes long and its error sits at offset 8, right at its end; the array is sound JSON and is
    // refused for not being an object.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QString>("error");
        QTest::newRow("array") << QByteArray("[1,2]") << false << "the message is not a JSON object";
        QTest::newRow("bare text") << QByteArray("\"hi\"") << false << "illegal value at offset 1";
        QTest::newRow("not JSON") << QByteArray("{\"type\":") << false << "unterminated object at offset 8";
        QTest::newRow("empty") << QByteArray() << false << "illegal value at offset 0";
        QTest::newRow("binary, not UTF-8") << QByteArray("{\"type\":\"\xff\"}") << true
                                           << "the binary frame is not valid UTF-8";
        // The bytes C0 AF spell a slash in two bytes where UTF-8 allows the one-byte form alone,
        // so a strict decoder has to refuse them although a lax one would read "/".
        QTest::newRow("binary, an overlong encoding") << QByteArray("{\"a\":\"\xc0\xaf\"}") << true
                                                      << "the binary frame is not valid UTF-8";
    }
    void refusals()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, binary);
        QFETCH(QString, error);
        // The rows with bad UTF-8 must go to parseBinary as raw bytes. QString::fromUtf8 would put
        // replacement characters in their place, and the fault would be gone before the parser saw
        // it.
        const Outcome<BrokerMessage> message =
            binary ? Wire::parseBinary(bytes) : Wire::parseText(QString::fromUtf8(bytes));
        QVERIFY(!message.ok());
        QCOMPARE(message.error(), error);
    }

    void binaryUtf8ReadsLikeText()
    {
        const Outcome<BrokerMessage> message = Wire::parseBinary(QByteArray(R"({"type":"broker.error","message":"Grüße"})"));
        QVERIFY(message.ok());
        QCOMPARE(message.value().type(), BrokerMessageType::error);
        QCOMPARE(message.value().text(QLatin1StringView("message")), QStringLiteral("Grüße"));
    }

    // Fixes the lookup order for a field: the camel-case key wins, its snake-case alias steps in
    // when that key is absent or null, and without either there is no text. Numbers and booleans
    // are given as text, an object is not.
    void fieldText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        // Optional, so that "no text" (std::nullopt) stays distinct from an empty string.
        QTest::addColumn<std::optional<QString>>("expected");
        const auto row = [](const char *name, const char *text, const char *key, std::optional<QString> expected) {
            QTest::newRow(name) << QString::fromUtf8(text) << QString::fromLatin1(key) << expected;
        };
        row("camel case", R"({"sessionId":"a","session_id":"b"})", "sessionId", QStringLiteral("a"));
        row("snake case when camel case is absent", R"({"session_id":"b"})", "sessionId", QStringLiteral("b"));
        row("snake case when camel case is null", R"({"sessionId":null,"session_id":"b"})", "sessionId",
            QStringLiteral("b"));
        row("null without an alias", R"({"sessionId":null})", "sessionId", std::nullopt);
        row("absent", R"({})", "tunnelId", std::nullopt);
        // The number needs more than 32 bits, and all its digits must survive. Formatted as a
        // double with Qt's default of six digits it would come out as 1.23457e+13, an id no one
        // could match.
        row("an integer as its digits", R"({"tunnelId":12345678901234})", "tunnelId", QStringLiteral("12345678901234"));
        row("a fraction as written", R"({"tunnelId":2048.5})", "tunnelId", QStringLiteral("2048.5"));
        row("a boolean", R"({"reason":true})", "reason", QStringLiteral("true"));
        row("an object is no text", R"({"reason":{}})", "reason", std::nullopt);
        // The alias comes from a list, not from a general rule: issued_at is the snake-case form
        // of issuedAt, yet it is not found. The loop below goes through further keys that do have
        // one.
        row("only the listed keys have aliases", R"({"issued_at":"x"})", "issuedAt", std::nullopt);
        for (const char *key : {"deviceId", "tunnelId", "accessCode", "expiresAt", "engineerName", "companyName"}) {
            QString snake;
            // Puts an underscore before each capital and lowers it, so expiresAt becomes
            // expires_at. The message then holds just the snake-case key while the lookup asks for
            // the camel-case one.
            for (const QChar c : QString::fromLatin1(key))
                snake += c.isUpper() ? QStringLiteral("_") + c.toLower() : QString(c);
            const QByteArray text = QStringLiteral(R"({"%1":"v"})").arg(snake).toUtf8();
            QTest::newRow(qPrintable(snake)) << QString::fromUtf8(text) << QString::fromLatin1(key)
                                             << std::optional(QStringLiteral("v"));
        }
    }
    void fieldText()
    {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QFETCH(std::optional<QString>, expected);
        // QLatin1StringView points at bytes it does not own, so they are kept in a local that
        // outlives the call.
        const QByteArray latin1Key = key.toLatin1();
        QCOMPARE(parsed(text.toUtf8().constData()).text(QLatin1StringView(latin1Key)), expected);
    }

    // Tunnel data is cut out of a frame before parsing and put back: every frame still reads
    // exactly as Qt's parser reads it whole, and fails with the same error.
    void framesReadAsQtReadsThem_data()
    {
        // There is no column for the expected result: the test asks Qt's parser at run time. A new
        // row therefore needs nothing but its text, whether that text is sound or broken.
        QTest::addColumn<QString>("text");
        QTest::newRow("tunnel data") << QString::fromUtf8("{\"type\":\"tunnel.data\",\"tunnelId\":\"t-1\",\"data\":\"WVkAAQ==\"}");
        QTest::newRow("data first, spaces") << QString::fromUtf8(" { \"data\" : \"QUJD\" , \"type\" : \"tunnel.data\" } ");
        QTest::newRow("escaped slash") << QString::fromUtf8("{\"type\":\"tunnel.data\",\"data\":\"QU\\/D\"}");
        QTest::newRow("escaped key") << QString::fromUtf8("{\"type\":\"tunnel.data\",\"d\\u0061ta\":\"QUJD\"}");
        // Neither of these belongs to the outer object: one "data" is a key one level down, the
        // other an array element. Taking either for the tunnel data would make dataText differ
        // from what Qt finds at the top.
        QTest::newRow("nested data") << QString::fromUtf8("{\"type\":\"tunnel.data\",\"x\":{\"data\":\"QUJD\"},\"y\":[\"data\",\"QUJD\"]}");
        QTest::newRow("a number") << QString::fromUtf8("{\"type\":\"tunnel.data\",\"data\":5}");
        QTest::newRow("null") << QString::fromUtf8("{\"type\":\"tunnel.data\",\"data\":null}");
        QTest::newRow("non-ASCII") << QString::fromUtf8("{\"type\":\"tunnel.data\",\"data\":\"t\xc3\xbc""r \xe2\x82\xac""\"}");
        // JSON does not allow a bare control character inside a string. The row does not say what
        // should happen, merely that the answer has to be the one Qt's parser gives.
        QTest::newRow("raw tab") << QString::fromUtf8("{\"type\":\"tunnel.data\",\"data\":\"QU\tD\"}");
        QTest::newRow("broken after the data") << QString::fromUtf8("{\"type\":\"tunnel.data\",\"data\":\"QUJD\",}");
        QTest::newRow("broken before the data") << QString::fromUtf8("{\"type\":\"tunnel.data\",,\"data\":\"QUJD\"}");
        QTest::newRow("no colon") << QString::fromUtf8("{\"type\":\"tunnel.data\",\"data\" \"QUJD\"}");
        QTest::newRow("unterminated") << QString::fromUtf8("{\"type\":\"tunnel.data\",\"data\":\"QUJD");
        QTest::newRow("an array") << QString::fromUtf8("[{\"data\":\"QUJD\"}]");
        // Here the word data stands between escaped quotes inside a value. A search that ignored
        // the backslashes would take it for the key.
        QTest::newRow("quote in another string") << QString::fromUtf8("{\"note\":\"say \\\"data\\\"\",\"data\":\"QUJD\"}");
        // Long strings are walked eight characters at a time: what ends or spoils one deep inside.
        const QString longData = QStringLiteral("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=");
        // The data goes in as it is, without JSON escaping. A row that wants an escaped quote has
        // to bring its own backslash, and a raw line break stays raw.
        const auto withData = [](const QString &data) {
            return QStringLiteral("{\"type\":\"tunnel.data\",\"data\":\"%1\",\"tunnelId\":\"t-1\"}").arg(data);
        };
        QTest::newRow("long data") << withData(longData);
        // Index 21 is the sixth character of the third group of eight, counted from the start of
        // the data. The quote after the backslash must not end the string there, or the rest would
        // be read as broken JSON.
        QTest::newRow("escaped quote deep inside") << withData(longData.first(21) + QStringLiteral("\\\"") + longData.sliced(21));
        QTest::newRow("escaped slash deep inside") << withData(longData.first(12) + QStringLiteral("\\/") + longData.sliced(12));
        QTest::newRow("raw line break deep inside") << withData(longData.first(19) + QLatin1Char('\n') + longData.sliced(19));
        // Index 15 is the last place of the second group of eight, counted the same way, where a
        // check that is off by one would let the character slip through. U+001F is the highest of
        // the control characters below the blank.
        QTest::newRow("raw control character at a block's end") << withData(longData.first(15) + QChar(0x1F) + longData.sliced(15));
        // Depth counts the arrays alone; the object around them adds one level, so nested(1000) is
        // 1001 levels deep. Where Qt's parser gives up on the nesting, its error is the expected
        // one.
        const auto nested = [](int depth) {
            return QStringLiteral("{\"type\":\"tunnel.data\",\"data\":\"QUJD\",\"x\":%1%2}")
                .arg(QString(depth, QLatin1Char('[')), QString(depth, QLatin1Char(']')));
        };
        QTest::newRow("nested deep") << nested(1000);
        QTest::newRow("nested just past the walk's depth") << nested(4097);
        QTest::newRow("nested deeper than any parser takes") << nested(5000);
        // U+FFFF is the largest value one UTF-16 unit can have, and U+1F600 takes two units. Both
        // must pass through a walk that looks for small values such as quotes and controls.
        QTest::newRow("high characters deep inside") << withData(longData.first(17) + QStringView(u"\uFFFF\U0001F600").toString() + longData.sliced(17));
    }
    void framesReadAsQtReadsThem()
    {
        QFETCH(QString, text);
        QJsonParseError error;
        // Qt parses UTF-8 here, so error.offset counts bytes, not QString characters. The offset
        // in the message's own error is compared with it and has to count the same way.
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        const Outcome<BrokerMessage> message = Wire::parseText(text);
        QCOMPARE(message.ok(), error.error == QJsonParseError::NoError && document.isObject());
        if (message.ok()) {
            // Missing data and empty data look alike in this comparison, since both sides fall
            // back to an empty string. Comparing the whole object next tells them apart, and also
            // shows that the data is back in its place among the fields.
            QCOMPARE(message.value().dataText().value_or(QStringView()).toString(),
                     textOf(document.object().value(QLatin1StringView("data"))).value_or(QString()));
            QCOMPARE(message.value().fields(), document.object());
        }
        else if (error.error != QJsonParseError::NoError)
            QCOMPARE(message.error(), QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(error.offset));
    }

    // A key given twice would mean one thing to this agent and another to a reader that keeps the
    // other copy (Qt keeps the last): such a message is refused whole, on the quick path for
    // tunnel data as on the general one, in text and binary frames alike.
    void repeatedKeysAreRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("key");
        const auto row = [](const char *name, const char *text, const char *key) {
            QTest::newRow(name) << QByteArray(text) << QString::fromUtf8(key);
        };
        row("data, then data escaped", R"({"type":"tunnel.data","tunnelId":"t","data":"AAAA","d\u0061ta":"BBBB"})", "data");
        row("data escaped, then data", R"({"type":"tunnel.data","tunnelId":"t","\u0064ata":"BBBB","data":"AAAA"})", "data");
        row("data twice", R"({"data":"QUJD","data":"REVG"})", "data");
        row("data twice, one escaped value", R"({"type":"tunnel.data","data":"QU\/D","data":"REVG"})", "data");
        row("type twice", R"({"type":"tunnel.close","tunnelId":"t","type":"tunnel.data","data":"QUJD"})", "type");
        row("an escaped slash in both", R"({"a\/b":1,"a\u002fb":2})", "a/b");
        row("in a nested object", R"({"type":"session.request","device":{"id":"a","id":"b"}})", "id");
        row("in an object in an array", R"({"type":"tunnel.data","data":"QUJD","x":[1,{"k":1,"\u006b":2}]})", "k");
        row("the empty key", R"({"":1,"":2})", "");
        row("non-ASCII, escaped once", R"({"type":"broker.error","grüße":1,"gr\u00fc\u00dfe":2})", "grüße");
        // The escapes D83D and DE00 are the two halves of U+1F600, the same character the second
        // key holds directly. They have to be joined before the keys are compared.
        row("a pair of surrogates", R"({"\ud83d\ude00":1,"😀":2})", "😀");
    }
    void repeatedKeysAreRefused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, key);
        const QString refusal = QStringLiteral("the key \"%1\" appears twice in one object").arg(key);
        // The same bytes go through both entry points, and both have to refuse them with the same
        // words.
        for (const Outcome<BrokerMessage> &message : {Wire::parseText(QString::fromUtf8(bytes)), Wire::parseBinary(bytes)}) {
            QVERIFY(!message.ok());
            QCOMPARE(message.error(), refusal);
        }
    }

    // Keys are told apart as Qt reads them, so a key that only looks alike is no repetition, and a
    // repetition in a broken frame is refused for what breaks it.
    void keysThatDifferAreKept_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("letter case") << QByteArray(R"({"type":"tunnel.data","data":"QUJD","Data":"REVG"})");
        QTest::newRow("a key and a value") << QByteArray(R"({"type":"tunnel.data","data":"data"})");
        // A key may come back in another object; what counts is one object at a time. The walk
        // therefore has to forget the keys of an object when it closes, and in the next row keep
        // an outer object's keys apart from an inner one's.
        QTest::newRow("same key in sibling objects") << QByteArray(R"({"type":"x","a":{"id":1},"b":{"id":2},"c":[{"id":3},{"id":4}]})");
        QTest::newRow("same key at two levels") << QByteArray(R"({"id":"t","x":{"id":"u","y":{"id":"v"}}})");
        // The alias matters when a field is looked up, not when keys are compared: both keys stay,
        // and text() would prefer tunnelId.
        QTest::newRow("a snake-case alias beside its key") << QByteArray(R"({"tunnelId":"a","tunnel_id":"b"})");
    }
    void keysThatDifferAreKept()
    {
        QFETCH(QByteArray, bytes);
        const QJsonObject whole = QJsonDocument::fromJson(bytes).object();
        for (const Outcome<BrokerMessage> &message : {Wire::parseText(QString::fromUtf8(bytes)), Wire::parseBinary(bytes)}) {
            QVERIFY2(message.ok(), qPrintable(message.error()));
            QCOMPARE(message.value().fields(), whole);
        }
    }

    void brokenFrameIsRefusedForWhatBreaksIt()
    {
        // The frame has two faults, a repeated key and a comma before the closing brace. The
        // syntax error has to win, so the repetition may not be reported before the rest has been
        // parsed.
        const QByteArray bytes(R"({"data":"QUJD","data":"REVG",})");
        QJsonParseError error;
        // Called for its error alone; the document it returns is not needed.
        QJsonDocument::fromJson(bytes, &error);
        const Outcome<BrokerMessage> message = Wire::parseText(QString::fromUtf8(bytes));
        QVERIFY(!message.ok());
        QCOMPARE(message.error(), QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(error.offset));
    }

    // Ids go back to the broker exactly as they came.
    void echoedIdsKeepTheirKind()
    {
        // The number 17 has to come back without quotes and "t-1" with them, so an echoed id
        // cannot take the way through text(), which would make both strings. A field that is
        // absent echoes as null, and session_id answers to sessionId here too.
        const BrokerMessage message = parsed(R"({"session_id":17,"tunnelId":"t-1"})");
        QCOMPARE(dumped(message.echoed(QLatin1StringView("sessionId"))), QStringLiteral("17"));
        QCOMPARE(dumped(message.echoed(QLatin1StringView("tunnelId"))), QStringLiteral("\"t-1\""));
        QCOMPARE(dumped(message.echoed(QLatin1StringView("deviceId"))), QStringLiteral("null"));
    }

    // The texts are built while the rows are made, so the test itself just compares two strings.
    // The expected ones are written by hand: a renamed key, a changed order or an added blank
    // fails here.
    void outgoingTexts_data()
    {
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("expected");
        const AgentIdentity identity = sampleIdentity();
        // An empty setup code leaves the key out altogether; it is not sent as an empty string.
        QTest::newRow("hello without a setup code")
            << dumped(Wire::hello(identity, QStringLiteral("host"), QStringLiteral("linux"), QString()))
            << R"({"type":"agent.hello","protocolVersion":1,"agentId":"agent-1","agentName":"host","platform":"linux","keyAlgorithm":"ed25519","publicKey":"pk","keyFingerprint":"fp"})";
        QTest::newRow("hello with a setup code")
            << dumped(Wire::hello(identity, QStringLiteral("host"), QStringLiteral("linux"), QStringLiteral("123")))
            << R"({"type":"agent.hello","protocolVersion":1,"agentId":"agent-1","agentName":"host","platform":"linux","keyAlgorithm":"ed25519","publicKey":"pk","keyFingerprint":"fp","setupCode":"123"})";
        // A default Json is null, and it is written as null. The key sessionId stays in the text
        // even when there is no id to give back.
        QTest::newRow("automatic denial echoes the id")
            << dumped(Wire::sessionDeniedWhileActive(QStringLiteral("agent-1"), Json()))
            << R"({"type":"session.denied","agentId":"agent-1","sessionId":null,"reason":"session_already_active"})";
        QTest::newRow("tunnel error")
            << dumped(Wire::tunnelError(QStringLiteral("agent-1"), Json(7), Json(), QStringLiteral("Unknown device")))
            << R"({"type":"tunnel.error","agentId":"agent-1","sessionId":7,"tunnelId":null,"message":"Unknown device"})";
        // tunnelData hands back finished text, so it is not dumped. The size 4 is given because
        // the third byte is NUL, where a plain C string would end. In Base64 the bytes 59 59 00
        // give WVkA and the last byte gives AQ==.
        QTest::newRow("tunnel data")
            << Wire::tunnelData(QStringLiteral("agent-1"), Json("s"), Json("t"), QByteArray("\x59\x59\x00\x01", 4))
            << R"({"type":"tunnel.data","agentId":"agent-1","sessionId":"s","tunnelId":"t","data":"WVkAAQ=="})";
        QTest::newRow("tunnel data keeps non-ASCII ids")
            << Wire::tunnelData(QStringLiteral("agent-1"), Json("s"), Json("tür"), QByteArray("A"))
            << QString::fromUtf8(R"({"type":"tunnel.data","agentId":"agent-1","sessionId":"s","tunnelId":"tür","data":"QQ=="})");
    }
    void outgoingTexts()
    {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }

    // Each decision on a broker error or close comes from this one reading.
    void brokerErrorKinds_data()
    {
        QTest::addColumn<std::optional<int>>("closeCode"); // none: the text of a broker.error
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("setupCodeRejected");
        QTest::addColumn<bool>("agentRemoved");
        QTest::addColumn<bool>("protocolFailure");
        // Stays empty, which sends a row to classifyBrokerError instead of classifyBrokerClose.
        const std::optional<int> error;
        // Letter case is ignored, and "setup code" has to come together with "required" or "not
        // accepted". The two rows with one half alone show that neither is enough by itself.
        QTest::newRow("setup code required") << error << "Setup Code REQUIRED for this agent" << true << false << false;
        QTest::newRow("setup code not accepted") << error << "setup code not accepted" << true << false << false;
        QTest::newRow("setup code alone") << error << "setup code expired" << false << false << false;
        QTest::newRow("required alone") << error << "a key is required" << false << false << false;
        QTest::newRow("removed") << error << "Removed by an Administrator at 10:00" << false << true << false;
        // The flags are independent of each other: one text can set two of them.
        QTest::newRow("both") << error << "setup code required: removed by an administrator" << true << true << false;
        // For a close, the words count together with the code. "Agent Removed" with 1008 means
        // removal, in any letter case, but a further word or the code 1000 makes it mean nothing.
        QTest::newRow("close 1008 agent removed") << std::optional(1008) << "Agent Removed" << false << true << false;
        QTest::newRow("close 1008 other words") << std::optional(1008) << "agent removed soon" << false << false << false;
        QTest::newRow("close 1000 agent removed") << std::optional(1000) << "agent removed" << false << false << false;
        // These closes are judged by their code, as their text is empty. The code 1011 below has
        // an empty text too and is no protocol failure.
        QTest::newRow("close 1002") << std::optional(1002) << "" << false << false << true;
        QTest::newRow("close 1003") << std::optional(1003) << "" << false << false << true;
        QTest::newRow("close 1007") << std::optional(1007) << "" << false << false << true;
        QTest::newRow("close 1009") << std::optional(1009) << "" << false << false << true;
        QTest::newRow("close 1011") << std::optional(1011) << "" << false << false << false;
        // The very words that set setupCodeRejected in a broker.error have no effect in a close.
        QTest::newRow("close 4000") << std::optional(4000) << "setup code required" << false << false << false;
    }
    void brokerErrorKinds()
    {
        QFETCH(std::optional<int>, closeCode);
        QFETCH(QString, text);
        const Wire::BrokerErrorKind kind = closeCode ? Wire::classifyBrokerClose(*closeCode, text) : Wire::classifyBrokerError(text);
        // QTEST fetches the expected value from the named column itself, which is why these three
        // columns have no QFETCH.
        QTEST(kind.setupCodeRejected, "setupCodeRejected");
        QTEST(kind.agentRemoved, "agentRemoved");
        QTEST(kind.protocolFailure, "protocolFailure");
    }
};

// Gives the test a QCoreApplication but no GUI, so it runs without a display. The moc output is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(BrokerWireProtocolTest)
#include "broker_wire_protocol_test.moc"
