#pragma once

#include <QByteArrayList>
#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>
#include <functional>
#include <vector>

struct mpv_handle;
struct mpv_render_context;

namespace rovuder {

class MpvVideoOutput;

// One libmpv player. The engine starts on a background thread (its start takes tens of
// milliseconds); commands given before it is up are kept and handed on in their order. Commands
// are queued to the player and not waited for; its state arrives as events on the UI thread.
// Destroying it starts the release on a background thread and returns at once; the video output
// bound to it goes with it (its render context first).
class MpvPlayer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool started READ isStarted NOTIFY startedChanged)
    Q_PROPERTY(bool loaded READ isLoaded NOTIFY loadedChanged)
    Q_PROPERTY(bool paused READ isPaused NOTIFY pausedChanged)
    Q_PROPERTY(bool ended READ hasEnded NOTIFY endedChanged)
    Q_PROPERTY(bool playing READ isPlaying NOTIFY playingChanged)
    Q_PROPERTY(double position READ position NOTIFY positionChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(double speed READ speed NOTIFY speedChanged)
    Q_PROPERTY(double volume READ volume NOTIFY volumeChanged)
    Q_PROPERTY(bool muted READ isMuted NOTIFY mutedChanged)
    Q_PROPERTY(QSize videoSize READ videoSize NOTIFY videoSizeChanged)

public:
    explicit MpvPlayer(QObject *parent = nullptr);
    ~MpvPlayer() override;

    // The engine is up (false before, and for good when it could not start).
    bool isStarted() const { return m_handle != nullptr; }

    bool isLoaded() const { return m_loaded; }
    bool isPaused() const { return m_paused; }
    bool hasEnded() const { return m_ended; }
    // A file is open, not paused and not at its end.
    bool isPlaying() const { return m_loaded && !m_paused && !m_ended; }
    double position() const { return m_position; }
    double duration() const { return m_duration; }
    double speed() const { return m_speed; }
    double volume() const { return m_volume; }
    bool isMuted() const { return m_muted; }
    // The size of the picture as shown (display aspect applied); empty before the first frame.
    QSize videoSize() const { return m_videoSize; }

    // Opens an address and starts playing it at once.
    void open(const QString &address);
    void setSpeed(double speed);
    void setPaused(bool paused);
    // To an absolute position in seconds.
    void seek(double seconds);
    void setVolume(double volume);
    void setMuted(bool muted);

Q_SIGNALS:
    void startedChanged();
    void loadedChanged();
    void pausedChanged();
    void endedChanged();
    void playingChanged();
    void positionChanged();
    void durationChanged();
    void speedChanged();
    void volumeChanged();
    void mutedChanged();
    void videoSizeChanged();
    // The file could not be opened or decoded.
    void failed();

private:
    friend class MpvVideoOutput;
    struct Engine;
    static void onWakeup(void *player);
    static Engine startEngine(bool withOutput);
    static void release(mpv_handle *handle, mpv_render_context *context);
    void begin();
    void takeEngine(const Engine &engine);
    void setOutput(MpvVideoOutput *output) { m_output = output; }
    void drainEvents();
    void setFlag(bool &field, bool value, void (MpvPlayer::*changed)());
    void setNumber(double &field, double value, void (MpvPlayer::*changed)());
    void command(QByteArrayList args);
    void setProperty(const char *name, double value);
    void setProperty(const char *name, bool value);
    void whenStarted(std::function<void()> step);

    mpv_handle *m_handle = nullptr;
    std::vector<std::function<void()>> m_waiting; // commands given before the engine was up
    MpvVideoOutput *m_output = nullptr;
    mpv_render_context *m_detachedContext = nullptr; // of an output destroyed before the player
    std::atomic<bool> m_wakeupPending{false};
    bool m_loaded = false;
    bool m_paused = false;
    bool m_ended = false;
    bool m_playing = false;
    double m_position = 0;
    double m_duration = 0;
    double m_speed = 1;
    double m_volume = 100;
    bool m_muted = false;
    int m_dwidth = 0;
    int m_dheight = 0;
    QSize m_videoSize;
};

} // namespace rovuder
