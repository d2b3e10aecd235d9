#pragma once

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <optional>

class QWebSocket;

namespace kestrova {

// The certificate problems that made a secure connection fail, in words a customer can read out
// to support ("Secure connection refused: the broker's certificate has expired.").
class CertificateProblems
{
public:
    // One sentence per kind of problem, in the order reported, without repeats; none when the
    // list holds no error.
    static std::optional<QString> describe(const QList<QSslError> &errors, const QString &host);

    // `configuration` trusting `authorities` beside the system's own. Adding to a configuration
    // otherwise drops the system's authorities, which Qt loads on demand only while none were added.
    static QSslConfiguration trusting(QSslConfiguration configuration, const QList<QSslCertificate> &authorities);
};

// Records the certificate errors of one WebSocket while it opens; its answer replaces the
// socket's own failure text (a bare "SSL handshake failed") with the words above.
class CertificateProblemWatch
{
public:
    CertificateProblemWatch(QWebSocket *socket, QString host);

    std::optional<QString> explain(std::optional<QString> failure) const;

private:
    QObject m_context; // ends the recording with the watch
    QString m_host;
    QList<QSslError> m_errors;
};

} // namespace kestrova
