#include "mpvplayer.h"

#include "assetstream.h"
#include "mpvapi.h"
#include "mpvvideooutput.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <cstring>

namespace rovuder {
namespace {

// Players are torn down here: libmpv's teardown waits for its threads, which the UI must not.
// Parented to the application, so that its end waits for releases still running.
QThreadPool *releasePool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool(QCoreApplication::instance());
        p->setMaxThreadCount(2);
        return p;
    }();
    return pool;
}

enum Observed : uint64_t { Pause = 1, EofReached, TimePos, Duration, Speed, Volume, Mute, DWidth, DHeight };

} // namespace

MpvPlayer::MpvPlayer(QObject *parent) : QObject(parent)
{
    const MpvApi *api = MpvApi::get();
    if (!api)
        return;
    mpv_handle *handle = api->create();
    if (!handle)
        return;
    // Frames go to our own renderer; nothing of the user's mpv set-up, scripts or key bindings.
    const std::pair<const char *, const char *> options[] = {
        {"vo", "libmpv"},           {"keep-open", "yes"},    {"config", "no"},
        {"load-scripts", "no"},     {"ytdl", "no"},          {"osc", "no"},
        {"input-default-bindings", "no"}, {"input-vo-keyboard", "no"}, {"terminal", "no"},
        {"audio-client-name", "Rovuder"}, {"idle", "yes"},
    };
    for (const auto &[name, value] : options)
        api->setOptionString(handle, name, value);
    if (api->initialize(handle) < 0) {
        api->terminateDestroy(handle);
        return;
    }
    m_handle = handle;
    AssetStream::registerOn(m_handle);
    api->observeProperty(m_handle, Pause, "pause", MPV_FORMAT_FLAG);
    api->observeProperty(m_handle, EofReached, "eof-reached", MPV_FORMAT_FLAG);
    api->observeProperty(m_handle, TimePos, "time-pos", MPV_FORMAT_DOUBLE);
    api->observeProperty(m_handle, Duration, "duration", MPV_FORMAT_DOUBLE);
    api->observeProperty(m_handle, Speed, "speed", MPV_FORMAT_DOUBLE);
    api->observeProperty(m_handle, Volume, "volume", MPV_FORMAT_DOUBLE);
    api->observeProperty(m_handle, Mute, "mute", MPV_FORMAT_FLAG);
    api->observeProperty(m_handle, DWidth, "dwidth", MPV_FORMAT_INT64);
    api->observeProperty(m_handle, DHeight, "dheight", MPV_FORMAT_INT64);
    api->setWakeupCallback(m_handle, &MpvPlayer::onWakeup, this);
}

MpvPlayer::~MpvPlayer()
{
    if (!m_handle)
        return;
    const MpvApi *api = MpvApi::get();
    // No callback runs once this returns; events already posted die with this object.
    api->setWakeupCallback(m_handle, nullptr, nullptr);
    mpv_render_context *context = m_output ? m_output->takeContext() : m_detachedContext;
    mpv_handle *handle = m_handle;
    m_handle = nullptr;
    // The render context must go before the player it renders.
    releasePool()->start([api, handle, context] {
        if (context)
            api->renderFree(context);
        api->terminateDestroy(handle);
    });
}

// Runs on a libmpv thread: only posts.
void MpvPlayer::onWakeup(void *player)
{
    auto *self = static_cast<MpvPlayer *>(player);
    if (!self->m_wakeupPending.exchange(true))
        QMetaObject::invokeMethod(self, &MpvPlayer::drainEvents, Qt::QueuedConnection);
}

void MpvPlayer::open(const QString &address)
{
    const QByteArray utf8 = address.toUtf8();
    command({"loadfile", utf8.constData(), "replace"});
}

void MpvPlayer::setSpeed(double speed) { setProperty("speed", speed); }
void MpvPlayer::setPaused(bool paused) { setProperty("pause", paused); }
void MpvPlayer::setVolume(double volume) { setProperty("volume", qBound(0.0, volume, 100.0)); }
void MpvPlayer::setMuted(bool muted) { setProperty("mute", muted); }

