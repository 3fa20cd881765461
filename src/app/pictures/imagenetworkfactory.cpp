/*
 * Keeps the TLS configuration for pictures and builds each network manager with it.
 */
#include "app/pictures/imagenetworkfactory.h"

#include "app/pictures/picturenetworkmanager.h"

#include <QMutexLocker>
#include <QQmlEngine>

namespace rovuder {

QNetworkAccessManager *ImageNetworkFactory::create(QObject *parent)
{
    std::shared_future<QSslConfiguration> tls;
    {
        // Only the copy is made under the lock; get may wait long, and holding the lock meanwhile
        // would block setTlsConfiguration.
        QMutexLocker lock(&m_mutex);
        tls = m_tls;
    }
    // Waits, on a loader thread, only while the client's trust list is still being read.
    return new PictureNetworkManager(tls.valid() ? tls.get() : QSslConfiguration::defaultConfiguration(), parent);
}

void ImageNetworkFactory::setTlsConfiguration(std::shared_future<QSslConfiguration> tls)
{
    QMutexLocker lock(&m_mutex);
    m_tls = std::move(tls);
}

void installImageNetwork(QQmlEngine *engine, std::shared_future<QSslConfiguration> tls)
{
    // One factory serves every call, so a later tls also applies to managers made afterwards for
    // earlier engines.
    static ImageNetworkFactory factory;
    factory.setTlsConfiguration(std::move(tls));
    engine->setNetworkAccessManagerFactory(&factory);
}

} // namespace rovuder
