/*
 * Gives a QML engine network managers that carry the TLS configuration set last, with a mutex
 * guarding it because the engine may call create() from several threads.
 */
#include "imagenetworkfactory.h"

#include "picturenetworkmanager.h"

#include <QMutexLocker>
#include <QQmlEngine>

namespace rovuder {

QNetworkAccessManager *ImageNetworkFactory::create(QObject *parent)
{
    QMutexLocker lock(&m_mutex);
    return new PictureNetworkManager(m_tls, parent);
}

void ImageNetworkFactory::setTlsConfiguration(const QSslConfiguration &tls)
{
    QMutexLocker lock(&m_mutex);
    m_tls = tls;
}

void installImageNetwork(QQmlEngine *engine, const QSslConfiguration &tls)
{
    // Static because the engine does not own its factory.
    static ImageNetworkFactory factory;
    factory.setTlsConfiguration(tls);
    engine->setNetworkAccessManagerFactory(&factory);
}

} // namespace rovuder
