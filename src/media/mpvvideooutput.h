#pragma once

#include <QImage>
#include <QObject>

#include <atomic>

struct mpv_render_context;

namespace rovuder {

class MpvPlayer;

// The video output of one player: libmpv's software renderer draws each new frame into an image
// on the UI thread (about half a millisecond for a strip-sized frame), which any scene-graph
// backend can show. libmpv's update callback only posts here.
class MpvVideoOutput : public QObject
{
    Q_OBJECT
public:
    // Bound to `player` and owned by it. Must exist before the player opens a file.
    explicit MpvVideoOutput(MpvPlayer *player);
    ~MpvVideoOutput() override;

    bool isValid() const { return m_context != nullptr; }
    // The newest frame (null before the first) and how many frames have been drawn.
    QImage frame() const { return m_frame; }
    quint64 frameCount() const { return m_frameCount; }

Q_SIGNALS:
    void frameChanged();

private:
    friend class MpvPlayer;
    static void onUpdate(void *output);
    // Detaches the render context for the player to free, before the player itself.
    mpv_render_context *takeContext();
    void renderFrame();

    MpvPlayer *m_player;
    mpv_render_context *m_context = nullptr;
    std::atomic<bool> m_updatePending{false};
    bool m_frameWaitingForSize = false;
    QImage m_frame;
    quint64 m_frameCount = 0;
};

} // namespace rovuder
