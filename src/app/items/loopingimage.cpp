/*
 * Decodes an animation in the background and shows it by switching textures. A source, size or
 * scene change leads to startDecode(), whose worker result comes back to takeFrames(); the images
 * wait there until updatePaintNode() uploads them. A single-shot timer then steps through the
 * frames while the item is playing and visible. A generation number ties each result to its
 * request, so late results for an old source or width are dropped.
 */
#include "app/items/loopingimage.h"

#include "core/backgroundtask.h"

#include <QImageReader>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <QThreadPool>
#include <QtMath>

#include <memory>

namespace rovuder {
namespace {

// Bounds the time and memory one file can take; later frames are left out.
constexpr int maxFrames = 1000;
constexpr int maxDecodeWidth = 4096;

// Textures of every frame, and the image node that shows one of them.
class FramesNode : public QSGNode
{
public:
    explicit FramesNode(QSGImageNode *image) : image(image)
    {
        // The textures vector owns them; if the node owned its texture too, switching frames would
        // delete one still needed.
        image->setOwnsTexture(false);
        image->setFiltering(QSGTexture::Linear);
        appendChildNode(image);
    }
    QSGImageNode *image;
    std::vector<std::unique_ptr<QSGTexture>> textures;
};

// An alpha channel alone does not prove transparency, so the pixels themselves are checked until
// one is not fully opaque.
bool isOpaque(const QImage &image)
{
    if (!image.hasAlphaChannel())
        return true;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(row[x]) != 255)
                return false;
    }
    return true;
}

} // namespace

LoopingImage::LoopingImage(QQuickItem *parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &LoopingImage::advance);
    m_redecode.setSingleShot(true);
    m_redecode.setInterval(250);
    connect(&m_redecode, &QTimer::timeout, this, &LoopingImage::startDecode);
}

// Decodings are numbered from 1, so 0 matches none of them and those still queued return without
// reading the file.
LoopingImage::~LoopingImage() { m_generation->store(0); }

void LoopingImage::setSource(const QUrl &source)
{
    if (source == m_source)
        return;
    m_source = source;
    // Makes the result of any decoding already under way stale, so takeFrames() ignores it.
    ++*m_generation;
    m_delays.clear();
    m_pending.clear();
    m_texturesStale = true;
    m_decoding = false;
    m_decodedWidth = 0;
    m_current = 0;
    // Asks for the size without decoding frames, so sourceSize can be known before the background
    // work is done.
    const QSize size = QImageReader(localPath()).size();
    if (size != m_sourceSize) {
        m_sourceSize = size;
        Q_EMIT sourceSizeChanged();
    }
    Q_EMIT sourceChanged();
    Q_EMIT framesChanged();
    updateTimer();
    update();
    // Before completion the width may not be set yet; componentComplete() starts the decoding
    // then.
    if (isComponentComplete())
        startDecode();
}

void LoopingImage::setPlaying(bool playing)
{
    if (playing == m_playing)
        return;
    m_playing = playing;
    Q_EMIT playingChanged();
    updateTimer();
}

QString LoopingImage::localPath() const
{
    if (m_source.scheme() == QLatin1String("qrc"))
        return QLatin1Char(':') + m_source.path();
    return m_source.isLocalFile() ? m_source.toLocalFile() : QString();
}

int LoopingImage::wantedWidth() const
{
    // Converts to device pixels: a width of 100 at a ratio of 1.5 asks for 150.
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    return qMin(maxDecodeWidth, qCeil(width() * ratio));
}

void LoopingImage::componentComplete()
{
    QQuickItem::componentComplete();
    startDecode();
}

void LoopingImage::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (!isComponentComplete())
        return;
    // The first usable width decodes at once. Later growth restarts a 250 ms timer, so a
    // continuous resize ends in one decoding. With frames decoded at 200, a width of 208 keeps
    // them and 209 starts the timer. Shrinking keeps the larger frames.
    if (m_decodedWidth == 0 && !m_decoding)
        startDecode();
    else if (wantedWidth() > m_decodedWidth + growthBeforeRedecode)
        m_redecode.start();
}

void LoopingImage::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemVisibleHasChanged || change == ItemSceneChange)
        updateTimer();
}

