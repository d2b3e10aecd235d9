// The sandbox's simulated home on loopback addresses: every inverter answers the agent's own
// identity probe as a different real unit, its live values move, and an address that cannot be
// bound leaves nothing half started.

#include "captured_frames.h"
#include "identity_printing.h"
#include "simulated_home.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

using namespace kestrova;
using namespace std::chrono_literals;

class SimulatedHomeTest : public QObject
{
    Q_OBJECT

private slots:
    void eachInverterIsARealUnitOfItsOwn()
    {
        SimulatedHome home;
        QString error;
        const QList<QHostAddress> addresses{QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.0.0.2")),
                                            QHostAddress(QStringLiteral("127.0.0.3")), QHostAddress(QStringLiteral("127.0.0.4"))};
        QVERIFY2(home.start(addresses, &error, 0), qPrintable(error));
        QCOMPARE(home.inverters().size(), addresses.size());

        QStringList serials;
        QList<AgentDeviceIdentity> identities;
        for (const QHostAddress &address : addresses) {
            InverterSimulator *inverter = home.inverterAt(address);
            QVERIFY(inverter);
            const auto identity = QCoro::waitFor(
                GivEnergyIdentityProbe().probe(address.toString(), inverter->serverPort(), 1000ms));
            QVERIFY(identity);
            serials.append(identity->serial);
            identities.append(*identity);
        }
        // The captured units in turn, and a fourth that repeats the first kind with its own serial.
        QCOMPARE(identities.at(0), capturedFrame(QStringLiteral("hybrid-gen1-response")).expectedIdentity.value());
        QCOMPARE(identities.at(1), capturedFrame(QStringLiteral("ac-coupled-response")).expectedIdentity.value());
        QCOMPARE(identities.at(2), capturedFrame(QStringLiteral("all-in-one-response")).expectedIdentity.value());
        QCOMPARE(identities.at(3).displayName, identities.at(0).displayName);
        serials.removeDuplicates();
        QCOMPARE(serials.size(), addresses.size());
    }

    void liveValuesMoveAndWritesStay()
    {
        SimulatedHome home;
        QString error;
        QVERIFY(home.start({QHostAddress(QStringLiteral("127.0.0.1"))}, &error, 0));
        InverterSimulator *inverter = home.inverters().constFirst();
        const auto liveBlock = [inverter] {
            QList<quint16> values;
            for (const int index : {1, 2, 5, 13, 18, 20, 42, 59})
                values.append(inverter->inputRegister(index));
            return values;
        };
        const QList<quint16> first = liveBlock();
        QVERIFY(first.constLast() <= 100); // battery charge in per cent
        inverter->setHoldingRegister(116, 90);

        home.setLiveInterval(20ms);
        QSignalSpy ticks(&home, &SimulatedHome::liveValuesChanged);
        QVERIFY(ticks.wait());
        QVERIFY(liveBlock() != first);
        QCOMPARE(inverter->holdingRegister(116), quint16(90));
    }

    void anAddressThatCannotBeBoundLeavesNothingListening()
    {
        SimulatedHome home;
        QString error;
        // TEST-NET-1 is never an address of this machine: binding fails without a packet sent.
        QVERIFY(!home.start({QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("192.0.2.1"))},
                            &error, 0));
        QVERIFY2(error.contains(u"192.0.2.1"), qPrintable(error));
        QVERIFY(home.inverters().isEmpty());
    }
};

QTEST_GUILESS_MAIN(SimulatedHomeTest)
#include "simulated_home_test.moc"
