#pragma once

#include "console_row_model.h"
#include "core/receive_buffer.h"
#include "ui/published_properties.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <optional>

namespace kestrova {

class LocalBroker;

// The engineer's side of the sandbox: what a support engineer does through the broker (ask for a
// session with the customer's access code, open a tunnel, read and write registers of the
// inverter, end the session, remove the agent), with every rule of what the console window shows
// and allows. The window only lays it out. Everything that comes from the agent or the device is
// handed to the window as plain text. Each property has its own change signal, emitted only when
// its value changes.
class EngineerConsole : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The sandbox creates the engineer console")

    // What the engineer types and chooses.
    Q_PROPERTY(QString accessCode READ accessCode WRITE setAccessCode NOTIFY accessCodeChanged)
    Q_PROPERTY(QString engineerName READ engineerName WRITE setEngineerName NOTIFY engineerNameChanged)
    Q_PROPERTY(QString companyName READ companyName WRITE setCompanyName NOTIFY companyNameChanged)
    Q_PROPERTY(bool controlRequested READ controlRequested WRITE setControlRequested NOTIFY controlRequestedChanged)
    Q_PROPERTY(QStringList deviceChoices READ deviceChoices NOTIFY deviceChoicesChanged)
    Q_PROPERTY(int deviceIndex READ deviceIndex WRITE setDeviceIndex NOTIFY deviceIndexChanged)
    Q_PROPERTY(QString registerText READ registerText WRITE setRegisterText NOTIFY registerTextChanged)
    Q_PROPERTY(QString valueText READ valueText WRITE setValueText NOTIFY valueTextChanged)

