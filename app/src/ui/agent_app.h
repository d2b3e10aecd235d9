#pragma once

#include "core/agent_settings.h"
#include "ui/agent_home_page_state.h"
#include "core/host_services.h"

#include <QQuickWindow>
#include <memory>

class QQmlEngine;

namespace kestrova {

// The app's entry: creates the home page's state with the host services, and makes the app root
// with `engine`: its window shows the page. The caller owns the window and deletes it before the
// engine. The application uses the built-in settings and the production services; tests pass
// others. Answers no window when the root could not be made.
std::unique_ptr<QQuickWindow> startKestrovaAgentApp(QQmlEngine &engine, HostServices hostServices,
                                                    AgentSettings settings = {},
                                                    AgentHomeServiceFactories factories = {});

} // namespace kestrova
