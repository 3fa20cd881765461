#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace rovuder {

class MpvPlayer;
class MpvVideoOutput;
class DisplaySleepInhibitor;

// The dashboard's video panel: one player per panel, which plays the strip video once at 0.3 of
// its speed and stops on its last frame. Keeps the display awake while it plays and pauses when
// the application is suspended or hidden. The player is released, not waited for, with the panel.
class OneTimeVideoPlayerState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *videoController READ videoController CONSTANT)
    Q_PROPERTY(bool playing READ isPlaying NOTIFY playingChanged)
    Q_PROPERTY(bool paused READ isPaused NOTIFY pausedChanged)
    Q_PROPERTY(bool ended READ hasEnded NOTIFY endedChanged)
    Q_PROPERTY(double position READ position NOTIFY positionChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(double speed READ speed NOTIFY speedChanged)
    Q_PROPERTY(double volume READ volume NOTIFY volumeChanged)
    Q_PROPERTY(bool muted READ isMuted NOTIFY mutedChanged)

public:
    static constexpr const char *media = "asset://assets/images/slider.mp4";
    static constexpr double playbackSpeed = 0.3;

    explicit OneTimeVideoPlayerState(QObject *parent = nullptr);
    ~OneTimeVideoPlayerState() override;

    MpvPlayer *player() const { return _player; }
    QObject *videoController() const;
    bool isPlaying() const;
    bool isPaused() const;
    bool hasEnded() const;
    double position() const;
    double duration() const;
    double speed() const;
    double volume() const;
    bool isMuted() const;
    bool holdsDisplayAwake() const;

    // At the end, playing starts from the beginning again: only the user does that.
    Q_INVOKABLE void togglePause();
    Q_INVOKABLE void seek(double seconds);
    Q_INVOKABLE void setVolume(double volume);
    Q_INVOKABLE void setMuted(bool muted);

Q_SIGNALS:
    void playingChanged();
    void pausedChanged();
    void endedChanged();
    void positionChanged();
    void durationChanged();
    void speedChanged();
    void volumeChanged();
    void mutedChanged();

private:
    MpvPlayer *_player = nullptr;
    MpvVideoOutput *_videoController = nullptr;
    DisplaySleepInhibitor *m_inhibitor = nullptr;
};

} // namespace rovuder
