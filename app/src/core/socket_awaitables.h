#pragma once

#include "core/agent_settings.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <optional>

class QAbstractSocket;
class QWebSocket;

namespace kestrova {

// Each waits for the first of success, error or time-out, and answers none on success or the
// failure's text. A failed or timed-out attempt is aborted before the answer.

// Connects to a device on the LAN directly, never through a proxy: through one, the proxy would
// be what answers.
QCoro::Task<std::optional<QString>> connectSocket(QAbstractSocket *socket, QString host, quint16 port,
                                                  Milliseconds timeout);

QCoro::Task<std::optional<QString>> openWebSocket(QWebSocket *socket, QUrl url, Milliseconds timeout);

// Closes the WebSocket (no close code or reason) and waits until it is closed or the time-out
// passes, when it is aborted.
QCoro::Task<> closeWebSocket(QWebSocket *socket, Milliseconds timeout);

} // namespace kestrova
