#include "simulated_home.h"

#include "captured_frames.h"
#include "core/givenergy_frame_codec.h"

#include <cmath>

namespace kestrova {

namespace {

// The identity blocks captured from real units, the most common kind first.
const QStringList capturedUnits = {
    QStringLiteral("hybrid-gen1-response"),
    QStringLiteral("ac-coupled-response"),
    QStringLiteral("all-in-one-response"),
};

struct Unit {
    QString adapterSerial;
    QString serial;
    QList<quint16> holding; // registers 0-59
};

Unit capturedUnit(int index)
{
    const QByteArray frame = capturedFrame(capturedUnits[index % capturedUnits.size()]).bytes;
    const auto registers = GivEnergyFrameCodec::parseGivEnergyRegisters(frame);
    Unit unit{QString::fromLatin1(frame.mid(8, GivEnergyFrameCodec::adapterSerialSize)),
              registers ? registers->inverterSerial : QString(), registers ? registers->registers : QList<quint16>()};
    // A second round of the same kinds gets serials of its own.
    if (const int round = index / int(capturedUnits.size()); round > 0) {
        const QString suffix = QString::number(round).rightJustified(3, u'0');
        unit.serial = unit.serial.left(7) + suffix;
        unit.adapterSerial = unit.adapterSerial.left(7) + suffix;
    }
    return unit;
}

void install(InverterSimulator &inverter, const Unit &unit)
{
    for (int i = 0; i < unit.holding.size(); ++i)
        inverter.setHoldingRegister(i, unit.holding[i]);
    inverter.setAdapterSerial(unit.adapterSerial);
    inverter.setIdentity(unit.holding.value(0), unit.serial, unit.holding.value(19), unit.holding.value(21));
}

// Input registers of the live values (0.1 V, 0.01 Hz, W, %), and how each one moves: a slow
// swing around a typical value, each inverter out of step with the others.
struct LiveValue {
    int index;
    double typical;
    double swing;
    double period; // in ticks
};
constexpr LiveValue liveValues[] = {
    {1, 3150, 40, 17},   // PV1 voltage
    {2, 2980, 35, 23},   // PV2 voltage
    {5, 2412, 18, 7},    // grid voltage
    {13, 4998, 4, 5},    // grid frequency
    {18, 1840, 420, 29}, // PV1 power
    {20, 1520, 360, 31}, // PV2 power
    {42, 610, 180, 11},  // load power
    {59, 62, 30, 600},   // battery state of charge
};

quint16 liveValue(const LiveValue &value, quint32 tick, int inverter)
{
    constexpr double twoPi = 6.283185307179586;
    const double phase = twoPi * (double(tick) / value.period + 0.37 * inverter);
    return quint16(std::lround(value.typical + value.swing * std::sin(phase)));
}

} // namespace

SimulatedHome::SimulatedHome(QObject *parent) : QObject(parent)
{
    m_liveTimer.setInterval(std::chrono::seconds(1));
    connect(&m_liveTimer, &QTimer::timeout, this, &SimulatedHome::advanceLiveValues);
}

SimulatedHome::~SimulatedHome()
{
    stop();
}

bool SimulatedHome::start(const QList<QHostAddress> &addresses, QString *error, quint16 port)
{
    stop();
    for (const QHostAddress &address : addresses) {
        auto *inverter = new InverterSimulator(this);
        install(*inverter, capturedUnit(int(m_inverters.size())));
        m_inverters.append(inverter);
        if (!inverter->listen(address, port)) {
            if (error)
                *error = QStringLiteral("Cannot listen on %1:%2 (the address is in use or not on this machine)")
                             .arg(address.toString())
                             .arg(port);
            stop();
            return false;
        }
    }
    advanceLiveValues();
    m_liveTimer.start();
    return true;
}

InverterSimulator *SimulatedHome::inverterAt(const QHostAddress &address) const
{
    for (InverterSimulator *inverter : m_inverters) {
        if (inverter->serverAddress().isEqual(address))
            return inverter;
    }
    return nullptr;
}

void SimulatedHome::setLiveInterval(std::chrono::milliseconds interval)
{
    m_liveTimer.setInterval(interval);
}

void SimulatedHome::advanceLiveValues()
{
    for (int i = 0; i < m_inverters.size(); ++i) {
        for (const LiveValue &value : liveValues)
            m_inverters[i]->setInputRegister(value.index, liveValue(value, m_tick, i));
    }
    ++m_tick;
    emit liveValuesChanged();
}

void SimulatedHome::stop()
{
    m_liveTimer.stop();
    qDeleteAll(std::exchange(m_inverters, {}));
}

} // namespace kestrova