    // What the console shows.
    Q_PROPERTY(QString agentText READ agentText NOTIFY agentTextChanged)
    Q_PROPERTY(QString bridgeText READ bridgeText NOTIFY bridgeTextChanged)
    Q_PROPERTY(QString sessionText READ sessionText NOTIFY sessionTextChanged)
    Q_PROPERTY(QString tunnelText READ tunnelText NOTIFY tunnelTextChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QString writeResult READ writeResult NOTIFY writeResultChanged)
    Q_PROPERTY(bool writeBlocked READ writeBlocked NOTIFY writeBlockedChanged)
    Q_PROPERTY(QString writeInputError READ writeInputError NOTIFY writeInputErrorChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(kestrova::ConsoleRowModel *identity READ identity CONSTANT)
    Q_PROPERTY(kestrova::ConsoleRowModel *liveValues READ liveValues CONSTANT)
    Q_PROPERTY(kestrova::ConsoleRowModel *brokerLog READ brokerLog CONSTANT)

    // What is enabled: exactly the actions that can be taken now.
    Q_PROPERTY(bool canRequestSession READ canRequestSession NOTIFY canRequestSessionChanged)
    Q_PROPERTY(bool canOpenTunnel READ canOpenTunnel NOTIFY canOpenTunnelChanged)
    Q_PROPERTY(bool canCloseTunnel READ canCloseTunnel NOTIFY canCloseTunnelChanged)
    Q_PROPERTY(bool canRead READ canRead NOTIFY canReadChanged)
    Q_PROPERTY(bool canWrite READ canWrite NOTIFY canWriteChanged)
    Q_PROPERTY(bool canEndSession READ canEndSession NOTIFY canEndSessionChanged)
    Q_PROPERTY(bool canRemoveAgent READ canRemoveAgent NOTIFY canRemoveAgentChanged)

public:
    static constexpr int maxLogRows = 500;

    explicit EngineerConsole(LocalBroker *broker, std::chrono::milliseconds answerTimeout = std::chrono::seconds(5),
                             QObject *parent = nullptr);

    QString accessCode() const { return m_accessCode; }
    void setAccessCode(const QString &text);
    QString engineerName() const { return m_engineerName; }
    void setEngineerName(const QString &text);
    QString companyName() const { return m_companyName; }
    void setCompanyName(const QString &text);
    bool controlRequested() const { return m_controlRequested; }
    void setControlRequested(bool control);
    // "Any device" first, then the devices of the agent's inventory.
    QStringList deviceChoices() const;
    int deviceIndex() const { return m_deviceIndex; }
    void setDeviceIndex(int index);
    QString registerText() const { return m_registerText; }
    void setRegisterText(const QString &text);
    QString valueText() const { return m_valueText; }
    void setValueText(const QString &text);

    QString agentText() const;
    // Where a Modbus-over-TCP tool reaches the open tunnel; empty when nothing bridges it.
    QString bridgeText() const;
    void setBridgePort(quint16 port);
    QString sessionText() const;
    QString tunnelText() const;
    QString statusMessage() const { return m_statusMessage; }
    QString writeResult() const { return m_writeResult; }
    bool writeBlocked() const { return m_writeBlocked; }
    QString writeInputError() const;
    bool busy() const { return m_pending.has_value(); }
    ConsoleRowModel *identity() const { return m_identity; }
    ConsoleRowModel *liveValues() const { return m_liveValues; }
    ConsoleRowModel *brokerLog() const { return m_brokerLog; }

    bool canRequestSession() const;
    bool canOpenTunnel() const;
    bool canCloseTunnel() const;
    bool canRead() const;
    bool canWrite() const;
    bool canEndSession() const;
    bool canRemoveAgent() const;

    // The device a tunnel opens to: the chosen one when the session allows it, otherwise the
    // first that the session allows; empty when there is none.
    QString tunnelDeviceId() const;

    Q_INVOKABLE void requestSession();
    Q_INVOKABLE void openTunnel();
    Q_INVOKABLE void closeTunnel();
    Q_INVOKABLE void readIdentity();
    Q_INVOKABLE void readLiveValues();
    Q_INVOKABLE void writeRegister();
    Q_INVOKABLE void endSession();
    Q_INVOKABLE void cancelSession();
    Q_INVOKABLE void removeAgent(bool byClose);

    // One line of the log at the bottom of the console, newest first: every broker message, and
    // what else the sandbox has to say about the tunnel.
    void appendLog(const QString &line);

signals:
    void accessCodeChanged();
    void engineerNameChanged();
    void companyNameChanged();
    void controlRequestedChanged();
    void deviceChoicesChanged();
    void deviceIndexChanged();
    void registerTextChanged();
    void valueTextChanged();
    void agentTextChanged();
    void bridgeTextChanged();
    void sessionTextChanged();
    void tunnelTextChanged();
    void statusMessageChanged();
    void writeResultChanged();
    void writeBlockedChanged();
    void writeInputErrorChanged();
    void busyChanged();
    void canRequestSessionChanged();
    void canOpenTunnelChanged();
    void canCloseTunnelChanged();
    void canReadChanged();
    void canWriteChanged();
    void canEndSessionChanged();
    void canRemoveAgentChanged();
    // One of the engineer's requests has its answer (or failed); `statusMessage` says which.
    void exchangeFinished();

private:
    // The one request that waits for the inverter's answer.
    struct Pending {
        enum class Kind { identity, liveValues, write, readBack } kind;
        quint8 function;
        int firstRegister;
        int count;
    };

    void send(Pending pending, const QByteArray &request, const QString &waitingText);
    void takeDeviceBytes(const QByteArray &bytes);
    bool answers(const EngineerAnswer &answer) const;
    void finish(const EngineerAnswer &answer);
    void takeTunnelError(const QString &message);
    void expire();
    void endExchange(const QString &message);
    void followBroker();
    std::optional<quint16> parsedWord(const QString &text) const;
    void setStatus(const QString &message);

    QPointer<LocalBroker> m_broker;
    QString m_accessCode;
    QString m_engineerName;
    QString m_companyName;
    bool m_controlRequested = false;
    quint16 m_bridgePort = 0;
    int m_deviceIndex = 0;
    QString m_registerText;
    QString m_valueText;
    QString m_statusMessage;
    QString m_writeResult;
    bool m_writeBlocked = false;
    std::optional<Pending> m_pending;
    ReceiveBuffer m_deviceBuffer;
    QTimer m_answerTimer;
    ConsoleRowModel *m_identity;
    ConsoleRowModel *m_liveValues;
    ConsoleRowModel *m_brokerLog;
    PublishedProperties m_published{this};
};

} // namespace kestrova
