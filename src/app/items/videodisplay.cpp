/*
 * Puts the newest frame of a video output on screen as one textured scene-graph node. A new frame
 * or a changed property only asks for an update; updatePaintNode then fetches the frame, uploads
 * it if its count is new, and lets place work out the two rectangles.
 */
#include "app/items/videodisplay.h"

#include "media/mpvvideooutput.h"

#include <QQuickWindow>
#include <QSGImageNode>

namespace rovuder {

VideoDisplay::VideoDisplay(QQuickItem *parent) : QQuickItem(parent) { setFlag(ItemHasContents); }

QObject *VideoDisplay::output() const { return m_output; }

void VideoDisplay::setOutput(QObject *output)
{
    auto *videoOutput = qobject_cast<MpvVideoOutput *>(output);
    if (videoOutput == m_output)
        return;
    if (m_output)
        disconnect(m_output, nullptr, this, nullptr);
    m_output = videoOutput;
    // Frame counts belong to one output: without the reset, a new output that happened to have the
    // same count would keep showing the old one's texture.
    m_uploaded = 0;
    if (m_output) {
        connect(m_output, &MpvVideoOutput::frameChanged, this, &QQuickItem::update);
    }
    Q_EMIT outputChanged();
    update();
}

void VideoDisplay::setFillMode(FillMode mode)
{
    if (mode == m_fillMode)
        return;
    m_fillMode = mode;
    Q_EMIT fillModeChanged();
    update();
}

void VideoDisplay::place(FillMode mode, const QSizeF &frame, const QRectF &box, QRectF *target, QRectF *source)
{
    *source = QRectF(QPointF(0, 0), frame);
    *target = box;
    if (frame.isEmpty() || box.isEmpty())
        return;
    const qreal sx = box.width() / frame.width();
    const qreal sy = box.height() / frame.height();
    if (mode == Cover) {
        // The part of the frame that fills the box at the larger scale, centred.
        const qreal scale = qMax(sx, sy);
        // A 1600x800 frame in a 400x400 box has scales 0.25 and 0.5; Cover takes 0.5, so 800x800
        // of the frame shows, starting at x 400.
        const QSizeF seen(box.width() / scale, box.height() / scale);
        *source = QRectF(QPointF((frame.width() - seen.width()) / 2, (frame.height() - seen.height()) / 2), seen);
    } else {
        const qreal scale = qMin(sx, sy);
        // The same frame under Fit takes 0.25 and is shown at 400x200, 100 below the top of the
        // box.
        const QSizeF shown = frame * scale;
        *target = QRectF(box.center() - QPointF(shown.width() / 2, shown.height() / 2), shown);
    }
}

QSGNode *VideoDisplay::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    auto *node = static_cast<QSGImageNode *>(old);
    const QImage frame = m_output ? m_output->frame() : QImage();
    if (frame.isNull()) {
        // Returning null does not free the old node, so it is deleted here.
        delete node;
        m_uploaded = 0;
        return nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        // The node deletes its texture when another replaces it, so uploading frame after frame
        // does not pile up textures.
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
        m_uploaded = 0;
    }
    if (m_output->frameCount() != m_uploaded || !node->texture()) {
        node->setTexture(window()->createTextureFromImage(frame));
        m_uploaded = m_output->frameCount();
    }
    QRectF target, source;
    place(m_fillMode, frame.size(), boundingRect(), &target, &source);
    node->setRect(target);
    node->setSourceRect(source);
    return node;
}

} // namespace rovuder
