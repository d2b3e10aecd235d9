#pragma once

#include "ui/device_list_model.h"
#include "ui/published_properties.h"
#include "ui/text_holder.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

class BrokerAgentClient;
class NetworkDiscoveryService;

// What the scan step and its devices panel show and what their controls do. It reads the
// discovery service and writes nothing of it except through its operations. Each property has its
// own change signal (the ones that follow from `scanning` or `hasDevices` share theirs), emitted at
// a page rebuild or an edit of the subnet field that changes it.
class ScanStepState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the scan step's state")
    Q_PROPERTY(kestrova::TextHolder *subnetController READ subnetController CONSTANT)
    Q_PROPERTY(kestrova::DeviceListModel *devices READ devices CONSTANT)
    Q_PROPERTY(bool hasDevices READ hasDevices NOTIFY hasDevicesChanged)
    Q_PROPERTY(QString continueLabel READ continueLabel NOTIFY hasDevicesChanged)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY continueEnabledChanged)
    Q_PROPERTY(bool scanEnabled READ scanEnabled NOTIFY scanEnabledChanged)
    Q_PROPERTY(QString scanUnavailableReason READ scanUnavailableReason NOTIFY scanUnavailableReasonChanged)
    Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY scanningChanged)
    Q_PROPERTY(bool subnetFieldEnabled READ subnetFieldEnabled NOTIFY scanningChanged)
    Q_PROPERTY(QString subnetValidationMessage READ subnetValidationMessage NOTIFY subnetValidationMessageChanged)
    Q_PROPERTY(bool scanSubnetEnabled READ scanSubnetEnabled NOTIFY scanSubnetEnabledChanged)
    Q_PROPERTY(bool scanning READ scanning NOTIFY scanningChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY statusLineChanged)
    Q_PROPERTY(QString lastScannedLine READ lastScannedLine NOTIFY lastScannedLineChanged)
    Q_PROPERTY(QString interfacesLine READ interfacesLine NOTIFY interfacesLineChanged)
    Q_PROPERTY(bool stopEnabled READ stopEnabled NOTIFY scanningChanged)
    Q_PROPERTY(bool clearEnabled READ clearEnabled NOTIFY clearEnabledChanged)

public:
    static inline const QString invalidSubnetMessage =
        QStringLiteral("Use a private IPv4 subnet such as 192.168.1, 10.0.0, or 172.16.0.");
    static inline const QString scanWhileTunnelOpenReason =
        QStringLiteral("Scanning is not available while an engineer is connected to a device");

    ScanStepState(NetworkDiscoveryService *discovery, BrokerAgentClient *broker, TextHolder *subnetController,
                  QObject *parent = nullptr);

    TextHolder *subnetController() const { return m_subnetController; }
    DeviceListModel *devices() const { return m_devices; }
    bool hasDevices() const;

    // Back and Continue of the step.
    QString continueLabel() const;
    bool continueEnabled() const;

    // The devices panel.
    bool scanEnabled() const;
    QString scanUnavailableReason() const;
    bool refreshEnabled() const;
    bool subnetFieldEnabled() const;
    QString subnetValidationMessage() const;
    bool scanSubnetEnabled() const;
    bool scanning() const;
    double progress() const;
    QString statusLine() const;
    QString lastScannedLine() const;
    QString interfacesLine() const;
    bool stopEnabled() const;
    bool clearEnabled() const;

    // The panel's actions; each starts its operation without waiting for it, and does nothing
    // while its control is disabled.
    Q_INVOKABLE void scanAll();
    // "Scan this subnet".
    Q_INVOKABLE void scanSubnet();
    // Enter in the subnet field: a blank field scans every detected subnet.
    Q_INVOKABLE void submitSubnet();
    Q_INVOKABLE void refreshInterfaces();
    Q_INVOKABLE void stopScan();
    Q_INVOKABLE void clearDevices();

    // The page is drawn again.
    void refresh();

signals:
    void hasDevicesChanged();
    void continueEnabledChanged();
    void scanEnabledChanged();
    void scanUnavailableReasonChanged();
    void subnetValidationMessageChanged();
    void scanSubnetEnabledChanged();
    void scanningChanged();
    void progressChanged();
    void statusLineChanged();
    void lastScannedLineChanged();
    void interfacesLineChanged();
    void clearEnabledChanged();

private:
    bool tunnelOpen() const;
    void startSubnetScan();

    QPointer<NetworkDiscoveryService> m_discovery;
    QPointer<BrokerAgentClient> m_broker;
    TextHolder *m_subnetController;
    DeviceListModel *m_devices;
    PublishedProperties m_published{this};
};

} // namespace kestrova
