#pragma once

#include "ui/host_services.h"

class QQmlApplicationEngine;

namespace kestrova {

// The app's entry: registers the host services with the engine and loads the app root.
// Answers false when the root could not be loaded.
bool startKestrovaAgentApp(QQmlApplicationEngine &engine, HostServices hostServices);

} // namespace kestrova
