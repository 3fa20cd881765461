/*
 * Drives one libmpv instance from a Qt object. The constructor queues begin(), which creates the
 * engine on a background pool; takeEngine() then adopts it and runs the steps that whenStarted()
 * held back. Commands and property writes go out asynchronously, and state returns the other way:
 * a libmpv wakeup queues drainEvents(), which updates the fields and emits their signals. m_handle
 * stays null until a start has succeeded. The destructor passes the handle and the render context
 * to the pool, which frees them.
 */
#include "media/mpvplayer.h"

#include "core/backgroundtask.h"
#include "media/assetstream.h"
#include "media/mpvapi.h"
#include "media/mpvvideooutput.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <cstring>

namespace rovuder {
namespace {

constexpr int releaseWaitMs = 3000;

// Players start and are torn down here: both wait for libmpv's threads, which the UI must not.
// The application's end waits a bounded time for those still running, never for ever: a sound
// system that hangs in its teardown must not keep the process alive.
QThreadPool *pool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        // With two threads, one teardown that hangs still leaves a thread for the next start.
        p->setMaxThreadCount(2);
        QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [p] {
            // Deleting a QThreadPool waits for its tasks without limit, so when one is still
            // running after 3000 ms the pool is not deleted.
            if (p->waitForDone(releaseWaitMs))
                delete p;
        });
        return p;
    }();
    return pool;
}

// Sent with each observeProperty() call and returned in the change event, where drainEvents()
// switches on it.
enum Observed : uint64_t { Pause = 1, EofReached, TimePos, Duration, Speed, Volume, Mute, DWidth, DHeight };

} // namespace

// What a start on the background thread hands back.
struct MpvPlayer::Engine {
    mpv_handle *handle = nullptr;
    mpv_render_context *context = nullptr;
};

MpvPlayer::MpvPlayer(QObject *parent) : QObject(parent)
{
    // On the next turn, so that an output made together with the player is known to the start.
    if (MpvApi::get())
        QMetaObject::invokeMethod(this, &MpvPlayer::begin, Qt::QueuedConnection);
}

MpvPlayer::~MpvPlayer()
{
    if (!m_handle)
        return;
    // No callback runs once this returns; events already posted die with this object.
    MpvApi::get()->setWakeupCallback(m_handle, nullptr, nullptr);
    // The render context has one holder at a time: the output if there is one, else this player.
    mpv_render_context *context = m_output ? m_output->takeContext() : m_detachedContext;
    mpv_handle *handle = m_handle;
    m_handle = nullptr;
    release(handle, context);
}

void MpvPlayer::release(mpv_handle *handle, mpv_render_context *context)
{
    // The render context must go before the player it renders.
    pool()->start([handle, context] {
        const MpvApi *api = MpvApi::get();
        if (context)
            api->renderFree(context);
        api->terminateDestroy(handle);
    });
}

void MpvPlayer::begin()
{
    // Read here and passed by value, so that the pool thread does not touch m_output.
    const bool withOutput = m_output != nullptr;
    // Only the middle function uses this player. The first builds the engine without it, and the
    // last releases an engine that is not taken over.
    runInBackground<Engine>(
        pool(), this, [withOutput] { return startEngine(withOutput); }, [this](Engine engine) { takeEngine(engine); },
        [](Engine engine) {
            if (engine.handle)
                release(engine.handle, engine.context);
        });
}

