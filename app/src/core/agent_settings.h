#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <chrono>

namespace kestrova {

using Milliseconds = std::chrono::milliseconds;

// Built-in settings: compiled-in endpoints and the timing of every service. The application
// uses the defaults; tests and the sandbox pass other values through the C++ API.
struct AgentSettings {
    QString brokerUrl = defaultBrokerUrl();
    QString updateManifestUrl = defaultUpdateManifestUrl();
    QString platform = defaultPlatform();
    // Authorities trusted for the broker connection only, beside the system's: none in the
    // application; tests and the sandbox add the authority of their local broker.
    QList<QSslCertificate> brokerCaCertificates;

    Milliseconds heartbeatInterval{15000};
    Milliseconds pingInterval{20000};
    Milliseconds brokerOpenTimeout{30000};
    // How long a closing broker connection may take for its close handshake before it is cut.
    Milliseconds brokerCloseTimeout{3000};
    Milliseconds tunnelConnectTimeout{8000};
    // How long the agent stops reading the broker for a device that does not take the engineer's
    // data before it gives the device up. Below Qt's 5 s wait for the rest of a WebSocket frame,
    // which would otherwise end the broker connection.
    Milliseconds devicePauseLimit{3000};
    Milliseconds probeTimeout{1000};
    Milliseconds identityExtraWait{2000};
    Milliseconds httpTimeout{8000};
    // The whole of one update check's exchange, however steadily the server keeps sending.
    Milliseconds httpDeadline{30000};
    int scanBatchSize = 15;
    // Whether engineer sessions are recorded (the record the customer reads afterwards). Off
    // only to measure what recording costs.
    bool recordSessions = true;
    // A write the device has not answered in this time is recorded as unanswered.
    Milliseconds writeAnswerTimeout{5000};

    static QString defaultBrokerUrl();
    static QString defaultUpdateManifestUrl();
    static QString defaultPlatform();
};

} // namespace kestrova
