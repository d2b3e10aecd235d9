#pragma once

#include "core/agent_settings.h"
#include "core/outcome.h"

#include <QByteArray>
#include <QCoroTask>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace kestrova {

// Fetches small text documents with one GET each, on one network manager that lives as long as
// the fetcher: a reply must outlive the signal that ends it, so replies are deleted later, and a
// manager per request would take its replies with it. The manager and the system's TLS settings
// are made at the first fetch, not with the fetcher: the window that owns one opens sooner.
class HttpTextFetcher
{
public:
    static constexpr qint64 defaultMaxBodyBytes = 1024 * 1024;
    static constexpr int maxRedirects = 5;

    // `timeout` bounds each wait on the server: the connection and request, the response head,
    // and every pause within the body; `deadline` bounds the whole exchange, however steadily the
    // server keeps sending. `tls` decides which certificates are trusted: the system's authorities
    // when none is given, unless a test adds its own. Peer verification is never relaxed.
    HttpTextFetcher(Milliseconds timeout, Milliseconds deadline, qint64 maxBodyBytes = defaultMaxBodyBytes,
                    std::optional<QSslConfiguration> tls = std::nullopt);
    ~HttpTextFetcher();

    // The body of a 2xx answer as text, or why there is none: no connection, a time-out, another
    // status, a redirect away from https, a body over the limit or one that is not UTF-8. The exchange is aborted either way.
    QCoro::Task<Outcome<QString>> fetch(QUrl url);

    // The body of a 2xx answer as text; refused when it is longer than `maxBodyBytes` or not
    // well-formed UTF-8 throughout.
    static Outcome<QString> bodyText(const QByteArray &body, qint64 maxBodyBytes);
    // None unless `bytes` are well-formed UTF-8 throughout.
    static std::optional<QString> strictUtf8(const QByteArray &bytes);
    static QString oversizeError(qint64 maxBodyBytes);

private:
    std::unique_ptr<QNetworkAccessManager> m_network;
    Milliseconds m_timeout;
    Milliseconds m_deadline;
    qint64 m_maxBodyBytes;
    std::optional<QSslConfiguration> m_tls;
};

} // namespace kestrova