// Gives back a null handle when libmpv cannot be created or initialized. A render context that
// cannot be made does not fail the start: the handle then comes with a null context.
MpvPlayer::Engine MpvPlayer::startEngine(bool withOutput)
{
    const MpvApi *api = MpvApi::get();
    Engine engine;
    mpv_handle *handle = api->create();
    if (!handle)
        return engine;
    // Frames go to our own renderer; nothing of the user's mpv set-up, scripts or key bindings.
    const std::pair<const char *, const char *> options[] = {
        {"vo", "libmpv"},
        {"keep-open", "yes"},
        {"config", "no"},
        {"load-scripts", "no"},
        {"ytdl", "no"},
        {"osc", "no"},
        {"input-default-bindings", "no"},
        {"input-vo-keyboard", "no"},
        {"terminal", "no"},
        {"audio-client-name", "Rovuder"},
        {"idle", "yes"},
        {"load-stats-overlay", "no"},
        {"load-osd-console", "no"},
        {"load-auto-profiles", "no"},
        // A strip-sized picture decodes in well under a millisecond: decoder threads and a
        // read-ahead cache would only hold memory.
        {"vd-lavc-threads", "1"},
        {"cache", "no"},
#ifdef Q_OS_MACOS
        {"ao", "coreaudio"},
#else
        // The desktop's own sound servers. Not SDL's output: on a machine without sound its
        // teardown can hang for ever.
        {"ao", "pipewire,pulse,alsa"},
#endif
    };
    // Set before initialize(), because some options take effect only there. Results are not
    // checked, so an option this libmpv does not know does not stop the start.
    for (const auto &[name, value] : options)
        api->setOptionString(handle, name, value);
    if (api->initialize(handle) < 0) {
        api->terminateDestroy(handle);
        return engine;
    }
    AssetStream::registerOn(handle);
    api->observeProperty(handle, Pause, "pause", MPV_FORMAT_FLAG);
    // With keep-open set, a file that plays to its end stays loaded, so the end shows in this
    // property and not as an END_FILE event.
    api->observeProperty(handle, EofReached, "eof-reached", MPV_FORMAT_FLAG);
    api->observeProperty(handle, TimePos, "time-pos", MPV_FORMAT_DOUBLE);
    api->observeProperty(handle, Duration, "duration", MPV_FORMAT_DOUBLE);
    api->observeProperty(handle, Speed, "speed", MPV_FORMAT_DOUBLE);
    api->observeProperty(handle, Volume, "volume", MPV_FORMAT_DOUBLE);
    api->observeProperty(handle, Mute, "mute", MPV_FORMAT_FLAG);
    api->observeProperty(handle, DWidth, "dwidth", MPV_FORMAT_INT64);
    api->observeProperty(handle, DHeight, "dheight", MPV_FORMAT_INT64);
    if (withOutput) {
        char apiType[] = MPV_RENDER_API_TYPE_SW;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, apiType},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        if (api->renderCreate(&engine.context, handle, params) < 0)
            engine.context = nullptr;
    }
    engine.handle = handle;
    return engine;
}

void MpvPlayer::takeEngine(const Engine &engine)
{
    m_handle = engine.handle;
    if (!m_handle) {
        // Without an engine the held steps can never run, so they are dropped with what they
        // captured.
        m_waiting.clear();
        return;
    }
    // If the output went away during the start, the context stays with the player, whose
    // destructor releases it.
    if (m_output)
        m_output->takeEngine(engine.context);
    else if (engine.context)
        m_detachedContext = engine.context;
    MpvApi::get()->setWakeupCallback(m_handle, &MpvPlayer::onWakeup, this);
    // Moved out first, so that a step calling whenStarted() cannot change the list under the loop;
    // m_handle is set by now, so such a call runs at once. Steps run in the order they were
    // issued: an open() made before a setPaused() still comes first.
    const auto waiting = std::move(m_waiting);
    m_waiting.clear();
    for (const auto &step : waiting)
        step();
    Q_EMIT startedChanged();
}

void MpvPlayer::whenStarted(std::function<void()> step)
{
    if (m_handle)
        step();
    else
        m_waiting.push_back(std::move(step));
}

// Runs on a libmpv thread: only posts.
void MpvPlayer::onWakeup(void *player)
{
    auto *self = static_cast<MpvPlayer *>(player);
    // exchange() returns the old value, so of ten wakeups before the next drain only the first
    // posts a call.
    if (!self->m_wakeupPending.exchange(true))
        QMetaObject::invokeMethod(self, &MpvPlayer::drainEvents, Qt::QueuedConnection);
}

void MpvPlayer::open(const QString &address) { command({"loadfile", address.toUtf8(), "replace"}); }

void MpvPlayer::setSpeed(double speed) { setProperty("speed", speed); }
void MpvPlayer::setPaused(bool paused) { setProperty("pause", paused); }
// Values outside 0 to 100 are clamped: 130 is sent as 100.
void MpvPlayer::setVolume(double volume) { setProperty("volume", qBound(0.0, volume, 100.0)); }
void MpvPlayer::setMuted(bool muted) { setProperty("mute", muted); }

