#pragma once

#include <QPointer>
#include <QQuickItem>

namespace rovuder {

class MpvVideoOutput;

// Shows the frames of a video output: the newest frame scaled to cover the item (aspect kept,
// centred, the overflow cut off) or to fit inside it. Draws nothing before the first frame, so
// whatever lies beneath shows.
class VideoDisplay : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *output READ output WRITE setOutput NOTIFY outputChanged)
    Q_PROPERTY(FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)

public:
    enum FillMode { Cover, Fit };
    Q_ENUM(FillMode)

    explicit VideoDisplay(QQuickItem *parent = nullptr);

    QObject *output() const;
    void setOutput(QObject *output);
    FillMode fillMode() const { return m_fillMode; }
    void setFillMode(FillMode mode);

    // Where a frame of `frame` pixels goes in `box`, and which part of it shows.
    static void place(FillMode mode, const QSizeF &frame, const QRectF &box, QRectF *target, QRectF *source);

Q_SIGNALS:
    void outputChanged();
    void fillModeChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

private:
    QPointer<MpvVideoOutput> m_output;
    FillMode m_fillMode = Cover;
    quint64 m_uploaded = 0;
};

} // namespace rovuder
