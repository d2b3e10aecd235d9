#include "ui/agent_type.h"

#include <QFont>
#include <QGuiApplication>

namespace kestrova {

namespace {

// A font set in pixels has no point size; the toolkit's usual body size stands in.
constexpr double fallbackPointSize = 10.0;

} // namespace

AgentType::AgentType(QObject *parent) : QObject(parent)
{
    const double platform = qGuiApp ? QGuiApplication::font().pointSizeF() : -1.0;
    m_body = platform > 0 ? platform : fallbackPointSize;
}

} // namespace kestrova
