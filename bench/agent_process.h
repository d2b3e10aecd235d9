#pragma once

#include "broker_client_harness.h" // the fake broker and jsonObject

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace kestrova {

// Time on a CPU of all the threads of process `pid`, to the nanosecond (the scheduler's own count).
inline double cpuSecondsOfProcess(qint64 pid)
{
    const QString taskDir = QStringLiteral("/proc/%1/task").arg(pid);
    qint64 nanoseconds = 0;
    for (const QString &task : QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(taskDir + QLatin1Char('/') + task + QStringLiteral("/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            nanoseconds += schedstat.readAll().split(' ').value(0).toLongLong();
    }
    return double(nanoseconds) / 1e9;
}

struct AgentOptions {
    int heartbeatMs = 15000;
    // Where the agent connects, when something stands between it and the broker.
    std::optional<quint16> brokerPort = std::nullopt;
    // Whether the agent keeps the session record.
    bool record = true;
};

// The agent under measurement, running as relay_agent in a process of its own against a broker in
// this process, so that its CPU time and memory are the agent's alone.
class AgentProcess
{
public:
    AgentProcess() { m_process.setProcessChannelMode(QProcess::ForwardedChannels); }
    ~AgentProcess()
    {
        // Asked first, so that a profiler it runs under can write its findings.
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }

    // Starts the agent and waits until the broker has an approved session with tunnel `tunnelId`
    // open to the device on 127.0.0.1:`devicePort`.
    bool openTunnel(FakeBroker &broker, quint16 devicePort, bool control, const QString &tunnelId,
                    const AgentOptions &options = AgentOptions())
    {
        const int heartbeatMs = options.heartbeatMs;
        QStringList arguments{QCoreApplication::applicationDirPath() + QStringLiteral("/relay_agent"),
                              QString::number(options.brokerPort.value_or(quint16(broker.url().port()))),
                              QString::number(devicePort),
                              control ? QStringLiteral("control") : QStringLiteral("read-only"),
                              QString::number(heartbeatMs)};
        if (!options.record)
            arguments.append(QStringLiteral("no-record"));
        // A profiler to run the agent under, e.g. "perf record -g -o agent-{n}.data --" ({n} counts
        // the agents a run starts): the CPU figures are then the profiler's, the profile the agent's.
        static int started = 0;
        const QStringList wrapper = qEnvironmentVariable("KESTROVA_AGENT_WRAPPER")
                                        .replace(QStringLiteral("{n}"), QString::number(++started))
                                        .split(QLatin1Char(' '), Qt::SkipEmptyParts);
        arguments = wrapper + arguments;
        m_process.start(arguments.takeFirst(), arguments);
        if (!m_process.waitForStarted(5000) || !broker.waitForMessage(QStringLiteral("agent.register"), 1, 20000))
            return false;
        broker.send(jsonObject({{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada"}}));
        if (!broker.waitForMessage(QStringLiteral("session.approved")))
            return false;
        return reopenTunnel(broker, tunnelId);
    }

    // Asks the running agent for the tunnel again, after it was closed.
    static bool reopenTunnel(FakeBroker &broker, const QString &tunnelId)
    {
        const int opened = broker.countOfType(QStringLiteral("tunnel.opened"));
        broker.send(jsonObject({{"type", "tunnel.open"}, {"deviceId", "127.0.0.1:8899"}, {"tunnelId", toStd(tunnelId)}}));
        return broker.waitForMessage(QStringLiteral("tunnel.opened"), opened + 1);
    }

    double cpuSeconds() const { return cpuSecondsOfProcess(m_process.processId()); }

    // A line of /proc/<pid>/status in KiB: "VmRSS" now, "VmHWM" the peak so far.
    qint64 memoryKiB(const QByteArray &field) const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith(field + ':'))
                return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }

    bool isRunning() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

} // namespace kestrova
