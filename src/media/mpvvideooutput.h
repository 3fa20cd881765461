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
    // Bound to `player` and owned by it; made in the same turn as the player, so that the
    // player's start makes its render context.
    explicit MpvVideoOutput(MpvPlayer *player);
    ~MpvVideoOutput() override;

    // The newest frame (null before the first) and how many frames have been drawn.
    QImage frame() const { return m_frame; }
    quint64 frameCount() const { return m_frameCount; }

Q_SIGNALS:
    void frameChanged();

private:
    friend class MpvPlayer;
    static void onUpdate(void *output);
    void takeEngine(mpv_render_context *context);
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
