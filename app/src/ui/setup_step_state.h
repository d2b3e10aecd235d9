#pragma once

#include "ui/text_holder.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

class BrokerAgentClient;

// What the setup-code step shows and when its controls act. `changed()` follows every page rebuild.
class SetupStepState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the setup step's state")
    Q_PROPERTY(kestrova::TextHolder *brokerUrlController READ brokerUrlController CONSTANT)
    Q_PROPERTY(kestrova::TextHolder *setupCodeController READ setupCodeController CONSTANT)
    Q_PROPERTY(bool setupCodeEditable READ setupCodeEditable NOTIFY changed)
    Q_PROPERTY(bool backEnabled READ backEnabled NOTIFY changed)
    Q_PROPERTY(QString connectLabel READ connectLabel NOTIFY changed)
    Q_PROPERTY(bool connectEnabled READ connectEnabled NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString agentKeyLine READ agentKeyLine NOTIFY changed)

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
    // The broker client's last error, empty when there is none.
    QString errorText() const;
    // "Agent key: " and the fingerprint, empty until the identity is loaded.
    QString agentKeyLine() const;

    void refresh() { emit changed(); }

signals:
    void changed();

private:
    bool connecting() const;

    QPointer<BrokerAgentClient> m_broker;
    TextHolder *m_brokerUrlController;
    TextHolder *m_setupCodeController;
};

} // namespace kestrova
