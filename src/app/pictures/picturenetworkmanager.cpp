#include "app/pictures/picturenetworkmanager.h"

#include "app/pictures/boundedpicturereply.h"
#include "core/serviceclient.h"

#include <QHostAddress>
#include <QNetworkRequest>

namespace rovuder {

namespace {
bool isLoopback(const QString &host)
{
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}
} // namespace

PictureNetworkManager::PictureNetworkManager(const QSslConfiguration &tls, QObject *parent)
    : QNetworkAccessManager(parent), m_tls(tls)
{
    setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

QNetworkReply *PictureNetworkManager::createRequest(Operation op, const QNetworkRequest &original,
                                                    QIODevice *outgoingData)
{
    QNetworkRequest request(original);
    QUrl url = request.url();
    url.setUserInfo(QString());
    request.setUrl(url);
    const QString scheme = url.scheme();
    if (op != GetOperation || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return new BoundedPictureReply(request, QStringLiteral("Only pictures are fetched here"), this);
    // As the build refuses a remote service in clear, so pictures from elsewhere come over TLS.
    if (scheme == QLatin1String("http") && !isLoopback(url.host()))
        return new BoundedPictureReply(request, QStringLiteral("Refused a picture sent in clear from another machine"),
                                       this);

    request.setSslConfiguration(m_tls);
    // A picture that stops coming ends in the picture's failure, not in a spinner for ever.
    request.setTransferTimeout(int(ServiceClient::defaultInactivityLimit.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(ServiceClient::maxRedirects);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // Whatever asked for the picture, it never carries a credential.
    request.setRawHeader("Authorization", QByteArray());
    request.setRawHeader("Cookie", QByteArray());
    return new BoundedPictureReply(QNetworkAccessManager::createRequest(op, request, outgoingData), this);
}

} // namespace rovuder
