#include "services/network_discovery_service.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>

using namespace kestrova;

namespace {

QCoro::Task<> keepAnswer(QCoro::Task<bool> probe, std::shared_ptr<std::optional<bool>> answer)
{
    *answer = co_await probe;
}

// Starts the production port probe on 127.0.0.1 and returns where its answer will appear.
std::shared_ptr<std::optional<bool>> startProbe(quint16 port, Milliseconds timeout)
{
    auto answer = std::make_shared<std::optional<bool>>();
    keepAnswer(NetworkDiscoveryService::defaultPortProbe(QStringLiteral("127.0.0.1"), port, timeout), answer);
    return answer;
}

} // namespace

class PortProbeTest : public QObject
{
    Q_OBJECT

private slots:
    void anOpenPortAnswersTrueAndIsSentNothing()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));

        const auto answer = startProbe(server.serverPort(), Milliseconds(2000));

        QTRY_VERIFY(answer->has_value());
        QCOMPARE(**answer, true);
        QTRY_VERIFY(server.hasPendingConnections());
        std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
        // The probe drops its connection at once and writes nothing.
        QTRY_COMPARE(accepted->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(accepted->bytesAvailable(), 0);
    }

    void aClosedPortAnswersFalseWithoutWaitingForTheTimeout()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const quint16 closedPort = server.serverPort();
        server.close();

        // Far longer than the wait below: only an answer to the refusal itself can pass.
        const auto answer = startProbe(closedPort, Milliseconds(60000));

        QTRY_VERIFY_WITH_TIMEOUT(answer->has_value(), 5000);
        QCOMPARE(**answer, false);
    }
};

QTEST_GUILESS_MAIN(PortProbeTest)
#include "port_probe_test.moc"
