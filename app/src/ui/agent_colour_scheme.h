#pragma once

#include "core/host_services.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

// Whether the window draws its dark colours: light until the desktop says it prefers dark.
class AgentColourScheme : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

public:
    explicit AgentColourScheme(QObject *parent = nullptr);

    bool dark() const { return m_dark; }
    // Follows the desktop's preference from now on. The service may answer later, or never.
    void follow(ColourSchemeService &service);
    void setDark(bool dark);

signals:
    void darkChanged();

private:
    bool m_dark = false;
};

} // namespace kestrova
