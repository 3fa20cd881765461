/*
 * Draws libmpv's frames in software into one QImage on the UI thread. The update callback posts
 * renderFrame, which draws at the size the player reports and emits frameChanged. While that size
 * is empty the frame is held over, and the player's videoSizeChanged draws it later.
 */
#include "media/mpvvideooutput.h"

#include "media/mpvapi.h"
#include "media/mpvplayer.h"

namespace rovuder {

MpvVideoOutput::MpvVideoOutput(MpvPlayer *player) : QObject(player), m_player(player)
{
    player->setOutput(this);
    connect(player, &MpvPlayer::videoSizeChanged, this, [this] {
        if (m_frameWaitingForSize)
            renderFrame();
    });
}

void MpvVideoOutput::takeEngine(mpv_render_context *context)
{
    m_context = context;
    if (m_context)
        MpvApi::get()->renderSetUpdateCallback(m_context, &MpvVideoOutput::onUpdate, this);
}

MpvVideoOutput::~MpvVideoOutput()
{
    // Normally the player takes the context as it goes; an output destroyed on its own leaves
    // the context to the player's release.
    if (m_context) {
        m_player->m_detachedContext = takeContext();
        m_player->setOutput(nullptr);
    }
}

mpv_render_context *MpvVideoOutput::takeContext()
{
    mpv_render_context *context = m_context;
    // The callback goes first: it holds a pointer to this object, which may be destroyed right
    // after the context is handed over.
    if (context)
        MpvApi::get()->renderSetUpdateCallback(context, nullptr, nullptr);
    m_context = nullptr;
    return context;
}

// Runs on a libmpv thread: only posts.
void MpvVideoOutput::onUpdate(void *output)
{
    auto *self = static_cast<MpvVideoOutput *>(output);
    // One posted call stands for every callback that comes before renderFrame clears the flag.
    if (!self->m_updatePending.exchange(true))
        QMetaObject::invokeMethod(self, &MpvVideoOutput::renderFrame, Qt::QueuedConnection);
}

void MpvVideoOutput::renderFrame()
{
    // Cleared before the drawing, so that a callback arriving meanwhile posts another call and its
    // frame is not missed.
    m_updatePending = false;
    if (!m_context)
        return;
    const MpvApi *api = MpvApi::get();
    // A held-over frame skips renderUpdate, which already reported it when the size was still
    // empty.
    if (!m_frameWaitingForSize && !(api->renderUpdate(m_context) & MPV_RENDER_UPDATE_FRAME))
        return;
    const QSize size = m_player->videoSize();
    m_frameWaitingForSize = size.isEmpty();
    if (m_frameWaitingForSize)
        return;
    if (m_frame.size() != size)
        m_frame = QImage(size, QImage::Format_RGBX8888);
    int surface[2] = {size.width(), size.height()};
    char format[] = "rgb0";
    size_t stride = size_t(m_frame.bytesPerLine());
    // Zero keeps renderRender from waiting for the frame's display time, which would hold up the
    // UI thread.
    int block = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SW_SIZE, surface},
        {MPV_RENDER_PARAM_SW_FORMAT, format},
        {MPV_RENDER_PARAM_SW_STRIDE, &stride},
        // bits() copies first when a texture still holds the previous frame.
        {MPV_RENDER_PARAM_SW_POINTER, m_frame.bits()},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    if (api->renderRender(m_context, params) < 0)
        return;
    ++m_frameCount;
    Q_EMIT frameChanged();
}

} // namespace rovuder
