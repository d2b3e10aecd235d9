/*
 * Turns the agent's devices into title and endpoint rows for a QML list: setDevices rebuilds the
 * rows, and roleValue answers a delegate's role with the matching field, or an invalid QVariant.
 */
#include "ui/device_list_model.h"

#include "ui/screen_formatters.h"

namespace kestrova {

QHash<int, QByteArray> DeviceListModel::roleNames() const
{
    return {{TitleRole, "title"}, {EndpointRole, "endpoint"}};
}

void DeviceListModel::setDevices(const AgentDeviceList &devices)
{
    QList<DeviceRow> rows;
    for (const AgentDevice &device : devices)
        rows.append({deviceTitle(device), device.id()});
    setRows(rows);
}

QVariant DeviceListModel::roleValue(const DeviceRow &row, int role) const
{
    switch (role) {
    case TitleRole:
        return row.title;
    case EndpointRole:
        return row.endpoint;
    }
    return {};
}

} // namespace kestrova
