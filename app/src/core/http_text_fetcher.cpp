#include "core/http_text_fetcher.h"

#include "core/one_shot.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

namespace kestrova {

namespace {

using BodyOutcome = Outcome<QByteArray>;

// Follows one reply to its end and settles once: with the body of a 2xx answer, or with the first
// failure. The wait is rearmed at each step the server takes in time (request sent, head received,
// body bytes), so a server that stops part-way cannot hold the caller forever; the overall deadline
// is not, so neither can one that keeps sending a byte now and then.
class ReplyReader
{
public:
    ReplyReader(QNetworkReply *reply, Milliseconds timeout, Milliseconds overall, qint64 maxBodyBytes)
        : m_reply(reply), m_maxBodyBytes(maxBodyBytes)
    {
        for (QTimer *timer : {&m_deadline, &m_overall}) {
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
        }
        m_deadline.setInterval(timeout);
        m_overall.setInterval(overall);
        QObject::connect(&m_deadline, &QTimer::timeout, &m_deadline,
                         [this] { settle(BodyOutcome::failure(QStringLiteral("The server did not answer in time"))); });
        QObject::connect(&m_overall, &QTimer::timeout, &m_deadline, [this] {
            settle(BodyOutcome::failure(QStringLiteral("The server did not finish its answer in time")));
        });
        QObject::connect(reply, &QNetworkReply::requestSent, &m_deadline, [this] { rearm(); });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &m_deadline, [this] {
            rearm();
            refuseDeclaredOversize();
        });
        QObject::connect(reply, &QNetworkReply::readyRead, &m_deadline, [this] {
            rearm();
            readAvailable();
        });
        QObject::connect(reply, &QNetworkReply::finished, &m_deadline, [this] { finish(); });
        QObject::connect(reply, &QObject::destroyed, &m_deadline,
                         [this] { settle(BodyOutcome::failure(QStringLiteral("The request was abandoned"))); });
        m_deadline.start();
        m_overall.start();
    }

    const OneShot<BodyOutcome> &done() const { return m_done; }

private:
    void rearm()
    {
        if (!m_done.isResolved())
            m_deadline.start();
    }

    void settle(BodyOutcome outcome)
    {
        m_deadline.stop();
        m_overall.stop();
        m_done.resolve(std::move(outcome));
    }

    void refuseDeclaredOversize()
    {
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > m_maxBodyBytes)
            settle(oversize());
    }

    void readAvailable()
    {
        if (m_done.isResolved())
            return;
        if (m_body.size() + m_reply->bytesAvailable() > m_maxBodyBytes) {
            settle(oversize());
            return;
        }
        m_body += m_reply->readAll();
    }

    void finish()
    {
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
            settle(BodyOutcome::failure(QStringLiteral("The server answered with HTTP status %1").arg(status.toInt())));
        else if (m_reply->error() != QNetworkReply::NoError)
            settle(BodyOutcome::failure(m_reply->errorString()));
        else if (!status.isValid()) // not HTTP at all: a file or data URL
            settle(BodyOutcome::failure(QStringLiteral("The answer carries no HTTP status")));
        else {
            readAvailable();
            settle(m_body);
        }
    }

    BodyOutcome oversize() const
    {
        return BodyOutcome::failure(HttpTextFetcher::oversizeError(m_maxBodyBytes));
    }

    QNetworkReply *m_reply;
    qint64 m_maxBodyBytes;
    QTimer m_deadline;
    QTimer m_overall;
    QByteArray m_body;
    OneShot<BodyOutcome> m_done;
};

} // namespace

HttpTextFetcher::HttpTextFetcher(Milliseconds timeout, Milliseconds deadline, qint64 maxBodyBytes,
                                 std::optional<QSslConfiguration> tls)
    : m_timeout(timeout),
      m_deadline(deadline),
      m_maxBodyBytes(maxBodyBytes),
      m_tls(std::move(tls))
{
}

HttpTextFetcher::~HttpTextFetcher() = default;

QCoro::Task<Outcome<QString>> HttpTextFetcher::fetch(QUrl url)
{
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    if (!m_tls)
        m_tls = QSslConfiguration::defaultConfiguration();
    QNetworkRequest request(url);
    request.setSslConfiguration(*m_tls);
    // A redirect may move the request to another https server, never to a plain or other scheme.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(maxRedirects);
    QPointer<QNetworkReply> reply = m_network->get(request);
    const qint64 maxBodyBytes = m_maxBodyBytes;
    // Qt holds no more of the body than the whole of an acceptable one.
    reply->setReadBufferSize(maxBodyBytes);
    ReplyReader reader(reply, m_timeout, m_deadline, maxBodyBytes);

    // Resumes from the event loop, never inside the reply's own signals, so the reply may go.
    // Nothing of `this` is touched from here on: the fetcher may be gone.
    const BodyOutcome body = co_await reader.done();
    if (reply) {
        reply->abort();
        reply->deleteLater();
    }
    if (!body.ok())
        co_return Outcome<QString>::failure(body.error());
    Outcome<QString> text = bodyText(body.value(), maxBodyBytes);
    co_return text;
}

Outcome<QString> HttpTextFetcher::bodyText(const QByteArray &body, qint64 maxBodyBytes)
{
    if (body.size() > maxBodyBytes)
        return Outcome<QString>::failure(oversizeError(maxBodyBytes));
    const std::optional<QString> text = strictUtf8(body);
    if (!text)
        return Outcome<QString>::failure(QStringLiteral("The answer is not UTF-8 text"));
    return *text;
}

QString HttpTextFetcher::oversizeError(qint64 maxBodyBytes)
{
    return QStringLiteral("The answer is larger than %1 bytes").arg(maxBodyBytes);
}

std::optional<QString> HttpTextFetcher::strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace kestrova
