#include "scripted_session.h"

#include "condition_wait.h"
#include "core/givenergy_frame_codec.h"
#include "engineer_modbus.h"
#include "local_broker.h"
#include "simulated_home.h"
#include "ui/agent_home_page_state.h"
#include "window_driver.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace kestrova {

namespace {

const QString engineerName = QStringLiteral("Ada Lovelace");
const QString companyName = QStringLiteral("Kestrova Support");
const QString engineerLabel = QStringLiteral("Ada Lovelace (Kestrova Support) via Kestrova");
const QString writeBlocked = QStringLiteral("Write blocked: the customer granted read-only access.");
constexpr int identityBlockSize = 60;

QString withoutGrouping(QString code)
{
    return code.remove(QLatin1Char(' ')).remove(QLatin1Char('-')).toUpper();
}

// One walk through the session: the state the steps share, and the steps themselves.
class Walk
{
public:
    explicit Walk(const ScriptedSession::Setup &setup)
        : m_setup(setup), m_driver(setup.window),
          m_home(qobject_cast<AgentHomePageState *>(setup.window->property("homeState").value<QObject *>()))
    {
        QObject::connect(m_setup.broker, &LocalBroker::deviceBytes, &m_context,
                         [this](const QByteArray &bytes) { m_answers.append(bytes); });
        QObject::connect(m_setup.broker, &LocalBroker::tunnelError, &m_context,
                         [this](const QString &message) { m_tunnelErrors.append(message); });
    }

    QString why() const { return m_why; }

    bool prepare()
    {
        if (!m_home)
            return fail(QStringLiteral("the window shows no agent home page"));
        if (m_setup.home->inverters().isEmpty())
            return fail(QStringLiteral("the simulated home has no inverters"));
        m_inverter = m_setup.home->inverters().constFirst();
        m_deviceId = QStringLiteral("%1:%2").arg(m_inverter->serverAddress().toString()).arg(m_inverter->serverPort());
        return true;
    }

    bool scan()
    {
        if (m_driver.isShown(QStringLiteral("startSetupButton")) && !click(QStringLiteral("startSetupButton")))
            return false;
        if (!click(QStringLiteral("scanButton")))
            return false;
        NetworkDiscoveryService *discovery = m_home->discovery();
        if (!waitFor([&] { return !discovery->isScanning() && !discovery->devices().isEmpty(); },
                     QStringLiteral("the scan to find the inverters")))
            return false;
        QStringList found;
        for (const AgentDevice &device : discovery->devices())
            found.append(device.id());
        QStringList expected;
        for (const InverterSimulator *inverter : m_setup.home->inverters())
            expected.append(QStringLiteral("%1:%2").arg(inverter->serverAddress().toString()).arg(inverter->serverPort()));
        found.sort();
        expected.sort();
        if (found != expected)
            return fail(QStringLiteral("the scan found %1, not %2").arg(found.join(u", "), expected.join(u", ")));
        for (int row = 0; row < found.size(); ++row) {
            if (!waitFor([&] { return m_driver.isShown(QStringLiteral("deviceRow%1").arg(row)); },
                         QStringLiteral("device row %1 on screen").arg(row)))
                return false;
        }
        return true;
    }

    bool continueToSetup()
    {
        if (!click(QStringLiteral("scanContinueButton")))
            return false;
        if (!waitFor([this] { return m_driver.isShown(QStringLiteral("setupCodeStep")); }, QStringLiteral("the setup step")))
            return false;
        const QString shownUrl = m_driver.text(QStringLiteral("brokerUrlField"));
        if (shownUrl != m_setup.broker->url().toString())
            return fail(QStringLiteral("the setup step shows the broker %1, not the sandbox's").arg(shownUrl));
        return true;
    }

    bool connect()
    {
        if (!m_setup.setupCode.isEmpty() && !type(QStringLiteral("setupCodeField"), m_setup.setupCode))
            return false;
        if (!click(QStringLiteral("connectButton")))
            return false;
        return waitFor([this] { return m_setup.broker->isAgentAuthenticated() && m_home->broker()->isAuthenticated(); },
                       QStringLiteral("the broker to authenticate the agent"));
    }

    bool accessCode()
    {
        if (!waitFor([this] { return !m_driver.text(QStringLiteral("accessCodeText")).isEmpty(); },
                     QStringLiteral("the access code on screen")))
            return false;
        const QString shown = withoutGrouping(m_driver.text(QStringLiteral("accessCodeText")));
        if (shown != m_setup.broker->accessCode())
            return fail(QStringLiteral("the screen shows the access code %1, the broker issued %2")
                            .arg(shown, m_setup.broker->accessCode()));
        return true;
    }

    bool request()
    {
        // The engineer types the code the customer reads out from the screen.
        QString error;
        if (!m_setup.broker->requestSession(m_driver.text(QStringLiteral("accessCodeText")), engineerName, companyName,
                                            QStringLiteral("control"), m_deviceId, &error))
            return fail(QStringLiteral("the broker refused the request: ") + error);
        return waitFor([this] { return m_driver.text(QStringLiteral("engineerLabel")) == engineerLabel; },
                       QStringLiteral("the request from ") + engineerLabel + QStringLiteral(" on screen"));
    }

