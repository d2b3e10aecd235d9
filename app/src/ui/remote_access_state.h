#pragma once

#include "services/broker_agent_client.h"
#include "ui/agent_dialogs.h"
#include "ui/published_properties.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <memory>

namespace kestrova {

// What the remote-access step shows: which of its five views, their texts, and the actions of
// their controls. It keeps the access-code countdown while the
// awaiting-engineer view is shown, and the request that the access-request view shows with its
// "Grant write access" tick: the answer given is to that request, with that tick. A page rebuild,
// a countdown tick and the tick of the box signal each property that they change.
class RemoteAccessState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the remote-access step's state")
    Q_PROPERTY(View view READ view NOTIFY viewChanged)
    Q_PROPERTY(QString heading READ heading NOTIFY headingChanged)
    Q_PROPERTY(bool sessionActive READ sessionActive NOTIFY sessionActiveChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(QString accessCode READ accessCode NOTIFY accessCodeChanged)
    Q_PROPERTY(QString accessCodeDescription READ accessCodeDescription NOTIFY accessCodeChanged)
    Q_PROPERTY(QString expiresLine READ expiresLine NOTIFY expiresLineChanged)
    Q_PROPERTY(QString engineerLabel READ engineerLabel NOTIFY engineerLabelChanged)
    Q_PROPERTY(QString requestLine READ requestLine NOTIFY requestLineChanged)
    Q_PROPERTY(QString requestModeLabel READ requestModeLabel NOTIFY requestLineChanged)
    Q_PROPERTY(QString requestedAtText READ requestedAtText NOTIFY requestLineChanged)
    Q_PROPERTY(bool requestsControl READ requestsControl NOTIFY requestLineChanged)
    Q_PROPERTY(QString requestedDeviceLine READ requestedDeviceLine NOTIFY requestedDeviceLineChanged)
    Q_PROPERTY(bool grantWriteAccess READ grantWriteAccess WRITE setGrantWriteAccess NOTIFY grantWriteAccessChanged)
    Q_PROPERTY(QString grantSentence READ grantSentence NOTIFY grantSentenceChanged)
    Q_PROPERTY(QString sessionBanner READ sessionBanner NOTIFY sessionBannerChanged)
    Q_PROPERTY(QString sessionLine READ sessionLine NOTIFY sessionLineChanged)
    Q_PROPERTY(bool sessionWriteAccess READ sessionWriteAccess NOTIFY sessionWriteAccessChanged)
    Q_PROPERTY(bool tunnelOpen READ tunnelOpen NOTIFY tunnelOpenChanged)
    Q_PROPERTY(QString tunnelLine READ tunnelLine NOTIFY tunnelLineChanged)
    Q_PROPERTY(QString countersLine READ countersLine NOTIFY countersLineChanged)
    Q_PROPERTY(QString engineerBytes READ engineerBytes NOTIFY countersLineChanged)
    Q_PROPERTY(QString deviceBytes READ deviceBytes NOTIFY countersLineChanged)
    Q_PROPERTY(QString recordLine READ recordLine NOTIFY recordLineChanged)

public:
    // In the order the step picks them: the first that applies shows.
    enum class View { ConnectionFailed, AccessRequest, ActiveSession, Authenticating, AwaitingEngineer };
    Q_ENUM(View)

    using Clock = std::function<QDateTime()>;
    using ClipboardWriter = std::function<void(const QString &text)>;
    using DevicesProvider = BrokerAgentClient::DevicesProvider;

    static inline const QString accessCodeCopiedMessage = QStringLiteral("Access code copied");
    // What a desktop notification says of a request. Nothing of the broker's (a name could carry
    // markup the notification server renders) and nothing secret: the customer reads the request
    // in the window.
    static inline const QString requestNotificationSummary = QStringLiteral("Engineer access request");
    static inline const QString requestNotificationBody =
        QStringLiteral("An engineer asks for access to your system. Open Kestrova Agent to grant or deny it.");

    // How long "Grant access" ignores input after a request is drawn, by default.
    static constexpr std::chrono::milliseconds defaultGrantArmingDelay{500};

    // `onCancel` cancels remote access (the countdown's expiry calls it); `countdownInterval` is
    // the tick of the awaiting-engineer view; `grantArmingDelay`, measured on `clock`, is how long
    // a newly drawn request is on screen before "Grant access" answers it. `dialogs` asks before
    // write access is granted during a session (without them it is never granted there);
    // `devices` is the list the scan found, which names the devices a request reaches.
    RemoteAccessState(BrokerAgentClient *broker, std::function<void()> onCancel, Clock clock = {},
                      std::chrono::milliseconds countdownInterval = std::chrono::seconds(1),
                      ClipboardWriter clipboard = {}, QObject *parent = nullptr,
                      std::chrono::milliseconds grantArmingDelay = defaultGrantArmingDelay,
                      std::shared_ptr<AgentDialogs> dialogs = {}, DevicesProvider devices = {});

    // What picks the view: the broker client's state, each part present or not.
    struct BrokerState {
        BrokerConnectionStatus status;
        bool lastError;
        bool accessCode;
        bool pendingRequest;
        bool activeSession;
    };
    // Which view the broker client's state calls for.
    static View viewFor(const BrokerState &state);
    static View viewFor(const BrokerAgentClient &broker);

    // The view on screen: it changes with a page rebuild, never in between, when a countdown tick
    // or the session record publishes what it changed. Before the step is shown, the view the
    // broker client's state calls for.
    View view() const { return m_shownView.value_or(viewFor(*m_broker)); }
    QString heading() const;
    bool sessionActive() const;
    QString errorText() const;
    // The awaiting-engineer view.
    QString accessCode() const;
    // The code as a screen reader says it, and the time it expires: a time of day rather than the
    // countdown, so that what is read out stays still while the countdown on screen ticks.
    QString accessCodeDescription() const;
    QString expiresLine() const;
    bool countdownRunning() const { return m_countdown.isActive(); }
    // The access-request and active-session views.
    QString engineerLabel() const;
    // The request line, and its two parts as the view draws them: the mode's label, then
    // "requested at" and the time.
    QString requestLine() const;
    QString requestModeLabel() const;
    QString requestedAtText() const;
    bool requestsControl() const;
    // The device the request names, as the scan listed it, with its address; for a request that
    // names none, the devices it will reach.
    QString requestedDeviceLine() const;
    bool grantWriteAccess() const { return m_grantWriteAccess; }
    void setGrantWriteAccess(bool grant);
    // What answering the request with the tick as it stands allows, in the customer's words.
    QString grantSentence() const;
    // Whether "Grant access" answers the request on screen: only once it has been seen for the
    // arming delay. A key press meant for the request before cannot approve a newer one.
    bool grantArmed() const;
    QString sessionLine() const;
    bool sessionWriteAccess() const;
    bool tunnelOpen() const;
    // Live only while the engineer's tunnel is open; before that, the session waits for it.
    QString sessionBanner() const;
    QString tunnelLine() const;
    // The counters line, and its two figures as the view draws them.
    QString countersLine() const;
    QString engineerBytes() const;
    QString deviceBytes() const;
    // What the live session's record holds so far: "12 reads · 2 writes (1 blocked)".
    QString recordLine() const;

    Q_INVOKABLE void copyAccessCode();
    Q_INVOKABLE void grantAccess();
    Q_INVOKABLE void deny();
    // Revoking acts at once; granting first asks the customer, naming the engineer and device.
    Q_INVOKABLE void setSessionWriteAccess(bool allow);
    QCoro::Task<> changeSessionWriteAccess(bool allow);
    Q_INVOKABLE void endSession();

    // The page is drawn again; `stepShown` tells whether the remote-access step is on it. Views
    // start and end here: the countdown and the request's tick belong to the view on screen.
    void refresh(bool stepShown);

signals:
    void viewChanged();
    void headingChanged();
    void sessionActiveChanged();
    void errorTextChanged();
    void accessCodeChanged();
    void expiresLineChanged();
    void engineerLabelChanged();
    void requestLineChanged();
    void requestedDeviceLineChanged();
    void grantWriteAccessChanged();
    void grantSentenceChanged();
    void sessionBannerChanged();
    void sessionLineChanged();
    void sessionWriteAccessChanged();
    void tunnelOpenChanged();
    void tunnelLineChanged();
    void countersLineChanged();
    // A request other than the one before has arrived, drawn or not: the customer is being
    // asked. Once per request.
    void requestArrived();
    void recordLineChanged();
    // A short message for the bottom of the window.
    void transientMessage(const QString &text);

private:
    void startView(std::optional<View> view);
    void showPendingRequest();
    void noticeArrivedRequest();
    void tick();
    QString reachableDevices(const std::optional<QString> &deviceId) const;

    QPointer<BrokerAgentClient> m_broker;
    std::function<void()> m_onCancel;
    Clock m_clock;
    ClipboardWriter m_clipboard;
    QTimer m_countdown;
    std::optional<View> m_shownView;
    QDateTime m_now;
    bool m_expiryHandled = false;
    // The request the access-request view shows since the last rebuild, under its serial; a
    // newer request replaces it (and the tick) only at the next rebuild, when it is drawn.
    std::optional<AgentSessionRequest> m_shownRequest;
    quint64 m_shownRequestSerial = 0;
    QDateTime m_shownRequestDrawnAt;
    // The serial of the last request told as arrived.
    quint64 m_arrivedRequestSerial = 0;
    std::chrono::milliseconds m_grantArmingDelay;
    bool m_grantWriteAccess = false;
    std::shared_ptr<AgentDialogs> m_dialogs;
    DevicesProvider m_devices;
    // A question about write access is open: a second click does not ask again.
    bool m_askingWriteAccess = false;
    PublishedProperties m_published{this};
};

} // namespace kestrova
