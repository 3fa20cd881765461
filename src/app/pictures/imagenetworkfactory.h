#pragma once

#include <QMutex>
#include <QQmlNetworkAccessManagerFactory>
#include <QSslConfiguration>

#include <future>

class QQmlEngine;

namespace rovuder {

// Gives QML (Image, and the threads that load pictures) a PictureNetworkManager. The toolkit
// calls create() from its loader threads, so the configuration is read under a lock.
class ImageNetworkFactory : public QQmlNetworkAccessManagerFactory
{
public:
    QNetworkAccessManager *create(QObject *parent) override;
    void setTlsConfiguration(std::shared_future<QSslConfiguration> tls);

private:
    QMutex m_mutex;
    std::shared_future<QSslConfiguration> m_tls;
};

// Makes engine fetch pictures with tls (normally the service client's). The factory outlives
// every engine.
void installImageNetwork(QQmlEngine *engine, std::shared_future<QSslConfiguration> tls);

} // namespace rovuder
