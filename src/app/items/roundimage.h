#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QUrl>

namespace rovuder {

// A picture stretched over the item's box and clipped to the ellipse inside it. Painted on the
// CPU so it draws the same on every scene-graph backend (no shader mask).
class RoundImage : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(bool ready READ isReady NOTIFY sourceChanged)
public:
    explicit RoundImage(QQuickItem *parent = nullptr);

    QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    bool isReady() const { return !m_image.isNull(); }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void sourceChanged();

private:
    QUrl m_source;
    QImage m_image;
};

} // namespace rovuder
