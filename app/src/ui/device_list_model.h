#pragma once

#include "models/agent_device.h"
#include "ui/row_list_model.h"

#include <QtQml/qqmlregistration.h>

namespace kestrova {

// One line of the devices panel.
struct DeviceRow {
    QString title;
    QString endpoint;

    bool operator==(const DeviceRow &) const = default;
};

// The devices found, as the devices panel lists them.
class DeviceListModel : public RowListModel<DeviceRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The scan step's state owns the device list")

public:
    enum Role { TitleRole = Qt::UserRole + 1, EndpointRole };

    using RowListModel::RowListModel;
    QHash<int, QByteArray> roleNames() const override;
    void setDevices(const AgentDeviceList &devices);

protected:
    QVariant roleValue(const DeviceRow &row, int role) const override;
};

} // namespace kestrova
