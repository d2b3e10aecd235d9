/*
 * Turns the certificate errors Qt reports for a WebSocket into one readable line, and adds extra
 * authorities to a TLS configuration. A watch has to exist before the handshake, since it only
 * gathers errors signalled after it connects; explain() then passes them to describe() once the
 * connection has failed.
 */
#include "core/certificate_problems.h"

#include <QWebSocket>

namespace kestrova {

namespace {

QString sentenceFor(const QSslError &error, const QString &host)
{
    switch (error.error()) {
    case QSslError::CertificateExpired:
        return QStringLiteral("the broker's certificate has expired");
    case QSslError::CertificateNotYetValid:
        return QStringLiteral("the broker's certificate is not valid yet (check this computer's date and time)");
    case QSslError::HostNameMismatch:
        return QStringLiteral("the broker's certificate is not made out for %1").arg(host);
    // These six share one sentence, so a chain reported as both SelfSignedCertificateInChain and
    // CertificateUntrusted is described once.
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
        return QStringLiteral("the broker's certificate is not from an authority this computer trusts");
    case QSslError::CertificateRevoked:
        return QStringLiteral("the broker's certificate has been revoked");
    default:
        return QStringLiteral("the broker's certificate was refused (%1)").arg(error.errorString());
    }
}

} // namespace

std::optional<QString> CertificateProblems::describe(const QList<QSslError> &errors, const QString &host)
{
    QStringList sentences;
    for (const QSslError &error : errors) {
        const QString sentence = sentenceFor(error, host);
        if (!sentences.contains(sentence))
            sentences.append(sentence);
    }
    if (sentences.isEmpty())
        return std::nullopt;
    return QStringLiteral("Secure connection refused: ") + sentences.join(QStringLiteral("; ")) + QLatin1Char('.');
}

QSslConfiguration CertificateProblems::trusting(QSslConfiguration configuration,
                                                const QList<QSslCertificate> &authorities)
{
    if (authorities.isEmpty())
        return configuration;
    // The system's list is filled in only when the configuration has none, so authorities set by
    // the caller are kept.
    if (configuration.caCertificates().isEmpty())
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates());
    configuration.addCaCertificates(authorities);
    return configuration;
}

CertificateProblemWatch::CertificateProblemWatch(QWebSocket *socket, QString host) : m_host(std::move(host))
{
    // Appending keeps earlier errors if the signal comes more than once.
    QObject::connect(socket, &QWebSocket::sslErrors, &m_context,
                     [this](const QList<QSslError> &errors) { m_errors += errors; });
}

std::optional<QString> CertificateProblemWatch::explain(std::optional<QString> failure) const
{
    // No failure stays no failure, even when errors were recorded.
    if (!failure)
        return failure;
    // Without recorded errors, describe() gives none and the socket's own text stands, as for a
    // plain network failure.
    return CertificateProblems::describe(m_errors, m_host).value_or(*failure);
}

} // namespace kestrova
