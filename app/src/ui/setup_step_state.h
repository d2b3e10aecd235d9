#pragma once

#include "ui/published_properties.h"
#include "ui/text_holder.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

class BrokerAgentClient;

// What the setup-code step shows and when its controls act; a page rebuild signals each property
// that it changes.
class SetupStepState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the setup step's state")
    Q_PROPERTY(kestrova::TextHolder *brokerUrlController READ brokerUrlController CONSTANT)
    Q_PROPERTY(kestrova::TextHolder *setupCodeController READ setupCodeController CONSTANT)
    Q_PROPERTY(bool setupCodeEditable READ setupCodeEditable NOTIFY setupCodeEditableChanged)
    Q_PROPERTY(bool backEnabled READ backEnabled NOTIFY connectingChanged)
    Q_PROPERTY(QString connectLabel READ connectLabel NOTIFY connectingChanged)
    Q_PROPERTY(bool connectEnabled READ connectEnabled NOTIFY connectingChanged)
    Q_PROPERTY(bool padlockShown READ padlockShown NOTIFY padlockShownChanged)
    Q_PROPERTY(QString secureConnectionText READ secureConnectionText NOTIFY secureConnectionTextChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(QString setupCodeErrorText READ setupCodeErrorText NOTIFY errorTextChanged)
    Q_PROPERTY(QString agentKeyLine READ agentKeyLine NOTIFY agentKeyLineChanged)

public:
    SetupStepState(BrokerAgentClient *broker, TextHolder *brokerUrlController, TextHolder *setupCodeController,
                   QObject *parent = nullptr);

    TextHolder *brokerUrlController() const { return m_brokerUrlController; }
    TextHolder *setupCodeController() const { return m_setupCodeController; }
    bool setupCodeEditable() const;
    bool backEnabled() const;
    QString connectLabel() const;
    // Also whether Enter in the setup-code field connects.
    bool connectEnabled() const;
    // The padlock claims only what the address promises: a wss:// broker.
    bool padlockShown() const;
    // "Secure connection" once the broker's certificate has been verified on this connection.
    QString secureConnectionText() const;
    // The broker client's last error, empty when there is none, split by where it shows: the
    // broker's refusal of the setup code under that field, anything else at the card's foot.
    QString errorText() const;
    QString setupCodeErrorText() const;
    // "Agent key: " and the fingerprint, empty until the identity is loaded.
    QString agentKeyLine() const;

    void refresh() { m_published.publish(); }

signals:
    void setupCodeEditableChanged();
    // Back, the label of Connect and whether it acts: the three follow the connection's start.
    void connectingChanged();
    void padlockShownChanged();
    void secureConnectionTextChanged();
    void errorTextChanged();
    void agentKeyLineChanged();

private:
    bool connecting() const;
    bool setupCodeRefused() const;

    QPointer<BrokerAgentClient> m_broker;
    TextHolder *m_brokerUrlController;
    TextHolder *m_setupCodeController;
    PublishedProperties m_published{this};
};

} // namespace kestrova