    bool grantReadOnly()
    {
        if (checked(QStringLiteral("grantWriteAccessCheck")) && !click(QStringLiteral("grantWriteAccessCheck")))
            return false;
        // "Grant access" answers a request once it has been on screen for a moment.
        if (!waitFor([this] { return m_home->remoteAccess()->grantArmed(); }, QStringLiteral("\"Grant access\" armed")))
            return false;
        if (!click(QStringLiteral("grantAccessButton")))
            return false;
        if (!waitFor([this] {
                return m_setup.broker->sessionState() == LocalBroker::SessionState::approved
                       && m_driver.isShown(QStringLiteral("activeSessionView"));
            },
                     QStringLiteral("the approved session")))
            return false;
        if (m_setup.broker->sessionMode() != QLatin1String("read_only"))
            return fail(QStringLiteral("the session was approved as \"%1\"").arg(m_setup.broker->sessionMode()));
        if (m_setup.broker->allowedDeviceIds() != QStringList{m_deviceId})
            return fail(QStringLiteral("the approval allows %1").arg(m_setup.broker->allowedDeviceIds().join(u", ")));
        return true;
    }

    bool readRegisters()
    {
        QString error;
        if (!m_setup.broker->openTunnel(m_deviceId, &error))
            return fail(QStringLiteral("the broker did not open the tunnel: ") + error);
        if (!waitFor([this] {
                return m_setup.broker->isTunnelOpen()
                       && m_driver.text(QStringLiteral("tunnelLine")).startsWith(QLatin1String("Tunnelling"));
            },
                     QStringLiteral("the open tunnel on screen")))
            return false;
        const auto identity = exchange(EngineerModbus::readRequest(EngineerModbus::readHolding, 0, identityBlockSize));
        if (!identity)
            return false;
        for (int i = 0; i < identityBlockSize; ++i) {
            if (identity->registers.value(i) != m_inverter->holdingRegister(i))
                return fail(QStringLiteral("holding register %1 read %2, the inverter holds %3")
                                .arg(i)
                                .arg(identity->registers.value(i))
                                .arg(m_inverter->holdingRegister(i)));
        }
        const auto live = exchange(EngineerModbus::readRequest(EngineerModbus::readInput, 0, identityBlockSize));
        if (!live)
            return false;
        if (live->registers.size() != identityBlockSize || live->registers.value(59) > 100)
            return fail(QStringLiteral("the live values are not a block of 60 with a battery charge in per cent"));
        return true;
    }

    bool blockedWrite()
    {
        const quint16 before = m_inverter->holdingRegister(ScriptedSession::writtenRegister);
        if (before == ScriptedSession::writtenValue)
            return fail(QStringLiteral("the register already holds the value to be written"));
        const qsizetype errors = m_tunnelErrors.size();
        m_setup.broker->sendToDevice(EngineerModbus::writeRequest(ScriptedSession::writtenRegister, ScriptedSession::writtenValue));
        if (!waitFor([&] { return m_tunnelErrors.size() > errors; }, QStringLiteral("the agent to block the write")))
            return false;
        if (m_tunnelErrors.constLast() != writeBlocked)
            return fail(QStringLiteral("the agent answered \"%1\"").arg(m_tunnelErrors.constLast()));
        // A read sent after the write passes the same tunnel behind it: it proves the write never landed.
        return readBack(before);
    }

    bool grantWrite()
    {
        if (!click(QStringLiteral("sessionWriteAccessCheck")))
            return false;
        return waitFor([this] {
            return m_setup.broker->sessionMode() == QLatin1String("control") && checked(QStringLiteral("sessionWriteAccessCheck"));
        },
                       QStringLiteral("write access granted"));
    }

    bool writeLands()
    {
        const auto answer =
            exchange(EngineerModbus::writeRequest(ScriptedSession::writtenRegister, ScriptedSession::writtenValue));
        if (!answer)
            return false;
        if (answer->function != EngineerModbus::writeSingle)
            return fail(QStringLiteral("the inverter answered the write with function %1").arg(answer->function));
        return readBack(ScriptedSession::writtenValue);
    }

    bool endSession()
    {
        if (!click(QStringLiteral("endSessionButton")))
            return false;
        return waitFor([this] {
            return m_setup.broker->sessionState() == LocalBroker::SessionState::ended && !m_setup.broker->isAgentConnected()
                   && m_driver.isShown(QStringLiteral("welcomeStep"));
        },
                       QStringLiteral("the session to end and the agent to return to the welcome step"));
    }

private:
    bool fail(const QString &why)
    {
        m_why = why;
        return false;
    }

    // Waits until `done` holds, looking again whenever the broker, the agent or the window changes.
    bool waitFor(const std::function<bool()> &done, const QString &what)
    {
        ConditionWait wait;
        wait.wakeOn(m_setup.broker, &LocalBroker::changed)
            .wakeOn(m_setup.broker, &LocalBroker::deviceBytes)
            .wakeOn(m_setup.broker, &LocalBroker::tunnelError)
            .wakeOn(m_home, &AgentHomePageState::rebuilt)
            .wakeOn(m_home->broker(), &ChangeNotifier::changed)
            .wakeOn(m_home->discovery(), &ChangeNotifier::changed)
            .wakeOn(m_setup.window, &QQuickWindow::afterAnimating);
        if (wait.until(done, int(m_setup.stepTimeout.count())))
            return true;
        return fail(QStringLiteral("gave up waiting for %1").arg(what));
    }

