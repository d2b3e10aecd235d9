#include "ui/agent_colour_scheme.h"

#include <QPointer>

namespace kestrova {

AgentColourScheme::AgentColourScheme(QObject *parent) : QObject(parent) {}

void AgentColourScheme::follow(ColourSchemeService &service)
{
    // The service may outlive the window's engine, and with it this object.
    service.follow([scheme = QPointer<AgentColourScheme>(this)](bool prefersDark) {
        if (scheme)
            scheme->setDark(prefersDark);
    });
}

void AgentColourScheme::setDark(bool dark)
{
    if (dark == m_dark)
        return;
    m_dark = dark;
    emit darkChanged();
}

} // namespace kestrova
