#include "captured_frames.h"
#include "engineer_modbus.h"
#include "identity_printing.h"
#include "inverter_simulator.h"
#include "services/givenergy_identity_probe.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace kestrova;
using namespace std::chrono_literals;
using Behaviour = InverterSimulator::Behaviour;

Q_DECLARE_METATYPE(InverterSimulator::Behaviour)

namespace {
constexpr Milliseconds connectTimeout = 200ms;
constexpr Milliseconds extraWait = 100ms;

const AgentDeviceIdentity simulatedHybrid{QStringLiteral("GivEnergy Hybrid Gen 1"), QStringLiteral("SA2114G047"),
                                          0x2001, QStringLiteral("D0.005-A0.449")};

std::optional<AgentDeviceIdentity> probe(const InverterSimulator &simulator, Milliseconds wait = extraWait)
{
    return QCoro::waitFor(
        GivEnergyIdentityProbe(wait).probe(QStringLiteral("127.0.0.1"), simulator.serverPort(), connectTimeout));
}

// Sends `request` on a plain connection and returns the first `size` bytes of the answer. The
// simulator lives on this thread, so the wait keeps the event loop turning.
QByteArray exchange(const InverterSimulator &simulator, const QByteArray &request, qsizetype size)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, simulator.serverPort());
    socket.write(request);
    QByteArray answer;
    (void)QTest::qWaitFor([&] { // a short answer fails the comparison that follows
        answer += socket.readAll();
        return answer.size() >= size;
    });
    return answer;
}
} // namespace

class IdentityProbeTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_simulator = std::make_unique<InverterSimulator>();
        QVERIFY(m_simulator->listen(QHostAddress::LocalHost));
        m_simulator->setIdentity(0x2001, QStringLiteral("SA2114G047"), 5, 449);
    }
    void cleanup() { m_simulator.reset(); }

    // Misbehaviours that still give an answer: the identity comes out of the first fitting frame.
    void readsTheIdentity_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::newRow("normal") << Behaviour::normal;
        QTest::newRow("noise first") << Behaviour::noiseFirst;
        QTest::newRow("another block first") << Behaviour::otherBlockFirst;
        QTest::newRow("split reply") << Behaviour::splitReply;
    }
    void readsTheIdentity()
    {
        QFETCH(Behaviour, behaviour);
        m_simulator->setBehaviour(behaviour);
        QCOMPARE(probe(*m_simulator), simulatedHybrid);
        QCOMPARE(m_simulator->receivedBytes(), GivEnergyFrameCodec::buildTransparentRequest());
        QCOMPARE(m_simulator->connectionCount(), 1);
        QTRY_COMPARE(m_simulator->openConnectionCount(), 0); // the probe hung up
    }

    void silentPeerGivesNoneAfterTheWait()
    {
        m_simulator->setBehaviour(Behaviour::silent);
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(probe(*m_simulator), std::nullopt);
        QVERIFY(elapsed.elapsed() >= (connectTimeout + extraWait).count() - 10);
        QCOMPARE(m_simulator->receivedBytes(), GivEnergyFrameCodec::buildTransparentRequest());
        QTRY_COMPARE(m_simulator->openConnectionCount(), 0);
    }

    // Frames that are not an identity are skipped; the wait goes on until it runs out.
    void unfitFramesGiveNone()
    {
        m_simulator->setIdentity(0x2001, QStringLiteral("SA2114-047"), 5, 449);
        QCOMPARE(probe(*m_simulator), std::nullopt);
    }

    // With a long wait, only an end of stream can make the answer come quickly.
    void closingPeerGivesNoneAtOnce()
    {
        m_simulator->setBehaviour(Behaviour::closeAtOnce);
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(probe(*m_simulator, 60s), std::nullopt);
        QVERIFY(elapsed.elapsed() < 30000);
    }

    // The request is out and the answer is awaited: a hang-up must end the wait.
    void hangUpAfterTheRequestGivesNoneAtOnce()
    {
        m_simulator->setBehaviour(Behaviour::silent);
        connect(m_simulator.get(), &InverterSimulator::bytesReceived, m_simulator.get(), &InverterSimulator::close,
                Qt::QueuedConnection);
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(probe(*m_simulator, 60s), std::nullopt);
        QVERIFY(elapsed.elapsed() < 30000);
        QCOMPARE(m_simulator->receivedBytes(), GivEnergyFrameCodec::buildTransparentRequest());
    }

    void refusedConnectionGivesNone()
    {
        const quint16 port = m_simulator->serverPort();
        m_simulator->close();
        QCOMPARE(QCoro::waitFor(GivEnergyIdentityProbe(60s).probe(QStringLiteral("127.0.0.1"), port, 60s)),
                 std::nullopt);
    }

    void probesRunSideBySide()
    {
        const GivEnergyIdentityProbe prober(extraWait);
        std::array<std::optional<AgentDeviceIdentity>, 5> results;
        int finished = 0;
        for (auto &result : results) {
            prober.probe(QStringLiteral("127.0.0.1"), m_simulator->serverPort(), connectTimeout)
                .then([&result, &finished](std::optional<AgentDeviceIdentity> identity) {
                    result = identity;
                    ++finished;
                });
        }
        QTRY_COMPARE(finished, 5);
        for (const auto &result : results)
            QCOMPARE(result, simulatedHybrid);
        QCOMPARE(m_simulator->connectionCount(), 5);
    }

    // The simulator's default table is the captured hybrid: its answer must match it byte for byte.
    void simulatorAnswersLikeTheRealInverter()
    {
        InverterSimulator pristine;
        QVERIFY(pristine.listen());
        const QByteArray captured = capturedFrame(QStringLiteral("hybrid-gen1-response")).bytes;
        QCOMPARE(captured.size(), 164);
        QCOMPARE(exchange(pristine, GivEnergyFrameCodec::buildTransparentRequest(), captured.size()), captured);
    }

    void simulatorAppliesWrites()
    {
        QSignalSpy written(m_simulator.get(), &InverterSimulator::holdingRegisterWritten);
        // Holding register 20 to 1, at slave 0x32.
        const QByteArray single = capturedFrame(QStringLiteral("write-single-register-request")).bytes;
        const QByteArray answer = exchange(*m_simulator, single, 44);
        QCOMPARE(m_simulator->holdingRegister(20), 1);
        QCOMPARE(written.count(), 1);
        QCOMPARE(answer.size(), 44);
        QCOMPARE(quint8(answer[26]), 0x32);
        QCOMPARE(quint8(answer[27]), 6);
        QCOMPARE(answer.sliced(38, 4), QByteArray::fromHex("00140001"));

        // Registers 30-31 to 0x1234 and 0xABCD.
        const QByteArray multiple = EngineerModbus::writeMultipleRequest(30, {0x1234, 0xABCD});
        QCOMPARE(quint8(exchange(*m_simulator, multiple, 44)[27]), 16);
        QCOMPARE(m_simulator->holdingRegister(30), 0x1234);
        QCOMPARE(m_simulator->holdingRegister(31), 0xABCD);
    }

private:
    std::unique_ptr<InverterSimulator> m_simulator;
};

QTEST_GUILESS_MAIN(IdentityProbeTest)
#include "identity_probe_test.moc"