    // As a user does, waits for the control to be shown and enabled (the screen follows the state
    // a frame later), then clicks it.
    bool click(const QString &objectName)
    {
        QString error;
        if (!waitFor([&] { return enabled(objectName); }, QStringLiteral("\"%1\" to be enabled").arg(objectName)))
            return false;
        return m_driver.click(objectName, &error) || fail(error);
    }

    bool type(const QString &objectName, const QString &text)
    {
        QString error;
        if (!waitFor([&] { return enabled(objectName); }, QStringLiteral("\"%1\" to be enabled").arg(objectName)))
            return false;
        return m_driver.type(objectName, text, &error) || fail(error);
    }

    bool enabled(const QString &objectName) const
    {
        const QQuickItem *item = m_driver.item(objectName);
        return item && item->isEnabled();
    }

    bool checked(const QString &objectName) const
    {
        const QQuickItem *item = m_driver.item(objectName);
        return item && item->property("checked").toBool();
    }

    // Sends one request through the tunnel and waits for the device's answer to it.
    std::optional<EngineerModbus::Answer> exchange(const QByteArray &request)
    {
        m_setup.broker->sendToDevice(request);
        std::optional<EngineerModbus::Answer> answer;
        // The wait asks again once it has ended: an answer taken is kept.
        if (!waitFor([&] { return answer || (answer = m_answers.takeAnswer()); },
                     QStringLiteral("the inverter's answer through the tunnel")))
            return std::nullopt;
        const quint8 asked = quint8(request.at(GivEnergyFrameCodec::modbusFunctionOffset));
        if (answer->function != asked) {
            fail(QStringLiteral("the inverter answered function %1 to a request of function %2").arg(answer->function).arg(asked));
            return std::nullopt;
        }
        return answer;
    }

    bool readBack(quint16 expected)
    {
        const auto read = exchange(EngineerModbus::readRequest(EngineerModbus::readHolding, ScriptedSession::writtenRegister, 1));
        if (!read)
            return false;
        if (read->registers.value(0) != expected || m_inverter->holdingRegister(ScriptedSession::writtenRegister) != expected)
            return fail(QStringLiteral("holding register %1 holds %2, expected %3")
                            .arg(ScriptedSession::writtenRegister)
                            .arg(m_inverter->holdingRegister(ScriptedSession::writtenRegister))
                            .arg(expected));
        return true;
    }

    ScriptedSession::Setup m_setup;
    WindowDriver m_driver;
    AgentHomePageState *m_home;
    QObject m_context; // ends the connections to the broker with the walk
    InverterSimulator *m_inverter = nullptr;
    QString m_deviceId;
    EngineerModbus m_answers;
    QStringList m_tunnelErrors;
    QString m_why;
};

} // namespace

ScriptedSession::ScriptedSession(Setup setup, StepHook afterStep, QObject *parent)
    : QObject(parent), m_setup(std::move(setup)), m_afterStep(std::move(afterStep))
{
}

QStringList ScriptedSession::stepNames()
{
    return {QStringLiteral("scan"),          QStringLiteral("continue"),       QStringLiteral("connect"),
            QStringLiteral("access-code"),   QStringLiteral("request"),        QStringLiteral("grant-read-only"),
            QStringLiteral("read-registers"), QStringLiteral("blocked-write"), QStringLiteral("grant-write"),
            QStringLiteral("write-lands"),   QStringLiteral("end-session")};
}

bool ScriptedSession::run()
{
    m_failure.clear();
    m_completed.clear();
    if (!m_setup.window || !m_setup.broker || !m_setup.home) {
        m_failure = QStringLiteral("the session needs the agent's window, the broker and the simulated home");
        return false;
    }
    Walk walk(m_setup);
    if (!walk.prepare()) {
        m_failure = walk.why();
        return false;
    }
    const std::function<bool()> steps[] = {
        [&] { return walk.scan(); },          [&] { return walk.continueToSetup(); }, [&] { return walk.connect(); },
        [&] { return walk.accessCode(); },    [&] { return walk.request(); },         [&] { return walk.grantReadOnly(); },
        [&] { return walk.readRegisters(); }, [&] { return walk.blockedWrite(); },    [&] { return walk.grantWrite(); },
        [&] { return walk.writeLands(); },    [&] { return walk.endSession(); },
    };
    const QStringList names = stepNames();
    for (int i = 0; i < names.size(); ++i) {
        if (!steps[i]()) {
            m_failure = names[i] + QStringLiteral(": ") + walk.why();
            return false;
        }
        m_completed.append(names[i]);
        emit stepCompleted(names[i]);
        if (m_afterStep)
            m_afterStep(names[i]);
    }
    return true;
}

} // namespace kestrova
