#include "ui/scan_step_state.h"

#include "services/broker_agent_client.h"
#include "services/network_discovery_service.h"
#include "services/subnet_rules.h"
#include "ui/screen_formatters.h"

namespace kestrova {

ScanStepState::ScanStepState(NetworkDiscoveryService *discovery, BrokerAgentClient *broker,
                             TextHolder *subnetController, QObject *parent)
    : QObject(parent),
      m_discovery(discovery),
      m_broker(broker),
      m_subnetController(subnetController),
      m_devices(new DeviceListModel(this))
{
    // The validation message and "Scan this subnet" follow every keystroke.
    connect(m_subnetController, &TextHolder::textChanged, this, [this] { m_published.publish(); });
    refresh();
    m_published.markPublished();
}

void ScanStepState::refresh()
{
    m_devices->setDevices(m_discovery->devices());
    m_published.publish();
}

bool ScanStepState::hasDevices() const
{
    return !m_discovery->devices().isEmpty();
}

QString ScanStepState::continueLabel() const
{
    return hasDevices() ? QStringLiteral("Continue") : QStringLiteral("Continue after scan");
}

bool ScanStepState::continueEnabled() const
{
    return hasDevices() && !scanning();
}

// A scan empties the device list, so the device of an open tunnel would vanish from the broker's
// inventory, and it opens more connections to the inverter the engineer is using.
bool ScanStepState::tunnelOpen() const
{
    return m_broker && m_broker->hasOpenTunnel();
}

bool ScanStepState::scanEnabled() const
{
    return !scanning() && !tunnelOpen();
}

QString ScanStepState::scanUnavailableReason() const
{
    return tunnelOpen() ? scanWhileTunnelOpenReason : QString();
}

bool ScanStepState::refreshEnabled() const
{
    return !scanning();
}

bool ScanStepState::subnetFieldEnabled() const
{
    return !scanning();
}

QString ScanStepState::subnetValidationMessage() const
{
    const QString &text = m_subnetController->text();
    if (text.trimmed().isEmpty() || SubnetRules::normaliseSubnetBase(text))
        return {};
    return invalidSubnetMessage;
}

// Stays enabled for text that fails validation: the service then refuses it with its own status.
bool ScanStepState::scanSubnetEnabled() const
{
    return scanEnabled() && !m_subnetController->text().trimmed().isEmpty();
}

bool ScanStepState::scanning() const
{
    return m_discovery->isScanning();
}

double ScanStepState::progress() const
{
    return m_discovery->progress();
}

QString ScanStepState::statusLine() const
{
    return scanStatusLine(m_discovery->statusMessage(), m_discovery->currentSubnet(), m_discovery->progress());
}

QString ScanStepState::lastScannedLine() const
{
    return kestrova::lastScannedLine(m_discovery->lastScannedSubnets());
}

QString ScanStepState::interfacesLine() const
{
    QStringList bases;
    for (const ScanSubnet &subnet : m_discovery->subnets())
        bases.append(subnet.base());
    return detectedInterfacesLine(bases);
}

bool ScanStepState::stopEnabled() const
{
    return scanning();
}

bool ScanStepState::clearEnabled() const
{
    return !scanning() && hasDevices();
}

void ScanStepState::scanAll()
{
    if (scanEnabled())
        m_discovery->scan();
}

void ScanStepState::scanSubnet()
{
    if (scanSubnetEnabled())
        startSubnetScan();
}

void ScanStepState::submitSubnet()
{
    if (subnetFieldEnabled() && scanEnabled())
        startSubnetScan();
}

// The field's text without surrounding blanks; a blank field scans every detected subnet.
void ScanStepState::startSubnetScan()
{
    const QString subnet = m_subnetController->text().trimmed();
    if (subnet.isEmpty())
        m_discovery->scan();
    else
        m_discovery->scan(subnet);
}

void ScanStepState::refreshInterfaces()
{
    if (refreshEnabled())
        m_discovery->refreshSubnets();
}

void ScanStepState::stopScan()
{
    if (stopEnabled())
        m_discovery->stopScan();
}

void ScanStepState::clearDevices()
{
    if (clearEnabled())
        m_discovery->clearDevices();
}

} // namespace kestrova
