#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>

class QQuickWindow;

namespace kestrova {

class LocalBroker;
class SimulatedHome;

// The walk through a whole remote-support session that the end-to-end test and the headless demo
// share: the customer's clicks in the real agent window and the engineer's in the console window,
// on the local broker. Each step waits for its outcome (screen, broker's view, inverter registers) on signals
// and stops the walk with a clear message when the outcome is wrong.
class ScriptedSession : public QObject
{
    Q_OBJECT
public:
    struct Setup {
        QQuickWindow *window = nullptr;  // the agent's window, its app loaded against `broker`
        QQuickWindow *console = nullptr; // the engineer console's window, on the same broker
        LocalBroker *broker = nullptr;
        SimulatedHome *home = nullptr;  // its inverters are the ones the scan must find
        QString setupCode;              // typed into the setup step; "" for none
        std::chrono::milliseconds stepTimeout{std::chrono::seconds(20)};
    };
    // Called after each step that succeeded, with its name (one of stepNames()).
    using StepHook = std::function<void(const QString &stepName)>;

    explicit ScriptedSession(Setup setup, StepHook afterStep = {}, QObject *parent = nullptr);

    // "scan", "continue", "connect", "access-code", "request", "grant-read-only",
    // "read-registers", "blocked-write", "grant-write", "write-lands", "end-session".
    static QStringList stepNames();

    // Runs every step in order on the caller's event loop; false at the first step that went
    // wrong, with failure() telling which and why.
    bool run();
    QString failure() const { return m_failure; }
    QStringList completedSteps() const { return m_completed; }

    // What the blocked and the granted write set: the battery's charge target (holding register
    // 116), to 90 per cent.
    static constexpr int writtenRegister = 116;
    static constexpr quint16 writtenValue = 90;

signals:
    void stepCompleted(const QString &stepName);

private:
    Setup m_setup;
    StepHook m_afterStep;
    QString m_failure;
    QStringList m_completed;
};

} // namespace kestrova