void MpvPlayer::seek(double seconds)
{
    const QByteArray target = QByteArray::number(qMax(0.0, seconds), 'f', 3);
    command({"seek", target.constData(), "absolute"});
}

void MpvPlayer::command(std::initializer_list<const char *> args)
{
    if (!m_handle)
        return;
    std::vector<const char *> list(args);
    list.push_back(nullptr);
    MpvApi::get()->commandAsync(m_handle, 0, list.data());
}

void MpvPlayer::setProperty(const char *name, double value)
{
    if (m_handle)
        MpvApi::get()->setPropertyAsync(m_handle, 0, name, MPV_FORMAT_DOUBLE, &value);
}

void MpvPlayer::setProperty(const char *name, bool value)
{
    int flag = value ? 1 : 0;
    if (m_handle)
        MpvApi::get()->setPropertyAsync(m_handle, 0, name, MPV_FORMAT_FLAG, &flag);
}

void MpvPlayer::setFlag(bool &field, bool value, void (MpvPlayer::*changed)())
{
    if (field == value)
        return;
    field = value;
    emit(this->*changed)();
}

void MpvPlayer::setNumber(double &field, double value, void (MpvPlayer::*changed)())
{
    if (field == value)
        return;
    field = value;
    emit(this->*changed)();
}

void MpvPlayer::drainEvents()
{
    m_wakeupPending = false;
    if (!m_handle)
        return;
    const MpvApi *api = MpvApi::get();
    for (;;) {
        const mpv_event *event = api->waitEvent(m_handle, 0);
        if (event->event_id == MPV_EVENT_NONE)
            break;
        switch (event->event_id) {
        case MPV_EVENT_FILE_LOADED:
            setFlag(m_loaded, true, &MpvPlayer::loadedChanged);
            break;
        case MPV_EVENT_END_FILE: {
            const auto *end = static_cast<const mpv_event_end_file *>(event->data);
            setFlag(m_loaded, false, &MpvPlayer::loadedChanged);
            if (end && end->reason == MPV_END_FILE_REASON_ERROR)
                emit failed();
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto *property = static_cast<const mpv_event_property *>(event->data);
            const bool present = property->format != MPV_FORMAT_NONE && property->data;
            const auto flag = [&] { return present && *static_cast<const int *>(property->data) != 0; };
            const auto number = [&] { return present ? *static_cast<const double *>(property->data) : 0.0; };
            const auto integer = [&] { return present ? int(*static_cast<const int64_t *>(property->data)) : 0; };
            switch (event->reply_userdata) {
            case Pause: setFlag(m_paused, flag(), &MpvPlayer::pausedChanged); break;
            case EofReached: setFlag(m_ended, flag(), &MpvPlayer::endedChanged); break;
            case TimePos: setNumber(m_position, number(), &MpvPlayer::positionChanged); break;
            case Duration: setNumber(m_duration, number(), &MpvPlayer::durationChanged); break;
            case Speed: setNumber(m_speed, number(), &MpvPlayer::speedChanged); break;
            case Volume: setNumber(m_volume, number(), &MpvPlayer::volumeChanged); break;
            case Mute: setFlag(m_muted, flag(), &MpvPlayer::mutedChanged); break;
            case DWidth: m_dwidth = integer(); break;
            case DHeight: m_dheight = integer(); break;
            default: break;
            }
            const QSize size = m_dwidth > 0 && m_dheight > 0 ? QSize(m_dwidth, m_dheight) : QSize();
            if (size != m_videoSize) {
                m_videoSize = size;
                emit videoSizeChanged();
            }
            break;
        }
        default:
            break;
        }
        if (!m_handle)
            return;
    }
    setFlag(m_playing, isPlaying(), &MpvPlayer::playingChanged);
}

} // namespace rovuder
