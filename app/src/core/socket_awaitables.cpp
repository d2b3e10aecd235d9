/*
 * Turns the signals of Qt sockets into waits that end once. Each coroutine connects the signals
 * that can end its wait, and a timer, to one OneShot, starts the socket operation and suspends.
 * The first to fire fixes the outcome and the rest are ignored. Connections and timer hang on a
 * context object local to the coroutine, so they go when it finishes. After a failure the socket
 * is aborted if it still exists.
 */
#include "core/socket_awaitables.h"

#include "core/one_shot.h"

#include <QAbstractSocket>
#include <QNetworkProxy>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

namespace kestrova {

namespace {
using Outcome = std::optional<QString>;

// Arms a single-shot timer on `context` that resolves `done` with `text`. Precise: Qt's default
// coarse timer may fire up to 5% early, and a time-out must never cut a device short.
void resolveAfter(QObject *context, const OneShot<Outcome> &done, Milliseconds timeout, QString text)
{
    // The lambda's copy of `done` shares its state with the waiting coroutine. If `context` is
    // destroyed first, the timer never calls it.
    QTimer::singleShot(timeout, Qt::PreciseTimer, context, [done, text] { done.resolve(text); });
}
} // namespace

QCoro::Task<std::optional<QString>> connectSocket(QAbstractSocket *socket, QString host, quint16 port,
                                                  Milliseconds timeout)
{
    // Becomes null if the socket is deleted during the wait, so the abort below cannot touch a
    // dead object.
    QPointer<QAbstractSocket> guarded(socket);
    QObject context;
    OneShot<Outcome> done;
    // An empty Outcome is still a value to OneShot, so success ends the wait too. The signals are
    // connected before the attempt starts, so one emitted during that call is not missed: co_await
    // then finds the value and does not suspend.
    QObject::connect(socket, &QAbstractSocket::connected, &context, [done] { done.resolve(std::nullopt); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &context,
                     [done, socket] { done.resolve(socket->errorString()); });
    // Without this, a socket deleted by its owner would leave the coroutine waiting for the
    // time-out.
    QObject::connect(socket, &QObject::destroyed, &context,
                     [done] { done.resolve(QStringLiteral("Connection abandoned")); });
    resolveAfter(&context, done, timeout, QStringLiteral("Connection timed out"));
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->connectToHost(host, port);

    const Outcome outcome = co_await done;
    if (outcome && guarded)
        guarded->abort();
    co_return outcome;
}

QCoro::Task<std::optional<QString>> openWebSocket(QWebSocket *socket, QUrl url, Milliseconds timeout)
{
    QPointer<QWebSocket> guarded(socket);
    QObject context;
    OneShot<Outcome> done;
    QObject::connect(socket, &QWebSocket::connected, &context, [done] { done.resolve(std::nullopt); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &context,
                     [done, socket] { done.resolve(socket->errorString()); });
    // A close before `connected` counts as failure. If the error signal came first, its text
    // stands.
    QObject::connect(socket, &QWebSocket::disconnected, &context,
                     [done] { done.resolve(QStringLiteral("WebSocket closed before it opened")); });
    QObject::connect(socket, &QObject::destroyed, &context,
                     [done] { done.resolve(QStringLiteral("Connection abandoned")); });
    resolveAfter(&context, done, timeout, QStringLiteral("WebSocket connection timed out"));
    socket->open(url);

    const Outcome outcome = co_await done;
    if (outcome && guarded)
        guarded->abort();
    co_return outcome;
}

QCoro::Task<> closeWebSocket(QWebSocket *socket, Milliseconds timeout)
{
    QPointer<QWebSocket> guarded(socket);
    // An unconnected socket would emit no `disconnected`, and the wait would last the whole
    // time-out.
    if (!socket || socket->state() == QAbstractSocket::UnconnectedState)
        co_return;
    QObject context;
    OneShot<Outcome> done;
    // Here a disconnect or the socket's destruction is the wanted end; only the timer yields a
    // text, which serves as the sign to abort and is not returned.
    QObject::connect(socket, &QWebSocket::disconnected, &context, [done] { done.resolve(std::nullopt); });
    QObject::connect(socket, &QObject::destroyed, &context, [done] { done.resolve(std::nullopt); });
    resolveAfter(&context, done, timeout, QStringLiteral("timed out"));
    socket->close();

    const Outcome outcome = co_await done;
    if (outcome && guarded)
        guarded->abort();
}

} // namespace kestrova