void LoopingImage::startDecode()
{
    const QString path = localPath();
    const int width = wantedWidth();
    if (path.isEmpty() || width <= 0)
        return;
    m_decoding = true;
    const quint64 generation = ++*m_generation;
    runInBackground<std::vector<Frame>>(
        backgroundPool(), this,
        [path, width, generation, latest = m_generation] {
            // Checked when the task gets its turn, so a superseded request costs no decoding.
            return latest->load() == generation ? decode(path, width) : std::vector<Frame>{};
        },
        [this, width, generation](std::vector<Frame> frames) { takeFrames(std::move(frames), width, generation); });
}

void LoopingImage::takeFrames(std::vector<Frame> frames, int width, quint64 generation)
{
    // The generation may have moved on while the worker was decoding, so it is compared again
    // here.
    if (generation != *m_generation)
        return;
    m_decoding = false;
    m_decodedWidth = width;
    m_delays.clear();
    m_pending.clear();
    for (Frame &frame : frames) {
        m_delays.push_back(frame.delayMs);
        m_pending.push_back(std::move(frame.image));
    }
    m_texturesStale = true;
    // A decoding for a new width keeps the current frame, so the loop does not jump back to the
    // start.
    if (m_current >= frameCount())
        m_current = 0;
    Q_EMIT framesChanged();
    updateTimer();
    update();
}

std::vector<LoopingImage::Frame> LoopingImage::decode(const QString &path, int width)
{
    std::vector<Frame> frames;
    QImageReader reader(path);
    const QSize full = reader.size();
    if (!full.isValid() || full.isEmpty())
        return frames;
    // Keeps the proportions: a 400 by 200 file at width 100 becomes 100 by 50. The height is at
    // least 1, so very flat images do not vanish.
    const QSize target = width > 0 ? QSize(width, qMax(1, qRound(qreal(width) * full.height() / full.width()))) : full;
    QImage image;
    while (int(frames.size()) < maxFrames && reader.read(&image)) {
        const int delay = reader.nextImageDelay();
        if (image.size() != target)
            image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Opaque frames make opaque textures, which draw without blending.
        image = image.convertToFormat(isOpaque(image) ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
        // Browsers treat the tiny delays of old GIFs as a tenth of a second; so do we.
        frames.push_back({image, delay < 20 ? 100 : delay});
    }
    return frames;
}

void LoopingImage::advance()
{
    if (frameCount() < 2)
        return;
    m_current = (m_current + 1) % frameCount();
    Q_EMIT currentFrameChanged();
    update();
    updateTimer();
}

void LoopingImage::updateTimer()
{
    // Also needs a second frame, which guarantees that m_current indexes a valid delay below.
    const bool run = m_playing && isVisible() && window() && frameCount() > 1;
    // A timer already running is left alone, so repeated calls do not prolong the current frame.
    if (!run)
        m_timer.stop();
    else if (!m_timer.isActive())
        m_timer.start(m_delays[size_t(m_current)]);
    if (run != m_running) {
        m_running = run;
        Q_EMIT runningChanged();
    }
}

// Runs on the scene graph's render thread while the UI thread is blocked, which is why it can use
// the item's members without a lock.
QSGNode *LoopingImage::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    auto *node = static_cast<FramesNode *>(old);
    if (m_texturesStale) {
        m_texturesStale = false;
        std::vector<std::unique_ptr<QSGTexture>> textures;
        for (const QImage &image : m_pending)
            textures.emplace_back(window()->createTextureFromImage(image));
        // The textures hold the pixels from here on.
        m_pending.clear();
        // Nothing to show, after a change of source or a failed decoding: the old node goes, with
        // its textures.
        if (textures.empty()) {
            delete node;
            return nullptr;
        }
        if (!node)
            node = new FramesNode(window()->createImageNode());
        // The node must point to a new texture before the swap, because the old ones are freed
        // when the local vector goes out of scope.
        node->image->setTexture(textures.front().get());
        node->textures.swap(textures);
    } else if (!node && !m_delays.empty() && !m_decoding) {
        // The scene graph dropped the textures (a lost context, a new window): decode again.
        m_decoding = true;
        // Queued so that it runs on the item's own thread and not the render thread; m_decoding,
        // set first, stops later paints from asking again.
        QMetaObject::invokeMethod(this, &LoopingImage::startDecode, Qt::QueuedConnection);
        return nullptr;
    }
    if (!node)
        return nullptr;
    QSGTexture *texture = node->textures[size_t(qMin(m_current, int(node->textures.size()) - 1))].get();
    node->image->setTexture(texture);
    node->image->setRect(boundingRect());
    node->image->setSourceRect(QRectF(QPointF(0, 0), texture->textureSize()));
    return node;
}

} // namespace rovuder
