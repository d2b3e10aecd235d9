#pragma once

#include "core/agent_settings.h"
#include "ui/agent_home_page_state.h"
#include "core/host_services.h"

class QQmlApplicationEngine;

namespace kestrova {

// The app's entry: creates the home page's state with the host services, and loads the app root
// into `engine`, whose window then shows the page. The application uses the built-in settings and
// the production services; tests pass others. Answers false when the root could not be loaded.
bool startKestrovaAgentApp(QQmlApplicationEngine &engine, HostServices hostServices,
                           AgentSettings settings = {}, AgentHomeServiceFactories factories = {});

} // namespace kestrova
