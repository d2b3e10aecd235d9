#pragma once

#include "inverter_simulator.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>
#include <chrono>

namespace kestrova {

// A home network of GivEnergy inverters: one simulated inverter per LAN address, on port 8899,
// each with its own identity from the captured frames, and live values (power, battery charge,
// voltages) that drift over time as a real installation's do.
class SimulatedHome : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 inverterPort = 8899;

    explicit SimulatedHome(QObject *parent = nullptr);
    ~SimulatedHome() override;

    // One inverter per address (distinct serials and identities from the captured fixtures), live
    // values that change every `liveInterval`. False with a reason when an address cannot be
    // bound; then nothing is left listening. `port` is 8899 but for tests on 127.0.0.1.
    bool start(const QList<QHostAddress> &addresses, QString *error, quint16 port = inverterPort);
    QList<InverterSimulator *> inverters() const { return m_inverters; }
    // The inverter listening on `address`, none when there is none.
    InverterSimulator *inverterAt(const QHostAddress &address) const;

    void setLiveInterval(std::chrono::milliseconds interval);
    // One step of the live values of every inverter, as the timer does it.
    void advanceLiveValues();

signals:
    void liveValuesChanged();

private:
    void stop();

    QList<InverterSimulator *> m_inverters;
    QTimer m_liveTimer;
    quint32 m_tick = 0;
};

} // namespace kestrova