// Sent as text with three decimals: 12.3456 becomes "12.346", and -2 becomes "0.000".
void MpvPlayer::seek(double seconds) { command({"seek", QByteArray::number(qMax(0.0, seconds), 'f', 3), "absolute"}); }

void MpvPlayer::command(QByteArrayList args)
{
    // args is captured by value because the list holds bare pointers into it, and the step may run
    // long after command() has returned.
    whenStarted([this, args] {
        std::vector<const char *> list;
        for (const QByteArray &arg : args)
            list.push_back(arg.constData());
        // libmpv finds the end of the list by this null pointer.
        list.push_back(nullptr);
        MpvApi::get()->commandAsync(m_handle, 0, list.data());
    });
}

void MpvPlayer::setProperty(const char *name, double value)
{
    // name is kept as a bare pointer until the step runs, so callers must pass a string that lives
    // on, such as a literal.
    whenStarted([this, name, value]() mutable {
        MpvApi::get()->setPropertyAsync(m_handle, 0, name, MPV_FORMAT_DOUBLE, &value);
    });
}

void MpvPlayer::setProperty(const char *name, bool value)
{
    whenStarted([this, name, value] {
        // MPV_FORMAT_FLAG makes libmpv read an int through the pointer, so the address of a bool
        // will not do.
        int flag = value ? 1 : 0;
        MpvApi::get()->setPropertyAsync(m_handle, 0, name, MPV_FORMAT_FLAG, &flag);
    });
}

// The field is written before the signal goes out, so a handler reads the new value. An unchanged
// value emits nothing.
void MpvPlayer::setFlag(bool &field, bool value, void (MpvPlayer::*changed)())
{
    if (field == value)
        return;
    field = value;
    Q_EMIT(this->*changed)();
}

void MpvPlayer::setNumber(double &field, double value, void (MpvPlayer::*changed)())
{
    if (field == value)
        return;
    field = value;
    Q_EMIT(this->*changed)();
}

void MpvPlayer::drainEvents()
{
    // Cleared before the queue is read, so a wakeup during the loop posts another drain. Cleared
    // afterwards, it could wipe out a wakeup whose event is still queued.
    m_wakeupPending = false;
    if (!m_handle)
        return;
    const MpvApi *api = MpvApi::get();
    for (;;) {
        // A timeout of 0 returns at once, with MPV_EVENT_NONE when the queue is empty. The event
        // and its data are valid only until the next waitEvent() on this handle.
        const mpv_event *event = api->waitEvent(m_handle, 0);
        if (event->event_id == MPV_EVENT_NONE)
            break;
        switch (event->event_id) {
        case MPV_EVENT_FILE_LOADED: setFlag(m_loaded, true, &MpvPlayer::loadedChanged); break;
        case MPV_EVENT_END_FILE: {
            const auto *end = static_cast<const mpv_event_end_file *>(event->data);
            // Comes before failed(), so that its handlers see the file as no longer loaded. Other
            // reasons, such as being replaced by a new loadfile, are not failures.
            setFlag(m_loaded, false, &MpvPlayer::loadedChanged);
            if (end && end->reason == MPV_END_FILE_REASON_ERROR)
                Q_EMIT failed();
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto *property = static_cast<const mpv_event_property *>(event->data);
            // A property that has no value at the moment, such as the duration with no file open,
            // arrives as MPV_FORMAT_NONE and is taken as false or 0.
            const bool present = property->format != MPV_FORMAT_NONE && property->data;
            // These readers must match the formats requested in startEngine(): int for flags,
            // double for numbers, int64_t for dwidth and dheight.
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
            // Width and height come in separate events: after a width of 640 alone the size is
            // still invalid, and a height of 60 then makes it 640 x 60.
            const QSize size = m_dwidth > 0 && m_dheight > 0 ? QSize(m_dwidth, m_dheight) : QSize();
            if (size != m_videoSize) {
                m_videoSize = size;
                Q_EMIT videoSizeChanged();
            }
            break;
        }
        default: break;
        }
        if (!m_handle)
            return;
    }
    // Worked out after the queue is empty, so one batch of events emits playingChanged at most
    // once.
    setFlag(m_playing, isPlaying(), &MpvPlayer::playingChanged);
}

} // namespace rovuder
