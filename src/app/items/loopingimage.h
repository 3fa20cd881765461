#pragma once

#include <QImage>
#include <QQuickItem>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>
#include <vector>

namespace rovuder {

// An endlessly looping animation (a GIF) drawn from textures made once. Frames are decoded off
// the UI thread, scaled to the largest size the item has been shown at, and uploaded once; each
// step of the animation then only switches textures, so a running loop costs no decoding and no
// uploads. The loop stops while the item is not visible.
class LoopingImage : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QSize sourceSize READ sourceSize NOTIFY sourceSizeChanged)
    Q_PROPERTY(bool playing READ isPlaying WRITE setPlaying NOTIFY playingChanged)
    Q_PROPERTY(int frameCount READ frameCount NOTIFY framesChanged)
    Q_PROPERTY(int currentFrame READ currentFrame NOTIFY currentFrameChanged)
    // Whether the loop advances now: playing, shown and with more than one frame.
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)
    // Frames are decoded once more when the item grows by more than this many device pixels.
    static constexpr int growthBeforeRedecode = 8;

public:
    struct Frame {
        QImage image;
        int delayMs = 100;
    };

    explicit LoopingImage(QQuickItem *parent = nullptr);
    ~LoopingImage() override;

    QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    QSize sourceSize() const { return m_sourceSize; }
    bool isPlaying() const { return m_playing; }
    void setPlaying(bool playing);
    int frameCount() const { return int(m_delays.size()); }
    int currentFrame() const { return m_current; }
    bool isRunning() const { return m_running; }
    // The width in device pixels the frames were last decoded at (0 before the first decode).
    int decodedWidth() const { return m_decodedWidth; }

    // All frames of the file at `path`, scaled to `width` device pixels (the file's own size when 0).
    static std::vector<Frame> decode(const QString &path, int width);

Q_SIGNALS:
    void sourceChanged();
    void sourceSizeChanged();
    void playingChanged();
    void framesChanged();
    void currentFrameChanged();
    void runningChanged();

protected:
    void componentComplete() override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

private:
    QString localPath() const;
    int wantedWidth() const;
    void startDecode();
    void takeFrames(std::vector<Frame> frames, int width, quint64 generation);
    void advance();
    void updateTimer();

    QUrl m_source;
    QSize m_sourceSize;
    bool m_playing = true;
    bool m_running = false;
    int m_current = 0;
    std::vector<int> m_delays;
    std::vector<QImage> m_pending; // decoded, not yet made into textures
    bool m_texturesStale = false;  // the node must take m_pending
    bool m_decoding = false;
    int m_decodedWidth = 0;
    // Bumped by each change of source and each decoding; shared with the decoding threads, so that
    // a decoding no longer the latest when its turn in the queue comes (the source or width
    // changed, the item went) is skipped.
    std::shared_ptr<std::atomic<quint64>> m_generation = std::make_shared<std::atomic<quint64>>(0);
    QTimer m_timer;
    QTimer m_redecode;
};

} // namespace rovuder
