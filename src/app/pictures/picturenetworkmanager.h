#pragma once

#include <QNetworkAccessManager>
#include <QSslConfiguration>

namespace rovuder {

// The network access of QML pictures: the client's TLS configuration (the build's service CA on
// top of the system's roots), no redirect to a less safe scheme, no credentials or cookies, plain
// http only on this machine, and every download bounded (BoundedPictureReply).
class PictureNetworkManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit PictureNetworkManager(const QSslConfiguration &tls, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    QSslConfiguration m_tls;
};

} // namespace rovuder
