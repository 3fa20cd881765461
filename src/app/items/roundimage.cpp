/*
 * Loads a picture when its address is set and draws it through an elliptical clip: setSource fills
 * the image that paint later reads.
 */
#include "app/items/roundimage.h"

#include <QPainter>
#include <QPainterPath>

namespace rovuder {

RoundImage::RoundImage(QQuickItem *parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void RoundImage::setSource(const QUrl &source)
{
    if (source == m_source)
        return;
    m_source = source;
    // Only local and resource pictures; network pictures arrive through their own loader.
    const QString path =
        source.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + source.path() : source.toLocalFile();
    // A file that cannot be read gives a null image as well, so paint draws nothing and ready
    // turns false along with sourceChanged.
    m_image = path.isEmpty() ? QImage() : QImage(path);
    Q_EMIT sourceChanged();
    update();
}

void RoundImage::paint(QPainter *painter)
{
    if (m_image.isNull())
        return;
    const QRectF box(0, 0, width(), height());
    QPainterPath circle;
    circle.addEllipse(box);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(circle);
    painter->drawImage(box, m_image);
}

} // namespace rovuder
